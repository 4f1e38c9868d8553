// What the send fault suite and its bench share: Dovecot, aiosmtpd and the
// mail-center fake (with the vendor account service on its origin) started
// once, one data home on which kiv-invoke runs, is restarted and is killed,
// a signed-in vendor session, a local account and a mail-center account, AI
// drafts saved through the pending-draft store on the private store's file,
// and what became of each send: the journal's fact, the copies the SMTP
// server and the mail center hold, and the POSTs the center saw.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json_value.h"
#include "mail-ai/chat/drafts/pending_store.h"
#include "tests/support/kiv-invoke/tests/invoke_session.h"
#include "tests/support/servers/mail_center_fake.h"
#include "tests/support/servers/mail_servers.h"
#include "tests/support/servers/temp_dir.h"

namespace kiv::testing {

enum class SendRoute { smtp, center };

// The route word of a request reference ("smtp", "center").
std::string_view send_route_name(SendRoute route);

struct SendRigOptions {
  std::string invoke_bin;
  // The servers' own time limit: a bench runs longer than a suite.
  std::chrono::seconds lifetime{900};
  // Whether `prepare` asks ai_account_me after the sign-in, as the window
  // does; without it the session does not know its vendor user id.
  bool ask_account_me = true;
};

class SendRig {
 public:
  static std::expected<std::unique_ptr<SendRig>, std::string> start(SendRigOptions options);
  ~SendRig();

  MailServers& mail() { return *mail_; }
  SmtpServer& smtp() { return mail_->smtp; }
  MailCenterFake& center() { return *center_; }
  const std::filesystem::path& home() const { return home_->path(); }

  // kiv-invoke on the rig's home; `env` adds to (or overrides) its
  // environment, `args` are its options.
  std::unique_ptr<InvokeSession> launch(const std::vector<std::string>& env = {},
                                        const std::vector<std::string>& args = {}) const;

  // The vendor user the sign-in completes as.
  static std::string_view vendor_user();

  // Once, on the first process: the vendor sign-in, the local account on
  // Dovecot and aiosmtpd (STARTTLS on the plain port) and the mail-center
  // account; then the principal that owns the drafts.
  std::expected<void, std::string> prepare(InvokeSession& s);

  const std::string& principal() const { return principal_; }
  std::string account_id(SendRoute route) const;

  // A pending draft of the route's account to `to`, saved as the chat's
  // store saves it.
  std::expected<ai::DraftView, std::string> save_draft(SendRoute route, const std::string& to);
  // Whether the pending-draft store still holds the draft (a delivered one
  // goes).
  bool draft_stored(const std::string& draft_id);
  // The web UI's send request for a draft as saved: human approval asked.
  static json::Value request(const ai::DraftView& draft);
  static std::string reference(SendRoute route, const std::string& draft_id);

  // ai_confirm_draft's token, or the refusal envelope as text.
  static std::expected<std::string, std::string> confirm(InvokeSession& s, const json::Value& req);
  // A request with its token, ready for ai_send_draft.
  static json::Value with_token(json::Value req, const std::string& token);

  // The journal's facts as ai_execution_facts lists them; the fact of a
  // reference, null when there is none.
  static json::Value facts(InvokeSession& s);
  static json::Value fact(InvokeSession& s, const std::string& reference);
  // A fact's state, "<none>" for no fact; its effect identity, "" for none.
  static std::string state_of(const json::Value& fact);
  static std::string effect_of(const json::Value& fact);
  // The same read from the journal file (read-only), with no process.
  json::Value fact_on_disk(const std::string& reference) const;
  std::vector<json::Value> facts_on_disk() const;

  // Messages the SMTP server holds for this draft (its Message-ID), the
  // mail center's outbound items with its id, and the center's POSTs that
  // carried it as request_id.
  std::size_t smtp_copies(const std::string& draft_id) const;
  std::size_t center_copies(const std::string& draft_id) const;
  std::size_t center_posts(const std::string& draft_id) const;
  std::size_t copies(SendRoute route, const std::string& draft_id) const {
    return route == SendRoute::smtp ? smtp_copies(draft_id) : center_copies(draft_id);
  }

  std::filesystem::path journal_file() const;
  std::filesystem::path store_file() const;

 private:
  SendRig() = default;

  SendRigOptions options_;
  std::unique_ptr<MailServers> mail_;
  std::optional<MailCenterFake> center_;
  std::optional<TempDir> home_;
  std::string principal_;
  std::string center_account_;
  std::shared_ptr<ai::DraftStorage> storage_ = std::make_shared<ai::DraftStorage>();
  std::unique_ptr<ai::PendingDraftStore> drafts_;
};

}  // namespace kiv::testing
