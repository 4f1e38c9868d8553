// The AI settings record in the settings table: reading it, loading it into
// the AI back end (start-up and on request), saving the back end's settings
// back, and the five settings and glossary commands.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_state.h"
#include "app/dispatch/args.h"
#include "app/envelope.h"
#include "app/error.h"
#include "mail-ai/settings/settings_record.h"
#include "mail-core/store/mail_store.h"

namespace kiv::app {

inline constexpr std::string_view kGlossaryMigratedKey = "migrated.glossary.v1";

// Every row but the mail-center ones; a value that is not JSON counts as a
// JSON string of its text. A failed listing reads as an empty table. The
// caller holds the store lock.
ai::AiSettingsRecord read_ai_settings_record(const store::MailStore& store);

// Reads the record under the store lock and hands it to the back end after
// releasing it; the members found (0 with a poisoned lock).
std::uint32_t load_ai_settings_state(AppState& state);

// Start-up: the load, and "[settings] restored N item(s)" on standard error
// when anything was found.
void restore_ai_settings_at_start(AppState& state);

// What one save of the back end's settings wrote: the rows the store
// accepted, and whether the autonomy row was among them.
struct AiSettingsSave {
  std::uint32_t written = 0;
  bool autonomy_written = false;
};

// Writes the back end's autonomy, strictness, glossary and rebuild cursor
// (never "modelConfig"); one refused row does not stop the others.
std::expected<AiSettingsSave, AppError> save_ai_settings_rows(AppState& state);
// The same, answering the rows the store accepted.
std::expected<std::uint32_t, AppError> save_ai_settings_state(AppState& state);

namespace commands {

Envelope ai_settings_load(AppState& state);
Envelope ai_settings_persist(AppState& state);
Envelope ai_settings_snapshot(AppState& state);
Envelope ai_settings_get_glossary(AppState& state);
Envelope ai_settings_set_glossary(AppState& state, std::vector<ai::GlossaryTerm> terms);

}  // namespace commands

// A term is a word or a phrase, and every text transform carries the whole
// list: longer texts and longer lists are refused by the decoder.
inline constexpr std::size_t kMaxGlossaryTextBytes = 1024;
inline constexpr std::size_t kMaxGlossaryTerms = 1000;

// ["source","target"] or {"source","target"} (other members ignored), each
// text at most kMaxGlossaryTextBytes.
template <>
struct ArgReader<ai::GlossaryTerm> {
  static std::expected<ai::GlossaryTerm, std::string> read(const json::Value& v);
};

// At most kMaxGlossaryTerms terms.
template <>
struct ArgReader<std::vector<ai::GlossaryTerm>> {
  static std::expected<std::vector<ai::GlossaryTerm>, std::string> read(const json::Value& v);
};

}  // namespace kiv::app
