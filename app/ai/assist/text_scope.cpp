/*
 * Turns the JSON arguments of a text transform into typed values and runs the transform. The two
 * readers come first: each returns either a complete value or a refusal text for the caller. The
 * command then resolves the scope to one mailbox id under the store lock, lets go of the lock,
 * checks the text, and awaits the AI hook with that mailbox id and the request. No model call
 * starts before the scope, the text and the executor have passed.
 */
#include "app/ai/assist/text_scope.h"

// g++ 12 at -O2 reports the Asio awaitable frames of the coroutines here as
// freed by a mismatched operator delete; the frame's new and delete are
// Asio's own pair, so the report is false.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <memory>
#include <utility>

#include "app/ai/settings/host_task.h"
#include "app/ai/settings/source.h"
#include "app/redact.h"
#include "base/json.h"
#include "base/text.h"
#include "mail-ai/ai_hooks.h"
#include "mail-ai/settings/settings_record.h"
#include "mail-core/store/accounts.h"

namespace kiv::app {
namespace {

// Only the refusal text uses this list; ai::parse_text_op decides which names are accepted. A new
// op has to be added to both, and to the index list below.
constexpr std::string_view kTextOpNames[] = {"rewriteFormal", "rewriteFriendly", "rewriteConcise",
                                             "polish", "translate"};

// Words the refusal after parse_text_op gave nothing. A number or an object is reported as a wrong
// type, while a string such as "shorten" is reported as an unknown variant together with the five
// names.
std::string text_op_refusal(const json::Value& op) {
  if (!op.is_string()) {
    return "invalid type: " + json::describe_found(op) + ", expected enum TextOp";
  }
  return unknown_variant(
      op.get_ref<const std::string&>(),
      {kTextOpNames[0], kTextOpNames[1], kTextOpNames[2], kTextOpNames[3], kTextOpNames[4]});
}

// The request before its op and glossary are interpreted. Both stay raw JSON here, so that their
// refusals are worded by the reader below and not by the record reader.
struct RawTextRequest {
  json::Value op;
  std::string text;
  std::optional<std::string> targetLang;
  std::optional<json::Value> glossary;
};

RawTextRequest read_raw_text_request(json::RecordReader& r) {
  RawTextRequest raw;
  raw.op = r.required<json::Value>("op");
  raw.text = r.required<std::string>("text");
  raw.targetLang = r.optional<std::string>("targetLang");
  raw.glossary = r.optional<json::Value>("glossary");
  return raw;
}

// Fills only the reader's half of the scope; accountId stays empty, so kind must be tested before
// either id is used.
TextScope read_reader_scope(json::RecordReader& r) {
  TextScope scope;
  scope.kind = TextScope::Kind::reader;
  scope.messageId = r.required<std::string>("messageId");
  return scope;
}

TextScope read_composer_scope(json::RecordReader& r) {
  TextScope scope;
  scope.kind = TextScope::Kind::composer;
  scope.accountId = r.required<std::string>("accountId");
  scope.originMessageId = r.optional<std::string>("originMessageId");
  return scope;
}

json::Value text_result_json(const ai::TextResult& result) {
  json::Value data = json::Value::object();
  data["text"] = result.text;
  data["targetLang"] = result.targetLang;
  return data;
}

}  // namespace

// Reads in two passes: the record first, for missing fields and wrong types, then the op and the
// glossary. A request with both a bad op and a bad glossary is refused for the op.
std::expected<ai::TextRequest, std::string> ArgReader<ai::TextRequest>::read(const json::Value& v) {
  auto raw = json::read_record(v, "TextRequest", read_raw_text_request, json::Unknown::ignore);
  if (!raw) return std::unexpected(std::move(raw.error().message));
  ai::TextRequest request;
  // The type is tested first because get_ref may only be asked for a string when the value holds
  // one.
  const auto op =
      raw->op.is_string() ? ai::parse_text_op(raw->op.get_ref<const std::string&>()) : std::nullopt;
  if (!op) return std::unexpected(text_op_refusal(raw->op));
  request.op = *op;
  request.text = std::move(raw->text);
  request.targetLang = std::move(raw->targetLang);
  // Without a glossary the request keeps its default one. A glossary that cannot be read refuses
  // the whole request, so the text is not transformed with its terms silently dropped.
  if (raw->glossary) {
    auto terms = ai::read_glossary(*raw->glossary);
    if (!terms) {
      return std::unexpected(std::string(
          "invalid glossary: expected a sequence of [source, target] pairs or {source, target} "
          "maps"));
    }
    request.glossary = std::move(*terms);
  }
  return request;
}

// Picks the record by its tag: {"kind": "reader", "messageId": "m1"} is read as the single field
// messageId, and a composer key beside it is refused.
std::expected<TextScope, std::string> ArgReader<TextScope>::read(const json::Value& v) {
  if (!v.is_object()) {
    return std::unexpected("invalid type: " + json::describe_found(v) +
                           ", expected internally tagged enum TextScope");
  }
  const json::Value* kind = json::find_member(v, "kind");
  if (!kind) return std::unexpected(std::string("missing field `kind`"));
  if (!kind->is_string()) {
    return std::unexpected("invalid type: " + json::describe_found(*kind) +
                           ", expected variant identifier");
  }
  // The records refuse unknown keys, so the tag has to be taken out before they are read. The
  // removal is done on a copy: kind, and the name taken from it, still point into the untouched v.
  json::Value rest = v;
  rest.erase("kind");
  const std::string& name = kind->get_ref<const std::string&>();
  std::expected<TextScope, json::JsonError> scope;
  if (name == "reader") {
    scope = json::read_record(rest, "TextScope", read_reader_scope, json::Unknown::refuse);
  } else if (name == "composer") {
    scope = json::read_record(rest, "TextScope", read_composer_scope, json::Unknown::refuse);
  } else {
    return std::unexpected(unknown_variant(name, {"reader", "composer"}));
  }
  if (!scope) return std::unexpected(std::move(scope.error().message));
  return std::move(*scope);
}

// Returns the one mailbox id that the hook is called with. For the reader it is what the message
// lookup yields. For the composer it is the sending account, once that account and the mailbox of
// the answered message have both passed. A reply from mailbox B to a message in A therefore yields
// B, or a refusal when either uses a Gmail app password.
std::expected<std::string, AppError> resolve_text_scope(const store::MailStore& store,
                                                        const TextScope& scope, ai::TextOp op) {
  if (scope.kind == TextScope::Kind::reader) {
    if (op != ai::TextOp::translate) {
      return std::unexpected(AppError("INVALID_ARGUMENT", kReaderTranslateOnly));
    }
    return load_ai_message_in_scope(store, scope.messageId);
  }
  if (auto allowed = check_ai_mailbox_scope(store, scope.accountId); !allowed) {
    return std::unexpected(std::move(allowed.error()));
  }
  // New mail has no origin, so the check of the sending account is enough.
  if (!scope.originMessageId) return scope.accountId;
  auto origin = load_ai_message_in_scope(store, *scope.originMessageId);
  if (!origin) return std::unexpected(std::move(origin.error()));
  // A reply inside one mailbox moves no text to another, so the account list need not be read.
  if (*origin == scope.accountId) return scope.accountId;
  // Text of an app-password Gmail mailbox stays with that mailbox.
  auto accounts = store::store_list_accounts(store);
  if (!accounts) return std::unexpected(map_mail_error(accounts.error()));
  // One match on either side is enough: text may neither leave such a mailbox nor be brought into
  // it.
  const bool gmail_involved = std::ranges::any_of(*accounts, [&](const mail::AccountConfig& a) {
    return (a.id == *origin || a.id == scope.accountId) &&
           a.authMethod == mail::AuthMethod::gmailAppPassword;
  });
  if (gmail_involved) return std::unexpected(AppError("AI_SCOPE_DENIED", kGmailTextStaysHome));
  return scope.accountId;
}

namespace commands {

// Answers the first failure in a fixed order: store busy, scope, blank text, length, executor. A
// denied mailbox is thus reported even when the text is also empty.
platform::Task<Envelope> ai_text_transform(AppState& state, ai::TextRequest req, TextScope scope) {
  // Starts as an error because a default value would be an empty but valid-looking mailbox id. The
  // block below overwrites it before it is read.
  std::expected<std::string, AppError> mailbox = std::unexpected(AppError("INTERNAL", ""));
  {
    // The guard lives only in this block, so the store is not locked while the coroutine is
    // suspended on the model call.
    auto guard = state.store.lock();
    if (!guard) co_return Envelope::failure(AppError("INTERNAL", kTextStoreBusy));
    mailbox = resolve_text_scope(**guard, scope, req.op);
  }
  if (!mailbox) co_return Envelope::failure(std::move(mailbox.error()));
  if (text::is_blank(req.text)) {
    co_return Envelope::failure(AppError("INVALID_ARGUMENT", kTextEmpty));
  }
  // Refused rather than cut: the user would not see that the tail was lost.
  if (text::char_count(req.text) > kTextTransformMaxChars) {
    // The limit counts characters, not bytes: 8000 Chinese characters, about 24000 bytes in UTF-8,
    // still pass, and 8001 are refused.
    co_return Envelope::failure(AppError("INVALID_ARGUMENT", kTextTooLong));
  }
  if (!state.blocking) {
    co_return Envelope::failure(AppError("INTERNAL", kHostExecutorUnavailable));
  }
  // The coroutine's own reference keeps the hooks alive across the suspension.
  std::shared_ptr<ai::AiHooks> hooks = state.ai_hooks;
  auto result = co_await hooks->transform_text_hook2(std::move(*mailbox), std::move(req));
  if (!result) co_return Envelope::failure(redacted(result.error()));
  co_return Envelope::success(text_result_json(*result));
}

}  // namespace commands
}  // namespace kiv::app
