/*
 * Turns a send request into a message ready for sending: the account, its secret and the raw text.
 * The steps run in a fixed order and the first error ends the build, so the request's texts, the
 * account and any needed consent are checked before a secret is fetched. The outside data comes
 * through the sources object, which must outlive the coroutine.
 */
#include "mail-smtp/outgoing_builder.h"

// g++ 12 at -O2 reports the Asio awaitable frames of the coroutines here as
// freed by a mismatched operator delete; the frame's new and delete are
// Asio's own pair, so the report is false.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace kiv::smtp {

std::expected<AccountConfig, MailError> find_account_by_id(
    const std::vector<AccountConfig>& accounts, std::string_view id) {
  for (const AccountConfig& a : accounts) {
    if (a.id == id) return a;
  }
  return std::unexpected(MailError::not_found("account " + std::string(id)));
}

platform::Task<std::expected<OutgoingMessage, MailError>> build_outgoing_message(
    OutgoingRequest request, OutgoingSources& sources) {
  using Result = std::expected<OutgoingMessage, MailError>;
  if (auto ok = check_header_texts(request.to, request.cc, request.subject); !ok) {
    co_return Result(std::unexpected(ok.error()));
  }
  auto accounts = sources.list_accounts();
  if (!accounts) co_return Result(std::unexpected(accounts.error()));
  auto account = find_account_by_id(*accounts, request.account_id);
  if (!account) co_return Result(std::unexpected(account.error()));
  if (auto ok = sources.ensure_gmail_supported(*account); !ok) {
    co_return Result(std::unexpected(ok.error()));
  }
  if (auto ok = check_sender_texts(*account); !ok) co_return Result(std::unexpected(ok.error()));
  // Consent is looked up for AI sends from app-password accounts alone; a failed lookup and a
  // refusal both stop the build.
  if (request.ai_send && account->authMethod == AuthMethod::gmailAppPassword) {
    auto consent = sources.gmail_ai_consent_granted(*account);
    if (!consent) co_return Result(std::unexpected(consent.error()));
    if (!*consent)
      co_return Result(std::unexpected(MailError::auth("Gmail AI consent is required")));
  }
  std::expected<std::string, MailError> secret;
  if (account->authMethod == AuthMethod::oAuth2) {
    // The token call gets a copy because the account is still needed afterwards, for the raw text
    // and the result.
    AccountConfig copy = *account;
    secret = co_await sources.oauth_access_token(std::move(copy));
  } else {
    std::string id = request.account_id;
    secret = co_await sources.stored_secret(std::move(id));
  }
  if (!secret) co_return Result(std::unexpected(secret.error()));
  const PlainMessageRequest plain{request.to, request.cc, request.subject, request.body};
  // The clock is read after the secret has arrived, so waiting for a token does not make the date
  // old.
  auto raw = build_plain_message(*account, plain, sources.now_unix_seconds());
  if (!raw) co_return Result(std::unexpected(raw.error()));
  // The account is moved out last, as the steps above still read it.
  co_return OutgoingMessage{std::move(*account), std::move(*secret), std::move(*raw)};
}

}  // namespace kiv::smtp
