// The maker's account service and managed AI endpoint as the mail-center
// fake serves them beside the mail center, on the same origin (the program
// derives both from one origin).
//
// Routes, each answering the envelope {"data": …} or {"error": {"code",
// "message"}}:
//   POST /api/v1/auth/desktop/flows             {"client":"kiv-mail"} -> flow
//   GET  /api/v1/auth/desktop/flows/<flow id>   pending until completed
//   POST /api/v1/auth/desktop/ticket-exchange   {device_name, flow_id, ticket}
//   POST /api/v1/auth/refresh                   {"refresh_token"}: rotates both
//   GET  /api/v1/auth/me                        Bearer: the user's profile
//   POST /api/v1/me/product-activity/mail       Bearer: {channel, platform, version}
//   GET  /api/v1/products/mail/translation-settings   Bearer: {"enabled"}
//   POST /api/v1/products/mail/translation-settings   Bearer, {"enabled": bool}: sets it
//   POST /api/v1/products/managed/v1/chat/completions
//        Bearer, X-KIV-Product, X-KIV-Mail-Data-Reviews, Idempotency-Key
//   GET  /api/v1/products/managed/credits       Bearer: the balance set by the test
//   GET  /api/v1/products/managed/v1/models     Bearer: {"data": the catalogue}
//   GET  /api/v1/products/managed/v1/audio/transcriptions/mail
//        Bearer: {"data": the voice data disclosures}
//   POST /api/v1/products/managed/v1/audio/transcriptions/mail
//        Bearer, Idempotency-Key, X-KIV-Mail-Data-Reviews,
//        {"consent":true,"pcm":<base64>}: {"data":{"text": the transcript}}
//   GET  /api/v1/products/managed/requests/<uuid>?product_key=mail
//        Bearer, X-KIV-Product: the answer the test scripted for the UUID
//        (404 for one it did not)
//
// A refresh retires the old refresh token and the old access token; a
// retired or expired token gets 401. Flows complete only when the test says
// so. Faults, stalls and recording are the mail-center fake's own
// (`MailCenterFake::fail`, `requests`).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_value.h"

namespace kiv::testing {

struct AccountFakeUser {
  std::string user_id;
  std::string email;
  // The who-am-I reply; user_id is added when it has none.
  json::Value profile = json::Value::object();
};

struct AccountFakeAnswer {
  int status = 200;
  std::string body;
};

class AccountServiceFake {
 public:
  explicit AccountServiceFake(std::string origin) : origin_(std::move(origin)) {}

  static bool serves(std::string_view path);

  // Answers one request (path decoded, target as sent).
  AccountFakeAnswer route(const std::string& method, const std::string& path,
                          const std::string& authorization, const std::string& body,
                          const std::vector<std::pair<std::string, std::string>>& headers);

  // Users the flows can be completed for.
  void add_user(AccountFakeUser user);
  // The next create-flow answer's data in place of the fake's own (tables of
  // odd replies); consumed by one request.
  void script_next_flow(json::Value data);
  // The id the next flow gets (default "flow-<n>").
  void set_next_flow_id(std::string id);

  std::vector<std::string> flows() const;
  // Lets the flow's next poll answer "completed" with a ticket for the user.
  bool complete_flow(const std::string& flow, const std::string& user_id);
  bool complete_latest(const std::string& user_id);

  // The user's mail translation setting (off until set).
  void set_translation(const std::string& user_id, bool enabled);
  bool translation(const std::string& user_id) const;

  // The managed service's answers: the credit balance's "data", the
  // catalogue's model list, the voice data disclosures and the transcript.
  void set_managed_credits(json::Value data);
  void set_managed_models(json::Value models);
  void set_voice_disclosures(json::Value disclosures);
  void set_transcript(std::string text);

  // What the managed request query answers for `uuid` (as it appears in the
  // path), until scripted again; `managed_request_record` is the usual one.
  void script_managed_request(const std::string& uuid, AccountFakeAnswer answer);
  // 200 with {"data": data}.
  static AccountFakeAnswer managed_request_record(json::Value data);

  // Every access token of the user now answers 401; refresh tokens stay.
  void expire_access_tokens(const std::string& user_id);
  // A session for the user without a sign-in (access, refresh).
  std::pair<std::string, std::string> issue_tokens(const std::string& user_id);
  // Every token handed out so far, live or retired.
  std::vector<std::string> all_tokens() const;
  std::optional<std::string> live_access_token(const std::string& user_id) const;
  bool access_live(const std::string& token) const;
  bool refresh_live(const std::string& token) const;

  // The first `count` requests of method and path wait until `count` have
  // arrived (at most `limit`), then are answered as usual.
  void hold(std::string method, std::string path, std::size_t count,
            std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Lets every request waiting in a hold of method and path go on now, and
  // the rest of that hold's count pass without waiting.
  void release(const std::string& method, const std::string& path);
  // Called by the server before it answers; waits for a hold.
  void before_answer(const std::string& method, const std::string& path);

 private:
  struct Flow {
    std::string id;
    std::optional<std::string> user_id;
    std::string ticket;
    bool exchanged = false;
  };
  struct Token {
    std::string user_id;
    bool live = true;
  };
  struct Hold {
    std::string method;
    std::string path;
    std::size_t count = 0;
    std::size_t arrived = 0;
    std::chrono::milliseconds limit{};
  };

  AccountFakeAnswer create_flow(const std::string& body);
  AccountFakeAnswer poll_flow(const std::string& id);
  AccountFakeAnswer exchange(const std::string& body);
  AccountFakeAnswer refresh(const std::string& body);
  AccountFakeAnswer me(const std::string& user_id);
  AccountFakeAnswer activity(const std::string& body);
  AccountFakeAnswer translation_settings(const std::string& method, const std::string& user_id,
                                         const std::string& body);
  AccountFakeAnswer completions(const std::vector<std::pair<std::string, std::string>>& headers,
                                const std::string& body);
  AccountFakeAnswer managed_credits() const;
  AccountFakeAnswer managed_models() const;
  AccountFakeAnswer voice_disclosures() const;
  AccountFakeAnswer transcription(const std::vector<std::pair<std::string, std::string>>& headers,
                                  const std::string& body) const;
  AccountFakeAnswer managed_request(const std::vector<std::pair<std::string, std::string>>& headers,
                                    const std::string& uuid) const;
  std::pair<std::string, std::string> new_pair(const std::string& user_id);
  const AccountFakeUser* user(const std::string& user_id) const;

  std::string origin_;
  mutable std::mutex mutex_;
  std::condition_variable held_;
  std::vector<AccountFakeUser> users_;
  std::vector<Flow> flows_;
  std::optional<json::Value> scripted_flow_;
  std::optional<std::string> next_flow_id_;
  std::map<std::string, Token> access_;
  std::map<std::string, Token> refresh_;
  std::map<std::string, bool> translation_;
  std::map<std::string, AccountFakeAnswer> managed_requests_;  // by UUID
  std::vector<std::string> issued_;
  std::list<Hold> holds_;  // a waiting request keeps a pointer into it
  std::uint64_t seq_ = 0;
  json::Value managed_credits_;
  json::Value managed_models_ = json::Value::array();
  json::Value voice_disclosures_;
  std::string transcript_ = "Hello world";
};

}  // namespace kiv::testing
