// A stand-in for the maker's hosted mail center on 127.0.0.1 (plain HTTP,
// cpp-httplib), for tests of the mail-center client and of the UI.
//
// It speaks the desktop wire format: the device sign-in under
// "/api/v1/mail/desktop-auth/" (start, and an exchange that stays pending
// until the test confirms the flow and that checks the PKCE verifier against
// the challenge), the mailbox list, logout, and the mailbox interface under
// "/api/v1/mail/desktop" (message pages per folder, details, attachments,
// unread counts, PATCH of a message, message actions, the outbound list and
// its POST for drafts and sends, outbound actions). Every answer is
// {"data": …}; a refusal is a bare status.
//
// Each desktop request must carry "Authorization: Bearer <token>" of a live
// token (else 401) and a "mailbox" query value that the token's subject may
// use (else 403). Every request is recorded. A test can make chosen
// requests answer a status (also a 302), a body of a given size, a body cut
// short, no answer at all (before the body was read, after it was read, or
// after the request was carried out), a late answer, or refuse connections
// altogether; also from another process, through a control file the fake
// watches. Items sent through the outbound POST can stay "pending" for a
// while before they turn "sent".
//
// The mailbox contents live in this object, not in the server: `stop()` and
// `restart()` take the server down and bring it back on the same port with
// everything it held.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_value.h"
#include "tests/support/servers/account_fake.h"

namespace kiv::testing {

struct CenterMailboxSeed {
  std::string address;
  std::string name;
  bool enabled = true;
};

struct CenterAttachmentSeed {
  std::string filename;
  std::string content_type = "application/octet-stream";
  std::string bytes;
};

struct CenterMessageSeed {
  std::string mailbox{};
  std::string folder = "inbox";
  std::string id{};  // empty: a fresh lower-case UUID
  std::string subject{};
  std::string sender{};
  std::vector<std::string> recipients{};
  std::string received_at{};  // RFC 3339; empty: the time of seeding
  std::string text_body{};
  bool is_read = false;
  bool starred = false;
  std::vector<CenterAttachmentSeed> attachments{};
};

struct CenterRecordedRequest {
  std::string method;
  std::string path;                                        // without the query, decoded
  std::string target;                                      // path and query as sent
  std::string raw_query;                                   // as sent, without "?"
  std::vector<std::pair<std::string, std::string>> query;  // decoded, in order
  std::string authorization;                               // empty when absent
  std::string content_type;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // every field, as received

  // Every value of a header field (name in any case).
  std::vector<std::string> header_values(std::string_view name) const;
  std::optional<std::string> query_value(std::string_view name) const;
  // The body read as JSON; null when there is none or it does not parse.
  json::Value json_body() const;
};

// What a faulted request gets instead of its answer.
struct CenterFault {
  enum class Kind {
    status,        // the status alone (a 3xx carries a Location on this fake)
    sized_body,    // 200 with {"data":"aaa…"} of exactly `body_bytes` bytes
    cut_body,      // carried out, then a 200 whose body stops half way
    drop,          // carried out, then the connection closes without an answer
    scripted,      // `status` with `body` (and a Retry-After when given), not carried out
    stall,         // carried out and answered as usual after `delay`
    refuse,        // nothing listens: connections are refused until the faults are cleared
                   // (a connection carries no method or path: the rule's are not looked at)
    drop_unread,   // the connection closes before the body is read; not carried out
    drop_read,     // the request is read, not carried out, and the connection closes
    refuse_after,  // answered as usual, then nothing listens until the faults are cleared:
                   // the client's next connection is never made
  };
  Kind kind = Kind::status;
  int status = 500;
  std::size_t body_bytes = 36'000'001;
  std::string body{};
  std::optional<std::string> retry_after{};
  std::chrono::milliseconds delay{0};

  static CenterFault answer(int status) { return {Kind::status, status, 0}; }
  static CenterFault sized(std::size_t bytes) { return {Kind::sized_body, 200, bytes}; }
  static CenterFault cut() { return {Kind::cut_body, 200, 0}; }
  static CenterFault dropped() { return {Kind::drop, 0, 0}; }
  static CenterFault scripted(int status, std::string body,
                              std::optional<std::string> retry_after = std::nullopt) {
    return {Kind::scripted, status, 0, std::move(body), std::move(retry_after)};
  }
  static CenterFault stalled(std::chrono::milliseconds delay) {
    return {Kind::stall, 0, 0, {}, std::nullopt, delay};
  }
  static CenterFault refused() { return {Kind::refuse, 0, 0}; }
  static CenterFault dropped_unread() { return {Kind::drop_unread, 0, 0}; }
  static CenterFault dropped_read() { return {Kind::drop_read, 0, 0}; }
  static CenterFault refused_after() { return {Kind::refuse_after, 0, 0}; }
};

// One rule of `MailCenterFake::fail`.
struct CenterFaultSpec {
  std::string method;
  std::string path;
  CenterFault fault;
  int times = 1;
};

// A rule as JSON: {"method", "path", one of "status" | "bodyBytes" |
// "cut": true | "drop": true | "dropUnread": true | "dropRead": true |
// "refuse": true | "refuseAfter": true | "stallMs", and "times" (default 1,
// -1 every request)}.
std::expected<CenterFaultSpec, std::string> read_center_fault(const json::Value& rule);

// Where a redirect of a 3xx fault points: a path that records what reaches it.
inline constexpr std::string_view kCenterRedirectTarget = "/redirected";

class MailCenterFake {
 public:
  static std::expected<MailCenterFake, std::string> start();

  MailCenterFake(MailCenterFake&&) noexcept;
  MailCenterFake& operator=(MailCenterFake&&) noexcept;
  ~MailCenterFake();

  // "http://127.0.0.1:<port>"
  std::string origin() const;
  uint16_t port() const;

  // Takes the server down (connections refused) and back on the same port.
  void stop();
  std::expected<void, std::string> restart();
  bool running() const;

  // The mailboxes a subject may use, in the order the list answers them.
  void set_mailboxes(const std::string& subject, std::vector<CenterMailboxSeed> mailboxes);
  // A live token for a subject without going through the sign-in.
  std::string issue_token(const std::string& subject);
  void revoke_tokens(const std::string& subject);
  bool token_live(const std::string& token) const;

  // Sign-in flows in the order they were started; confirming one lets its
  // next exchange hand out a token for `subject`.
  std::vector<std::string> flows() const;
  bool confirm(const std::string& flow, const std::string& subject);
  bool confirm_latest(const std::string& subject);

  // Seeds one incoming message; returns its id.
  std::string add_message(CenterMessageSeed seed);
  // The message as the detail answer shows it ({"message": …, "attachments": …}), or null.
  json::Value message(const std::string& id) const;

  // Every outbound item of a mailbox as the list shows it, newest first, in
  // and out of the trash.
  std::vector<json::Value> outbound(const std::string& mailbox) const;
  bool set_outbound_status(const std::string& id, const std::string& status);

  // The next `times` requests (-1: every one) whose method and path match
  // exactly get `fault`; the newest matching rule wins.
  void fail(std::string method, std::string path, CenterFault fault, int times = 1);
  void clear_faults();

  // From now on an outbound POST with "send" true leaves its item "pending"
  // for `delay` before it turns "sent" (zero: "sent" at once).
  void set_send_delay(std::chrono::milliseconds delay);

  // Watches `file` (`write_fault_control` with {"faults": [rules as
  // `read_center_fault` reads them], "sendDelayMs"?}): each new generation
  // replaces the rules of the one before (not those set by `fail`), and the
  // fake answers it in the file's ".applied" beside it.
  std::expected<void, std::string> watch_control_file(std::filesystem::path file);

  // The account service and managed endpoint served on the same origin.
  AccountServiceFake& account();

  // Runs for every request as it arrives, after it is recorded and before
  // it is answered, on the server's thread: what the world looked like when
  // the request reached the center.
  void on_request(std::function<void(const CenterRecordedRequest&)> observer);

  std::vector<CenterRecordedRequest> requests() const;
  std::vector<CenterRecordedRequest> requests(std::string_view method, std::string_view path) const;
  void clear_requests();

  struct State;

 private:
  explicit MailCenterFake(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The same fake driven by JSON, for the Node launcher: one object with one
// operation member, answered by one object ({"error": …} when it fails).
json::Value control_mail_center(MailCenterFake& fake, const json::Value& request);

}  // namespace kiv::testing
