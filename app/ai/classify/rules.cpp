/*
 * Answers the label rule commands from the mail store and the AI hooks. The store holds rules,
 * labels and corrections, while the hooks decide which suggestion the corrections earn and what
 * rule an accepted suggestion becomes. A correction is committed first, then read back with its
 * neighbours and passed on, so the new one can count toward a suggestion. Suggestion work in the
 * hooks runs with the store lock released, which is why results are gathered into locals inside
 * short lock blocks.
 */
#include "app/ai/classify/rules.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <utility>

#include "app/ai/assist/unsubscribe.h"
#include "app/redact.h"
#include "app/sync/notify_selection.h"
#include "base/text.h"
#include "base/time.h"
#include "mail-core/store/messages.h"

namespace kiv::app {
namespace {

using store::MessageClass;

// The order in which a sender's corrections are gathered for ai_rule_suggestions: important first,
// promotion last.
constexpr std::array<MessageClass, 4> kClassOrder = {
    MessageClass::important, MessageClass::notification, MessageClass::newsletter,
    MessageClass::promotion};

Envelope store_busy() { return Envelope::failure(AppError("INTERNAL", kStoreBusy)); }

// The database's own text, as the rule and correction writes report it.
AppError storage_error(const mail::MailError& error) {
  return AppError("STORAGE", mail::format_mail_error(error));
}

// A clock set before 1970 gives 0, so a stored time is never negative.
std::int64_t now_seconds() { return std::max<std::int64_t>(time::unix_seconds_now(), 0); }

// The newest corrections of one sender text to one class; a failed read
// gives none.
std::vector<ai::LabelCorrection> recent_corrections(const store::MailStore& store,
                                                    const std::string& from_addr,
                                                    MessageClass label) {
  std::vector<ai::LabelCorrection> out;
  auto ids =
      store::store_recent_label_corrections(store, from_addr, store::message_class_name(label));
  if (!ids) return out;
  // Each id is moved out of the read's result, while the sender and class are the same for the
  // whole list and are copied into every entry.
  for (std::string& id : *ids) out.push_back({std::move(id), from_addr, label});
  return out;
}

// The user's label as the message's only one, and the correction beside it;
// nothing is kept unless all of it is.
std::expected<void, AppError> write_correction(const store::MailStore& store,
                                               const std::string& message_id,
                                               const std::string& from_addr, MessageClass label) {
  // One name serves all three writes, so the label row, the rows spared by the delete and the
  // correction cannot disagree.
  const std::string_view name = store::message_class_name(label);
  auto tx = store::Transaction::begin(store, "BEGIN DEFERRED");
  if (!tx) return std::unexpected(storage_error(tx.error()));
  if (auto done = store::store_upsert_message_label(store, message_id, name,
                                                    store::label_source::kUser, now_seconds());
      !done)
    return std::unexpected(storage_error(done.error()));
  // The delete spares the row just written because it is given the same name; other classes' rows
  // of this message go.
  if (auto done = store::store_delete_other_message_labels(store, message_id, name); !done)
    return std::unexpected(storage_error(done.error()));
  if (auto done = store::store_insert_label_correction(store, message_id, from_addr, "", name,
                                                       now_seconds());
      !done)
    return std::unexpected(storage_error(done.error()));
  if (auto done = tx->commit(); !done) return std::unexpected(storage_error(done.error()));
  return {};
}

}  // namespace

namespace commands {

Envelope ai_list_rules(AppState& state) {
  std::vector<store::LabelRule> rules;
  {
    // The block ends the lock before the JSON is built, which needs only the copied rules.
    auto guard = state.store.lock();
    if (!guard) return store_busy();
    rules = sync::store_list_label_rules(**guard, *state.ai_hooks);
  }
  json::Value data = json::Value::array();
  for (const store::LabelRule& rule : rules) data.push_back(ai::label_rule_json(rule));
  return Envelope::success(std::move(data));
}

Envelope ai_delete_rule(AppState& state, std::string ruleId) {
  const std::string_view id = text::trim(ruleId);
  if (id.empty()) return Envelope::failure(AppError("INVALID_ARGUMENT", kRuleIdRequired));
  auto guard = state.store.lock();
  if (!guard) return store_busy();
  auto deleted = store::store_delete_label_rule(**guard, id);
  if (!deleted) return Envelope::failure(storage_error(deleted.error()));
  // An id that matches no rule is no error: the answer is then false.
  return Envelope::success(*deleted > 0);
}

// Works in two lock holds: the first stores the correction, the second reads the recent ones.
// After the first has committed, the command answers success on every path, since the user's label
// is already in place.
Envelope ai_classify_correct(AppState& state, std::string messageId,
                             std::optional<std::string> fromAddr, MessageClass label) {
  const std::string message_id(text::trim(messageId));
  if (message_id.empty())
    return Envelope::failure(AppError("INVALID_ARGUMENT", kCorrectionMessageIdRequired));
  std::string from_addr;
  // A sender that is given but blank is refused; the stored sender stands in only when the
  // argument is absent.
  if (fromAddr) {
    from_addr = std::string(text::trim(*fromAddr));
    if (from_addr.empty())
      return Envelope::failure(AppError("INVALID_ARGUMENT", kCorrectionSenderRequired));
  }
  {
    auto guard = state.store.lock();
    if (!guard) return store_busy();
    const store::MailStore& store = **guard;
    if (!fromAddr) {
      // The web UI files a message without naming its sender: the stored
      // sender is the one the message came with. An unknown message falls
      // through to the label write, which refuses it.
      auto found = store::store_get_envelopes_by_ids(store, {message_id});
      if (!found) return Envelope::failure(storage_error(found.error()));
      if (!found->empty()) {
        from_addr = std::string(text::trim(found->front().fromAddr));
        if (from_addr.empty())
          return Envelope::failure(AppError("INVALID_ARGUMENT", kCorrectionSenderRequired));
      }
    }
    if (auto written = write_correction(store, message_id, from_addr, label); !written)
      return Envelope::failure(std::move(written.error()));
  }

  // Declared outside the block so that the lock is gone before the hook is called.
  std::vector<ai::LabelCorrection> recent;
  {
    auto guard = state.store.lock();
    // The label is committed by now, so a lock that fails here costs only the suggestion: the
    // reply carries the outcome alone.
    if (!guard) {
      ai::CorrectionResult alone;
      alone.outcome = {message_id, label, ai::LabelSource::user, {}, {}};
      return Envelope::success(ai::correction_result_json(alone));
    }
    recent = recent_corrections(**guard, from_addr, label);
  }
  ai::CorrectionResult result =
      state.ai_hooks->suggest_rule_for_correction(message_id, from_addr, label, std::move(recent));
  return Envelope::success(ai::correction_result_json(result));
}

Envelope ai_rule_suggestions(AppState& state, std::vector<std::string> fromAddrs) {
  std::vector<ai::SenderCorrections> groups;
  {
    auto guard = state.store.lock();
    if (!guard) return store_busy();
    groups.reserve(fromAddrs.size());
    // The address is moved into the group only after all four class reads have used it; moving it
    // sooner would query an empty sender. Each address gives one group, in request order, even
    // when it has no corrections.
    for (std::string& address : fromAddrs) {
      ai::SenderCorrections group;
      for (MessageClass label : kClassOrder) {
        auto found = recent_corrections(**guard, address, label);
        group.corrections.insert(group.corrections.end(), std::make_move_iterator(found.begin()),
                                 std::make_move_iterator(found.end()));
      }
      group.from_addr = std::move(address);
      groups.push_back(std::move(group));
    }
  }
  json::Value data = json::Value::array();
  for (const ai::RuleSuggestion& s : state.ai_hooks->list_rule_suggestions(std::move(groups)))
    data.push_back(ai::rule_suggestion_json(s));
  return Envelope::success(std::move(data));
}

Envelope ai_apply_rule_suggestion(AppState& state, ai::RuleSuggestion suggestion) {
  // The hook turns the suggestion into a rule before the store is touched, so a refused suggestion
  // writes nothing.
  auto rule = state.ai_hooks->apply_rule_suggestion_hook(std::move(suggestion));
  if (!rule) return Envelope::failure(redacted(rule.error()));
  store::LabelRuleRow row;
  row.id = rule->id;
  row.account_id = rule->account_id;
  // The row keeps kind and class as names, where the rule holds enum values.
  row.match_kind = std::string(store::match_kind_name(rule->match_kind));
  row.match_value = rule->match_value;
  row.label = std::string(store::message_class_name(rule->label));
  row.created_at = now_seconds();
  {
    auto guard = state.store.lock();
    if (!guard) return store_busy();
    if (auto stored = store::store_insert_label_rule(**guard, row); !stored)
      return Envelope::failure(storage_error(stored.error()));
  }
  return Envelope::success(ai::label_rule_json(*rule));
}

}  // namespace commands

std::expected<MessageClass, std::string> ArgReader<MessageClass>::read(const json::Value& v) {
  using Names = Choice<"MessageClass", "important", "notification", "newsletter", "promotion">;
  auto choice = ArgReader<Names>::read(v);
  if (!choice) return std::unexpected(std::move(choice.error()));
  // The index is cast straight to the enum, so the names above must stand in the enum's own order.
  // "newsletter" has index 2 and becomes the class whose value is 2; reordering either side would
  // mislabel without an error.
  return static_cast<MessageClass>(choice->index);
}

std::expected<ai::RuleSuggestion, std::string> ArgReader<ai::RuleSuggestion>::read(
    const json::Value& v) {
  auto read = ai::read_rule_suggestion(v);
  // Only the message is passed on, because an argument reader reports its failure as plain text.
  if (!read) return std::unexpected(std::move(read.error().message));
  return std::move(*read);
}

}  // namespace kiv::app
