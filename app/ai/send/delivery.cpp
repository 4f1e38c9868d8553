/*
 * Sends an approved AI draft by one of two routes and books what came of it. deliver_ai_draft
 * picks the route from the account id. Both routes do whatever can fail harmlessly first, then
 * claim the dispatch, check the scope again and send, with test pauses on either side of the
 * sending. A refusal before the claim is answered without touching the journal. After sending,
 * finish books the outcome before it releases the answer, and definite_failure is its form for a
 * message that did not go out. The hooks are called through run_send_task.
 */
#include "app/ai/send/delivery.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "app/accounts/outgoing_sources.h"
#include "app/ai/send/center_delivery.h"
#include "app/ai/send/send_task.h"
#include "app/redact.h"
#include "app/sync/sent_archive.h"
#include "base/text.h"
#include "mail-ai/ai_hooks.h"
#include "mail-ai/send/dispatch.h"
#include "mail-ai/send/test_pause.h"
#include "mail-smtp/header_lines.h"
#include "mail-smtp/outgoing_builder.h"

// g++ 12 at -O2 reports the Asio awaitable frames of the coroutines here as
// freed by a mismatched operator delete; the frame's new and delete are
// Asio's own pair, so the report is false.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace kiv::app {
namespace {

using Result = std::expected<SendOutcome, AppError>;
using Done = std::expected<std::monostate, ai::AiError>;

static_assert(ai::kLocalMessageIdDomain == sync::kGeneratedMessageIdDomain,
              "the dispatch and the sent archive make Message-IDs of one domain");

// "<…>" on one line.
bool is_bound_identity(std::string_view id) {
  // The size test comes first because front and back need a non-empty string. The id is later
  // joined into a header line, where a CR or LF would start a new line. The explicit length of 3
  // keeps the NUL in the search set, which a plain literal would end at.
  return id.size() >= 2 && id.front() == '<' && id.back() == '>' &&
         id.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// The mail sender answers success, a definite failure, or one of these
// markers: the message may have been delivered.
bool may_have_been_delivered(const mail::MailError& error) {
  // This choice separates an outcome of unknown from one of failed, so an error counts as
  // uncertain only when its whole detail equals one of the two markers.
  return error.detail == mail::kSmtpSendUncertain || error.detail == mail::kGmailSendUncertain;
}

// The builder names the message itself; the dispatch's identity is the
// one it goes out under, so the builder's field goes (two would leave the
// message with two identities and the sent archive keyed to the wrong one).
std::string without_message_id(std::string_view raw) {
  smtp::HeaderLineReader reader(raw);
  std::string out;
  bool dropping = false;
  while (auto line = reader.next()) {
    // A folded field spans several lines, so a continuation line keeps the decision made for the
    // line that opened its field. For "Message-ID:", " <a@b>", "To: x" the first line sets
    // dropping, the second is dropped with it and the third clears it.
    if (!smtp::is_continuation_line(*line)) {
      const auto name = smtp::header_field_name(*line);
      dropping = name && name->size() == 10 && text::equals_ignore_ascii_case(*name, "Message-ID");
    }
    if (dropping) continue;
    out += *line;
    out += "\r\n";
  }
  // If no end of the headers was found, the text goes back unchanged rather than cut at a guessed
  // place.
  if (!reader.reached_body()) return std::string(raw);
  // The blank line between headers and body is written anew, and the body is then copied byte for
  // byte from its offset.
  out += "\r\n";
  out += raw.substr(reader.body_offset());
  return out;
}

// Adds the reference to the message in full-width brackets, so "X" with reference r1 becomes
// "X（r1）". The error code stays as it was.
AppError with_reference(AppError error, std::string_view reference) {
  error.message += "（" + std::string(reference) + "）";
  return error;
}

AppError send_pending(std::string_view text, std::string_view reference) {
  return AppError(kSendPendingCode, std::string(text) + std::string(reference) + "）");
}

// A test tree's hold at `point`, waited for on the blocking pool.
platform::Task<void> test_pause(AppState& state, std::string_view point, std::string reference) {
  // An unlisted point returns before any task is started. The lambda keeps point as a view, so
  // callers have to pass text that outlives the hold, as the constants used below do.
  if (!ai::test_pause_listed(point)) co_return;
  std::move_only_function<Done()> hold = [point, reference = std::move(reference)] {
    ai::hold_at_test_pause(point, reference);
    return Done(std::monostate{});
  };
  // The result is dropped on purpose: a hold that fails must not change how the delivery ends.
  auto holding = run_send_task<std::monostate>(state, std::move(hold));
  (void)co_await std::move(holding);
}

platform::Task<std::expected<ai::BoundDispatch, ai::AiError>> dispatch(AppState& state,
                                                                       ai::SendRequest request) {
  // The task owns a share of the hooks and its own request, so neither depends on the caller's
  // objects while it runs. check_scope and book follow the same pattern.
  std::shared_ptr<ai::AiHooks> hooks = state.ai_hooks;
  std::move_only_function<std::expected<ai::BoundDispatch, ai::AiError>()> claim =
      [hooks, request = std::move(request)] { return hooks->dispatch_ai_send(request); };
  auto claiming = run_send_task<ai::BoundDispatch>(state, std::move(claim));
  auto bound = co_await std::move(claiming);
  co_return bound;
}

platform::Task<Done> check_scope(AppState& state, ai::BoundDispatch bound) {
  std::shared_ptr<ai::AiHooks> hooks = state.ai_hooks;
  std::move_only_function<Done()> check = [hooks, bound = std::move(bound)]() -> Done {
    // The success value of the hook is dropped, since callers need to know only whether the check
    // passed.
    if (auto checked = hooks->check_send_scope(bound); !checked) {
      return std::unexpected(std::move(checked.error()));
    }
    return std::monostate{};
  };
  auto checking = run_send_task<std::monostate>(state, std::move(check));
  auto checked = co_await std::move(checking);
  co_return checked;
}

// The outcome booked over the dispatched fact; the journal's refusal is
// the answer then (redacted), whatever was sent.
platform::Task<std::expected<void, AppError>> book(AppState& state, ai::BoundDispatch bound,
                                                   ai::DeliveryOutcome outcome) {
  std::shared_ptr<ai::AiHooks> hooks = state.ai_hooks;
  std::move_only_function<Done()> write = [hooks, bound = std::move(bound), outcome]() -> Done {
    if (auto done = hooks->journal_ai_delivery(bound, outcome); !done) {
      return std::unexpected(std::move(done.error()));
    }
    return std::monostate{};
  };
  auto writing = run_send_task<std::monostate>(state, std::move(write));
  auto booked = co_await std::move(writing);
  if (!booked) co_return std::unexpected(redacted(booked.error()));
  co_return std::expected<void, AppError>{};
}

// The end of a dispatched delivery: the outcome booked, then the answer
// (`answer` when the booking went through).
platform::Task<Result> finish(AppState& state, const ai::BoundDispatch& bound,
                              ai::DeliveryOutcome outcome, Result answer) {
  // bound is a reference into the calling route's frame, which stays alive because the route
  // awaits this task. A booking error replaces the prepared answer, even one that reports a
  // successful send.
  auto booking = book(state, bound, outcome);
  auto booked = co_await std::move(booking);
  if (!booked) co_return std::unexpected(std::move(booked.error()));
  co_return answer;
}

// Nothing left the machine: booked failed, answered with the reference.
platform::Task<Result> definite_failure(AppState& state, const ai::BoundDispatch& bound,
                                        AppError error) {
  // For use after a dispatch, since both the reference and the booking need the bound fact. The
  // caller's error keeps its code and gains the reference.
  Result answer = std::unexpected(with_reference(std::move(error), bound.request_ref));
  auto finishing = finish(state, bound, ai::DeliveryOutcome::failed, std::move(answer));
  auto done = co_await std::move(finishing);
  co_return done;
}

platform::Task<Result> deliver_local(AppState& state, ai::SendRequest request,
                                     ai::SendApproved approved) {
  AppOutgoingSources sources(state);
  smtp::OutgoingRequest outgoing{request.accountId, request.to,   "",
                                 request.subject,   request.body, true};
  auto building = smtp::build_outgoing_message(std::move(outgoing), sources);
  auto message = co_await std::move(building);
  // The message is built before the dispatch is claimed, so a draft that cannot be built is
  // refused here without using up its dispatch.
  if (!message) co_return std::unexpected(map_mail_error(message.error()));

  auto claiming = dispatch(state, request);
  auto bound = co_await std::move(claiming);
  if (!bound) co_return std::unexpected(redacted(bound.error()));
  // From here on the draft counts as dispatched.
  if (!is_bound_identity(bound->message_id)) {
    co_return std::unexpected(AppError(ai::kSendScopeCode, kBoundIdentityInvalid));
  }
  auto checking = check_scope(state, *bound);
  auto scope = co_await std::move(checking);
  // A failed scope check and a missing mail sender end in the same way: nothing has been sent yet,
  // so both are booked as failed through definite_failure.
  std::optional<AppError> refused;
  if (!scope) {
    refused = redacted(scope.error());
  } else if (!state.mail_sender) {
    refused = map_mail_error(mail::MailError::internal("no mail sender"));
  }
  if (refused) {
    auto failing = definite_failure(state, *bound, std::move(*refused));
    auto failed = co_await std::move(failing);
    co_return failed;
  }
  // The builder's own field is removed before the new one goes in front. With the id "<a@b>" the
  // message starts with "Message-ID: <a@b>", followed by the remaining headers and the body.
  message->raw = "Message-ID: " + bound->message_id + "\r\n" + without_message_id(message->raw);
  auto before_send = test_pause(state, ai::kPauseBeforeSend, bound->request_ref);
  co_await std::move(before_send);
  auto sending = sync::send_and_archive(state, *state.mail_sender, std::move(*message));
  auto sent = co_await std::move(sending);
  // At this point the send has ended but its outcome is not yet in the journal.
  auto before_outcome = test_pause(state, ai::kPauseBeforeOutcome, bound->request_ref);
  co_await std::move(before_outcome);
  if (sent) {
    auto finishing = finish(state, *bound, ai::DeliveryOutcome::delivered, SendOutcome(approved));
    auto done = co_await std::move(finishing);
    co_return done;
  }
  // The order of the tests gives three endings: success is booked as delivered, an error without
  // an uncertainty marker as failed, and what remains as unknown. A connection refused outright
  // would be failed; one of the two markers leads to the pending answer.
  if (!may_have_been_delivered(sent.error())) {
    auto failing = definite_failure(state, *bound, map_mail_error(sent.error()));
    auto failed = co_await std::move(failing);
    co_return failed;
  }
  auto finishing = finish(state, *bound, ai::DeliveryOutcome::unknown,
                          std::unexpected(send_pending(kLocalSendPending, bound->request_ref)));
  auto done = co_await std::move(finishing);
  co_return done;
}

platform::Task<Result> deliver_center(AppState& state, ai::SendRequest request) {
  // The preparation reads the id, recipients, subject, body and account id, so the other members
  // are left empty or zero.
  const DraftView draft{request.draftId, "", request.to,        request.subject,
                        request.body,    "", request.accountId, 0};
  auto preparing = prepare_center_delivery(state, draft);
  auto route = co_await std::move(preparing);
  if (!route) co_return std::unexpected(std::move(route.error()));
  // Checked before the dispatch is claimed, so an account that has become unusable is refused here
  // without a journal entry.
  if (auto verified = route->verify_account(); !verified) {
    co_return std::unexpected(std::move(verified.error()));
  }
  // The fact carries the vendor user id that settling it later compares; a
  // session that has not learnt it yet asks now, before anything is
  // journalled, or the send does not start.
  std::shared_ptr<ai::AiHooks> hooks = state.ai_hooks;
  auto learning = hooks->learn_session_user_id();
  if (auto learnt = co_await std::move(learning); !learnt) {
    co_return std::unexpected(AppError(ai::kSendScopeCode, ai::kSendScopeInvalid));
  }

  // The request is copied rather than moved, because its draft id is needed again to judge the
  // answer.
  auto claiming = dispatch(state, request);
  auto bound = co_await std::move(claiming);
  if (!bound) co_return std::unexpected(redacted(bound.error()));
  // From here on the draft counts as dispatched.
  std::optional<AppError> refused;
  // Learning the user id and claiming the dispatch both suspend, and the account may change
  // meanwhile, so it is verified once more right after the claim. A refusal now has a dispatched
  // fact behind it and must be booked.
  if (auto verified = route->verify_account(); !verified) {
    refused = std::move(verified.error());
  } else {
    auto checking = check_scope(state, *bound);
    auto scope = co_await std::move(checking);
    if (!scope) refused = redacted(scope.error());
  }
  if (refused) {
    auto failing = definite_failure(state, *bound, std::move(*refused));
    auto failed = co_await std::move(failing);
    co_return failed;
  }
  auto before_send = test_pause(state, ai::kPauseBeforeSend, bound->request_ref);
  co_await std::move(before_send);
  // The route is given up here and must not be used afterwards; this is the single send for the
  // dispatch.
  auto delivering = deliver(std::move(*route));
  auto answer = co_await std::move(delivering);
  auto before_outcome = test_pause(state, ai::kPauseBeforeOutcome, bound->request_ref);
  co_await std::move(before_outcome);
  // Without a connection the request cannot have reached the mail center, so this is the one
  // delivery error booked as failed.
  if (!answer && answer.error().never_connected) {
    auto failing = definite_failure(state, *bound, std::move(answer.error().error));
    auto failed = co_await std::move(failing);
    co_return failed;
  }
  // An error leaves queued false without reading the answer. An answer that carries the draft's id
  // but "queued" false also ends here as unknown with the pending message, since it does not prove
  // that the send was refused.
  const bool queued = answer && center_delivery_confirmed(*answer, request.draftId);
  Result reply =
      queued ? Result(SendOutcome(SendQueued{bound->request_ref}))
             : Result(std::unexpected(send_pending(kCenterSendPending, bound->request_ref)));
  auto finishing =
      finish(state, *bound, queued ? ai::DeliveryOutcome::queued : ai::DeliveryOutcome::unknown,
             std::move(reply));
  auto done = co_await std::move(finishing);
  co_return done;
}

}  // namespace

platform::Task<Result> deliver_ai_draft(AppState& state, ai::SendRequest request,
                                        ai::SendApproved approved) {
  // The approval is handed to the local route alone, which returns it on success; the mail-center
  // route answers with SendQueued and the reference instead.
  if (request.accountId.starts_with(kCenterAccountPrefix)) {
    auto delivering = deliver_center(state, std::move(request));
    auto delivered = co_await std::move(delivering);
    co_return delivered;
  }
  auto delivering = deliver_local(state, std::move(request), approved);
  auto delivered = co_await std::move(delivering);
  co_return delivered;
}

}  // namespace kiv::app

#pragma GCC diagnostic pop
