// What the guarded-send tests share: a signed-in vendor session over a
// private store on a real SQLite file (journal and draft connections as the
// start-up opens them), the back end's in-memory tables, and the steps of a
// send (save a draft, confirm it, dispatch it) as the back end runs them.
#pragma once

#include <gtest/gtest.h>

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "mail-ai/backend/ai_backend.h"
#include "mail-ai/send/confirmation.h"
#include "mail-ai/send/dispatch.h"
#include "mail-ai/tests/chat/drafts/draft_support.h"

namespace kiv::ai::testing {

// Code, space and message, exactly as result_of() joins them, so one comparison covers both parts
// of a refusal.
inline const std::string kScope = "AI_SEND_SCOPE 发送账号、草稿或批准版本已失效";
inline constexpr std::string_view kEmail = "ann@example.test";
inline constexpr std::string_view kBox = "center:box";

// Works for a void result too, since the value is never read; a failed comparison then prints the
// actual error.
template <class T>
std::string result_of(const std::expected<T, AiError>& out) {
  return out ? "(success)" : out.error().code + " " + out.error().message;
}

// Copies each field from the saved draft so that the request agrees with it. Token and claim start
// as none, the form confirmed() sends first.
inline SendRequest request_for(const DraftView& view, bool human = true) {
  return {.confirmationToken = std::nullopt,
          .draftId = view.id,
          .accountId = view.accountId,
          .to = view.to,
          .subject = view.subject,
          .body = view.body,
          .humanApproved = human,
          .clientClaim = std::nullopt};
}

// Members are initialised in declaration order: `runtime` needs `account` and `back`, and `ports`
// needs everything from `runtime` to `audit`, so it must stay below them.
struct SendWorld {
  DraftFile file;
  DraftBackEnd back;
  std::shared_ptr<AccountState> account = std::make_shared<AccountState>();
  std::shared_ptr<ExecutionRuntime> runtime =
      std::make_shared<ExecutionRuntime>(account, back.store);
  AutonomyCell autonomy;
  PendingApprovals approvals;
  PrivacyLog audit;
  BoundSends bound;
  SendPorts ports{*runtime, *back.drafts, autonomy, approvals, audit, {}};

  SendWorld() {
    back.install(file);
    back.mailboxes->set({"acc-1", std::string(kBox)});
    sign_in("u-1");
  }

  // Replaces the whole session. With the default email a new user id changes the vendor identity
  // but keeps the address.
  void sign_in(std::string user_id, std::string_view email = kEmail) {
    account->set_session(StoredSession{"at", "rt", "dev", std::move(user_id), std::string(email)});
  }

  // The owner is kEmail whoever is signed in. A failed save is recorded as a test failure and
  // gives an empty view.
  DraftView save(std::string account_id = "acc-1") {
    DraftFields fields = draft_fields(std::move(account_id));
    auto saved = back.drafts->save_owned_draft(kEmail, std::move(fields));
    EXPECT_TRUE(saved);
    return saved ? *saved : DraftView{};
  }

  // The request confirmed, with its token.
  SendRequest confirmed(const DraftView& view) {
    // The first check goes without a token and returns one. If it fails, the request comes back
    // still without a token and the test is marked failed.
    SendRequest request = request_for(view);
    auto token = check_ai_send(ports, runtime, request);
    EXPECT_TRUE(token) << result_of(token);
    if (token) request.confirmationToken = *token;
    return request;
  }

  std::expected<BoundDispatch, AiError> dispatch(const SendRequest& request,
                                                 DispatchPause pause = nullptr) {
    // An empty pause becomes one that returns at once, so the dispatch gets something it can call.
    if (!pause) pause = [](std::string_view, std::string_view) {};
    DispatchPorts dispatch_ports{ports, runtime, bound, std::move(pause)};
    return dispatch_ai_send(dispatch_ports, request);
  }

  std::optional<FactRecord> stored(const FactRecord& fact) {
    return file.journal.journal->read_fact(fact.principal, fact.resource, fact.request_ref);
  }
  std::string state_of(const FactRecord& fact) {
    auto found = stored(fact);
    return found ? std::string(fact_state_name(found->state)) : "(none)";
  }
  // Counts kEmail's facts only; a listing that fails also gives 0.
  std::size_t fact_count() {
    auto facts = file.journal.journal->list_facts(kEmail, "");
    return facts ? facts->size() : 0;
  }
  // False both when the load fails and when it succeeds but finds no draft.
  bool draft_kept(const DraftView& draft) {
    auto loaded = back.drafts->load_pending_draft(kEmail, draft.id);
    return loaded && loaded->has_value();
  }
};

}  // namespace kiv::ai::testing
