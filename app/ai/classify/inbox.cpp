#include "app/ai/classify/inbox.h"

// g++ 12 at -O2 reports the Asio awaitable frames of the coroutines here as
// freed by a mismatched operator delete; the frame's new and delete are
// Asio's own pair, so the report is false.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <utility>

#include "app/center/ai_account_source.h"
#include "app/error.h"
#include "app/sync/notify_selection.h"
#include "base/text.h"
#include "base/time.h"
#include "kiv-core-keyring/blocking_executor.h"
#include "mail-ai/classify/batch.h"
#include "mail-core/store/messages.h"

namespace kiv::app {
namespace {

using store::ClassifyCandidate;
using store::MessageClass;

constexpr MessageClass kBucketOrder[] = {MessageClass::important, MessageClass::notification,
                                         MessageClass::newsletter, MessageClass::promotion};

ai::AiError write_back_error(std::string_view message) {
  return ai::ai_error_new("INTERNAL", message);
}

// The candidates of one run, or nothing when the run has nothing to do or
// may not go on (every such case answers 0).
struct RunInput {
  std::string account_id;
  std::vector<ClassifyCandidate> candidates;
  std::vector<store::LabelRule> rules;
};

std::optional<RunInput> read_run_input(AppState& state, std::string_view folder_id) {
  RunInput run;
  {
    auto guard = state.store.lock();
    if (!guard) return std::nullopt;
    const store::MailStore& store = **guard;
    auto read = read_unclaimed_candidates(store, *state.ai_hooks, folder_id, kClassifyRunLimit);
    if (!read || read->candidates.empty()) return std::nullopt;
    std::vector<std::string> ids;
    ids.reserve(read->candidates.size());
    for (const ClassifyCandidate& c : read->candidates) ids.push_back(c.id);
    auto envelopes = store::store_get_envelopes_by_ids(store, ids);
    if (!envelopes || envelopes->size() != ids.size()) return std::nullopt;
    const std::string& account = envelopes->front().accountId;
    for (const auto& envelope : *envelopes) {
      if (envelope.accountId != account || envelope.accountId != read->account_id) {
        return std::nullopt;
      }
    }
    auto eligible = collect_ai_eligible_accounts(store);
    if (!eligible || !eligible->contains(account)) return std::nullopt;
    run.account_id = account;
    run.candidates = std::move(read->candidates);
  }
  for (ClassifyCandidate& c : run.candidates) {
    c.preview = std::string(text::take_chars(c.preview, ai::kClassifyPreviewChars));
  }
  {
    auto guard = state.store.lock();
    if (!guard) return std::nullopt;
    run.rules = sync::store_list_label_rules(**guard, *state.ai_hooks);
  }
  return run;
}

// Claim, classify, write back; the number of labels written. A run that
// ends without its labels (a cancellation, a failed call, a refused
// commit) gives back the claims of the messages no model request carried:
// those decided by a rule and those of chunks never sent. The messages a
// request did carry stay claimed, so none reaches a model twice.
std::uint32_t run_classification(ai::AiHooks& hooks, StoreLock& store, RunInput run) {
  std::vector<std::string> ids;
  ids.reserve(run.candidates.size());
  for (const ClassifyCandidate& c : run.candidates) ids.push_back(c.id);
  auto claimed = hooks.claim_background_classification(run.account_id, ids);
  if (!claimed || !claimed->claim) return 0;
  const std::set<std::string, std::less<>> granted(claimed->claimed.begin(),
                                                   claimed->claimed.end());
  std::erase_if(run.candidates,
                [&](const ClassifyCandidate& c) { return !granted.contains(c.id); });
  if (run.candidates.empty()) return 0;
  std::vector<std::string> carried;
  auto give_back = [&] {
    const std::set<std::string, std::less<>> sent(carried.begin(), carried.end());
    std::vector<std::string> unsent;
    for (const std::string& id : claimed->claimed)
      if (!sent.contains(id)) unsent.push_back(id);
    claimed->claim->release(unsent);
    return 0u;
  };
  auto scope = claimed->claim->begin();
  if (!scope) return give_back();
  auto outcomes = hooks.classify_messages(std::move(run.candidates), std::move(run.rules),
                                          std::move(*scope), &carried);
  if (!outcomes) return give_back();
  std::vector<std::string> labelled;
  labelled.reserve(outcomes->size());
  for (const ai::LabelOutcome& o : *outcomes) labelled.push_back(o.messageId);
  std::uint32_t written = 0;
  const ai::ClaimWriteBack write_back = [&] {
    return write_back_labels(store, run.account_id, *outcomes, written);
  };
  if (!claimed->claim->commit(labelled, write_back)) return give_back();
  return written;
}

}  // namespace

std::expected<UnclaimedCandidates, mail::MailError> read_unclaimed_candidates(
    const store::MailStore& store, ai::AiHooks& hooks, std::string_view folder_id,
    std::uint32_t limit) {
  UnclaimedCandidates out;
  // A write of another connection between two pages shifts the offsets, so
  // a row may come on two pages: a run takes each message once.
  std::set<std::string, std::less<>> taken;
  // Pages of the run's size: every page either holds rows or ends the read,
  // so the loop is bounded by the folder's unlabelled mail.
  for (std::uint64_t offset = 0; out.candidates.size() < limit; offset += limit) {
    auto page = store::store_list_classify_candidates_from(store, folder_id, limit, offset);
    if (!page) return std::unexpected(std::move(page.error()));
    if (page->empty()) break;
    if (out.account_id.empty()) {
      auto first = store::store_get_envelopes_by_ids(store, {page->front().id});
      if (!first) return std::unexpected(std::move(first.error()));
      if (first->empty()) break;
      out.account_id = first->front().accountId;
    }
    std::vector<std::string> ids;
    ids.reserve(page->size());
    for (const ClassifyCandidate& c : *page) ids.push_back(c.id);
    const std::vector<bool> claimed = hooks.classification_claimed(out.account_id, ids);
    for (std::size_t i = 0; i < page->size() && out.candidates.size() < limit; ++i) {
      if (i < claimed.size() && claimed[i]) continue;
      if (!taken.insert((*page)[i].id).second) continue;
      out.candidates.push_back(std::move((*page)[i]));
    }
    if (page->size() < limit) break;
  }
  return out;
}

std::expected<void, ai::AiError> write_back_labels(StoreLock& store, std::string_view account_id,
                                                   const std::vector<ai::LabelOutcome>& outcomes,
                                                   std::uint32_t& written) {
  auto guard = store.lock();
  if (!guard) return std::unexpected(write_back_error("storage lock"));
  const store::MailStore& db = **guard;
  const std::int64_t at = std::max<std::int64_t>(0, kiv::time::unix_seconds_now());
  // Where each message is now, read once for the whole list.
  std::vector<std::string> ids;
  ids.reserve(outcomes.size());
  for (const ai::LabelOutcome& outcome : outcomes) ids.push_back(outcome.messageId);
  auto envelopes = store::store_get_envelopes_by_ids(db, ids);
  if (!envelopes) return std::unexpected(write_back_error("message lookup"));
  std::map<std::string, std::string, std::less<>> accounts;
  for (auto& envelope : *envelopes) {
    accounts.emplace(std::move(envelope.id), std::move(envelope.accountId));
  }
  // One transaction, so the run costs one sync; the rows before a failure
  // are committed as they would be one by one.
  auto transaction = store::Transaction::begin(db);
  if (!transaction) return std::unexpected(write_back_error("classification write"));
  std::expected<void, ai::AiError> result;
  for (const ai::LabelOutcome& outcome : outcomes) {
    // Gone, or moved to another account since it was read: its label would
    // land on mail the run never classified.
    auto found = accounts.find(outcome.messageId);
    if (found == accounts.end() || found->second != account_id) continue;
    if (!store::store_upsert_message_label(db, outcome.messageId,
                                           store::message_class_name(outcome.messageClass),
                                           ai::label_source_name(outcome.source), at)) {
      result = std::unexpected(write_back_error("classification write"));
      break;
    }
    if (!outcome.ruleId.empty() && !store::store_count_rule_hit(db, outcome.ruleId)) {
      result = std::unexpected(write_back_error("rule counter write"));
      break;
    }
    ++written;
  }
  if (!transaction->commit()) {
    written = 0;
    return std::unexpected(write_back_error("classification write"));
  }
  return result;
}

namespace commands {

platform::Task<Envelope> ai_classify_now(AppState& state, std::string folderId) {
  const std::string folder(text::trim(folderId));
  if (folder.empty()) co_return Envelope::failure(AppError("INVALID_ARGUMENT", kFolderIdEmpty));
  if (!state.ai_hooks->is_ai_available()) {
    co_return Envelope::failure(AppError("AI_NOT_AVAILABLE", "当前构建不含 AI 助手模块"));
  }
  const json::Value none(0);
  std::optional<RunInput> run = read_run_input(state, folder);
  if (!run) co_return Envelope::success(none);
  // A run that could not reach the model claims nothing: its messages stay
  // open to a later run once the summarizer is set up.
  const ai::RulePass pass = ai::apply_label_rules(run->candidates, run->rules);
  if (!pass.pending.empty() && !state.ai_hooks->check_classification_model()) {
    co_return Envelope::success(none);
  }
  if (!state.blocking) co_return Envelope::success(none);
  std::shared_ptr<ai::AiHooks> hooks = state.ai_hooks;
  StoreLock* store = &state.store;
  std::move_only_function<std::uint32_t()> job = [hooks, store, run = std::move(*run)]() mutable {
    return run_classification(*hooks, *store, std::move(run));
  };
  const std::uint32_t written =
      co_await keyring::await_blocking<std::uint32_t>(*state.blocking, std::move(job));
  co_return Envelope::success(json::Value(written));
}

platform::Task<Envelope> ai_inbox_buckets(AppState& state, std::string folderId,
                                          std::optional<std::uint32_t> limit) {
  const std::string folder(text::trim(folderId));
  if (folder.empty()) co_return Envelope::failure(AppError("INVALID_ARGUMENT", kFolderIdEmpty));
  const std::uint32_t n = limit.value_or(kDefaultBucketLimit);
  if (n < 1 || n > 1000) {
    co_return Envelope::failure(AppError("INVALID_ARGUMENT", kBucketLimitRange));
  }
  json::Value buckets = json::Value::array();
  {
    auto guard = state.store.lock();
    if (!guard) co_return Envelope::failure(AppError("INTERNAL", kStoreBusy));
    const store::MailStore& store = **guard;
    auto unlabelled = store::store_has_unlabelled_messages(store, folder);
    if (!unlabelled) co_return Envelope::failure(map_mail_error(unlabelled.error()));
    for (MessageClass klass : kBucketOrder) {
      auto ids = store::store_list_labelled_message_ids(store, folder,
                                                        store::message_class_name(klass), n);
      if (!ids) co_return Envelope::failure(map_mail_error(ids.error()));
      json::Value bucket = json::Value::object();
      bucket["class"] = std::string(store::message_class_name(klass));
      bucket["messageIds"] = *ids;
      bucket["hasUnclassified"] = klass == MessageClass::important && *unlabelled;
      buckets.push_back(std::move(bucket));
    }
  }
  co_return Envelope::success(std::move(buckets));
}

}  // namespace commands
}  // namespace kiv::app
