/*
 * Moves the AI settings between the settings table and the copy the AI hooks hold in memory.
 * Loading turns the rows into one record and hands it to the hooks; saving exports the hooks'
 * record and writes one row per field present. Snapshot and glossary reads come from the table,
 * not from memory. The hooks are called only while the store lock is not held, before it is taken
 * or after it is released.
 */
#include "app/ai/settings/settings.h"

#include <iostream>

#include "app/store_lock.h"
#include "base/json.h"
#include "mail-core/store/settings.h"

namespace kiv::app {
namespace {

constexpr std::string_view kCenterRowPrefix = "mail-center:";

// Adds to `written` only after the row is stored, so the count stands for rows that reached the
// table.
bool write_settings_value(const store::MailStore& store, std::string_view key,
                          const json::Value& value, std::uint32_t& written) {
  const std::string text = json::write_ordered(value);
  if (!store::store_put_setting(store, key, text)) return false;
  ++written;
  return true;
}

std::string glossary_text(const std::vector<ai::GlossaryTerm>& terms) {
  return json::write_ordered(ai::glossary_to_json(terms));
}

}  // namespace

// A listing that fails is treated like an empty table: the record is then built from an object
// without members.
ai::AiSettingsRecord read_ai_settings_record(const store::MailStore& store) {
  json::Value rows = json::Value::object();
  if (auto listed = store::store_list_settings(store)) {
    for (auto& [key, text] : *listed) {
      if (key.starts_with(kCenterRowPrefix)) continue;
      auto parsed = json::parse_strict(text);
      // Text that is not strict JSON is kept as a plain string: a row holding 5 becomes a number,
      // one holding abc the string "abc".
      rows[key] = parsed ? std::move(*parsed) : json::Value(text);
    }
  }
  return ai::ai_settings_record_from_value(rows);
}

// Returns 0 both when the store cannot be locked, which leaves the hooks untouched, and when no
// setting is present, where the empty record is still loaded.
std::uint32_t load_ai_settings_state(AppState& state) {
  ai::AiSettingsRecord record;
  {
    auto guard = state.store.lock();
    if (!guard) return 0;
    record = read_ai_settings_record(**guard);
  }
  state.ai_hooks->load_hook_settings_state(record);
  return record.present_count();
}

void restore_ai_settings_at_start(AppState& state) {
  if (const std::uint32_t n = load_ai_settings_state(state); n != 0) {
    std::cerr << "[settings] restored " << n << " item(s)\n";
  }
}

// Fails only when the store cannot be locked. A row that cannot be written just lowers the count:
// with four fields present and one write failing, the save succeeds with `written` at 3. An absent
// field leaves its stored row as it was.
std::expected<AiSettingsSave, AppError> save_ai_settings_rows(AppState& state) {
  const ai::AiSettingsRecord record = state.ai_hooks->export_hook_settings_state();
  auto guard = lock_store_for_command(state.store);
  if (!guard) return std::unexpected(std::move(guard.error()));
  const store::MailStore& store = **guard;
  AiSettingsSave save;
  std::uint32_t& written = save.written;
  if (record.autonomy) {
    // The one row whose own result is reported, since the total cannot tell which write failed.
    save.autonomy_written =
        write_settings_value(store, ai::kSettingsAutonomy, *record.autonomy, written);
  }
  if (record.notifyStrictness) {
    write_settings_value(store, ai::kSettingsNotifyStrictness,
                         json::Value(*record.notifyStrictness), written);
  }
  if (record.glossary) {
    write_settings_value(store, ai::kSettingsGlossary, ai::glossary_to_json(*record.glossary),
                         written);
  }
  if (record.rebuildCursor) {
    write_settings_value(store, ai::kSettingsRebuildCursor,
                         ai::rebuild_cursor_to_json(*record.rebuildCursor), written);
  }
  return save;
}

std::expected<std::uint32_t, AppError> save_ai_settings_state(AppState& state) {
  auto save = save_ai_settings_rows(state);
  if (!save) return std::unexpected(std::move(save.error()));
  return save->written;
}

namespace commands {

Envelope ai_settings_load(AppState& state) {
  return Envelope::success(load_ai_settings_state(state));
}

Envelope ai_settings_persist(AppState& state) {
  auto written = save_ai_settings_state(state);
  if (!written) return Envelope::failure(std::move(written.error()));
  return Envelope::success(*written);
}

Envelope ai_settings_snapshot(AppState& state) {
  auto guard = lock_store_for_command(state.store);
  if (!guard) return Envelope::failure(std::move(guard.error()));
  return Envelope::success(ai::ai_settings_record_to_json(read_ai_settings_record(**guard)));
}

Envelope ai_settings_get_glossary(AppState& state) {
  auto guard = lock_store_for_command(state.store);
  if (!guard) return Envelope::failure(std::move(guard.error()));
  auto record = read_ai_settings_record(**guard);
  return Envelope::success(
      ai::glossary_to_json(record.glossary.value_or(std::vector<ai::GlossaryTerm>{})));
}

// Answers true once the list is stored; false means the hooks keep their old glossary.
Envelope ai_settings_set_glossary(AppState& state, std::vector<ai::GlossaryTerm> terms) {
  bool saved = false;
  {
    auto guard = lock_store_for_command(state.store);
    if (!guard) return Envelope::failure(std::move(guard.error()));
    const store::MailStore& store = **guard;
    const std::string text = glossary_text(terms);
    auto marker = store::store_get_setting(store, kGlossaryMigratedKey);
    const bool migrated = marker && marker->has_value();
    // The marker is set only by a non-empty list that was stored, so saving an empty one leaves
    // the glossary unmigrated.
    if (!migrated && !terms.empty() &&
        store::store_put_setting(store, ai::kSettingsGlossary, text)) {
      (void)store::store_put_setting(store, kGlossaryMigratedKey, "1");
      saved = true;
    }
    // Runs in every case, so an empty list also replaces the stored one.
    if (store::store_put_setting(store, ai::kSettingsGlossary, text)) saved = true;
  }
  // The back end's copy follows the stored list, so a later save of its
  // settings never writes an older glossary back.
  if (saved) state.ai_hooks->set_glossary(std::move(terms));
  return Envelope::success(saved);
}

}  // namespace commands

std::expected<ai::GlossaryTerm, std::string> ArgReader<ai::GlossaryTerm>::read(
    const json::Value& v) {
  auto term = ai::read_glossary_term(v);
  if (!term) {
    return std::unexpected(
        "invalid value: expected [source, target] or an object with string source and target");
  }
  for (const std::string* text : {&term->source, &term->target}) {
    // size() counts bytes, not characters: a Chinese character usually takes three in UTF-8.
    if (text->size() > kMaxGlossaryTextBytes) {
      return std::unexpected(invalid_length(
          text->size(),
          "a glossary text of at most " + std::to_string(kMaxGlossaryTextBytes) + " bytes"));
    }
  }
  return std::move(*term);
}

std::expected<std::vector<ai::GlossaryTerm>, std::string>
ArgReader<std::vector<ai::GlossaryTerm>>::read(const json::Value& v) {
  // Checked before any element is read, so an oversized array is refused without decoding its
  // terms.
  if (v.is_array() && v.size() > kMaxGlossaryTerms) {
    return std::unexpected(invalid_length(
        v.size(), "a sequence of at most " + std::to_string(kMaxGlossaryTerms) + " terms"));
  }
  return read_sequence<ai::GlossaryTerm>(v);
}

}  // namespace kiv::app
