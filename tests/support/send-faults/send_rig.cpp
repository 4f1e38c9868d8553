/*
 * Sets up the peers a guarded send talks to, starts kiv-invoke sessions against them and reads
 * back what each side recorded. `start` builds the temporary home, the mail servers and the fake
 * mail center; `launch` points a process at all three, and `prepare` signs it in, adds both
 * accounts and opens the draft store. `save_draft`, `account_id` for the center route and
 * `draft_stored` rely on what `prepare` stored. A send then goes from `save_draft` through
 * `request`, `confirm` and `with_token`, and its outcome is read from the journal and from the
 * peers' own records.
 */
#include "tests/support/send-faults/send_rig.h"

#include <sqlite3.h>

#include <fmt/format.h>

#include "base/json.h"
#include "mail-ai/send/journal/private_db.h"
#include "mail-ai/send/journal/private_store.h"
#include "mail-core/account_config.h"
#include "tests/support/eventually.h"

namespace kiv::testing {
namespace {

using json::Value;
using namespace std::chrono_literals;

constexpr const char* kLocalAccount = "local-1";
constexpr const char* kSender = "alice@example.test";
constexpr const char* kSenderPassword = "alice-secret";
constexpr const char* kCenterSubject = "sub-1";
constexpr const char* kCenterBox = "a@center.test";
constexpr const char* kVendorUser = "u-1";
constexpr const char* kVendorEmail = "ann@example.test";
constexpr std::string_view kOutboundPath = "/api/v1/mail/desktop/outbound";

std::string answer_text(const Value& answer) { return answer.dump(); }

// Unwraps the answer envelope: {"ok": true, "data": X} gives X. A non-object answer, or one whose
// "ok" is absent or false, becomes an error holding the command name and the whole answer.
std::expected<Value, std::string> data_of(InvokeSession& s, std::string_view command, Value args) {
  Value answer = s.resolve(command, std::move(args));
  if (!answer.is_object() || answer.value("ok", false) != true) {
    return std::unexpected(fmt::format("{}: {}", command, answer_text(answer)));
  }
  return answer["data"];
}

}  // namespace

std::string_view send_route_name(SendRoute route) {
  return route == SendRoute::smtp ? "smtp" : "center";
}

std::string_view SendRig::vendor_user() { return kVendorUser; }

// Each step returns early on failure, and the unique_ptr then tears down whatever was already
// started. The servers must exist before `launch` or `prepare`, which read their ports, CA file
// and origin.
std::expected<std::unique_ptr<SendRig>, std::string> SendRig::start(SendRigOptions options) {
  std::unique_ptr<SendRig> rig(new SendRig());
  rig->options_ = std::move(options);
  auto home = TempDir::create("kiv-send-faults-home");
  if (!home) return std::unexpected(home.error());
  rig->home_.emplace(std::move(*home));
  std::filesystem::create_directories(rig->store_file().parent_path());

  MailServersOptions mail;
  mail.ca_prefix = "kiv-send-faults-ca";
  mail.lifetime = rig->options_.lifetime;
  auto servers = start_mail_servers({{kSender, kSenderPassword}}, mail);
  if (!servers) return std::unexpected(servers.error());
  rig->mail_ = std::move(*servers);

  auto center = MailCenterFake::start();
  if (!center) return std::unexpected(center.error());
  rig->center_.emplace(std::move(*center));
  rig->center_->set_mailboxes(kCenterSubject, {{kCenterBox, "Alice", true}});
  // The same user id completes the sign-in in `prepare` and is what `vendor_user` hands to tests
  // for comparison with a fact's session id.
  rig->center_->account().add_user({kVendorUser, kVendorEmail, Value{{"email", kVendorEmail}}});
  return rig;
}

SendRig::~SendRig() = default;

std::filesystem::path SendRig::store_file() const { return store_file_in(home_->path()); }

std::filesystem::path SendRig::journal_file() const {
  return store_file().parent_path() / "ai-execution" / "production.sqlite";
}

// Sessions of one rig share its home directory, so a process launched after a kill finds the
// accounts, drafts and journal the previous one left.
std::unique_ptr<InvokeSession> SendRig::launch(const std::vector<std::string>& env,
                                               const std::vector<std::string>& args) const {
  std::vector<std::string> all = {"XDG_DATA_HOME=" + home_->path().string(),
                                  "KIV_ACCOUNT_BASE_URL=" + center_->origin(),
                                  "SSL_CERT_FILE=" + mail_->ca.ca_file.string()};
  // An entry of the form NAME=value replaces the default of that name instead of sitting beside
  // it. The '=' stays in the compared prefix, so "SSL_CERT=x" would not remove
  // "SSL_CERT_FILE=...". Among repeated names the last one wins.
  for (const auto& e : env) {
    const auto name = e.substr(0, e.find('=') + 1);
    std::erase_if(all, [&](const std::string& a) { return a.starts_with(name); });
    all.push_back(e);
  }
  return std::make_unique<InvokeSession>(options_.invoke_bin, all, args);
}

// Succeeds at most once per rig, because the draft storage accepts one installation. The order
// matters: the vendor sign-in comes first, and the principal and center account id are stored
// before any draft is saved.
std::expected<void, std::string> SendRig::prepare(InvokeSession& s) {
  // The vendor session that a dispatch needs.
  if (auto started = data_of(s, "ai_login_start", Value::object()); !started) {
    return std::unexpected(started.error());
  }
  if (!center_->account().complete_latest(kVendorUser)) {
    return std::unexpected(std::string("no vendor sign-in flow to complete"));
  }
  const bool signed_in = eventually(
      [&] {
        Value status = s.resolve("ai_login_status", Value::object());
        // Waits for the "loggedIn" key to appear and does not look at its value.
        return status.is_object() && status["data"].is_object() &&
               status["data"].contains("loggedIn");
      },
      kLoadedWait, 50ms);
  if (!signed_in) return std::unexpected(std::string("the vendor sign-in did not finish"));
  // As the window does after a sign-in: the session learns its user id,
  // which a dispatch journals and a reconcile compares.
  if (options_.ask_account_me) {
    if (auto me = data_of(s, "ai_account_me", Value::object()); !me) {
      return std::unexpected(me.error());
    }
  }

  // The local account: STARTTLS on the plain port, so that every SMTP step
  // can fail.
  mail::AccountConfig local;
  local.id = kLocalAccount;
  local.displayName = "Alice";
  local.email = kSender;
  local.imapHost = "127.0.0.1";
  local.imapPort = mail_->imap.tls_port();
  local.smtpHost = "127.0.0.1";
  // SMTP gets the plain port with startTls while IMAP gets the TLS port; the starttls fault step
  // exists only on this kind of connection.
  local.smtpPort = mail_->smtp.plain_port();
  local.smtpTls = mail::TlsMode::startTls;
  if (auto added = data_of(
          s, "account_add",
          Value{{"cfg", mail::account_config_to_json(local)}, {"password", kSenderPassword}});
      !added) {
    return std::unexpected(added.error());
  }

  // The mail-center account: a confirmed sign-in, then the mailbox as
  // adding it stores it.
  auto flow = data_of(s, "center_auth_start", Value{{"origin", center_->origin()}});
  if (!flow) return std::unexpected(flow.error());
  if (!center_->confirm((*flow)["flow"].get<std::string>(), kCenterSubject)) {
    return std::unexpected(std::string("no mail-center flow to confirm"));
  }
  auto done = data_of(s, "center_auth_poll", Value{{"flow", (*flow)["flow"]}});
  if (!done) return std::unexpected(done.error());
  auto added = data_of(s, "center_accounts_add",
                       Value{{"connectionId", (*done)["connection"]["id"]},
                             {"addresses", Value::array({kCenterBox})}});
  if (!added) return std::unexpected(added.error());
  // Checked before the index below, so an empty list or an id that is not a string is reported
  // with the full answer.
  if (!added->is_array() || added->empty() || !(*added)[0]["id"].is_string()) {
    return std::unexpected("center_accounts_add: " + added->dump());
  }
  center_account_ = (*added)[0]["id"].get<std::string>();

  // Drafts are stored per principal. Taking it from the session makes the drafts this process
  // writes belong to the owner the session acts for.
  Value opened = s.probe("open");
  if (!opened.contains("principal")) return std::unexpected("probe open: " + opened.dump());
  principal_ = opened["principal"].get<std::string>();

  // The test process opens the journal's database file itself, so drafts are saved without going
  // through a session command.
  auto connection_to_drafts = ai::open_private_database(journal_file());
  if (!connection_to_drafts) return std::unexpected(connection_to_drafts.error());
  if (!storage_->install(std::move(*connection_to_drafts))) {
    return std::unexpected(std::string("draft storage installed twice"));
  }
  drafts_ = std::make_unique<ai::PendingDraftStore>(storage_);
  return {};
}

// The center form is "center:" plus the id learnt in `prepare`; the local one is the fixed
// "local-1".
std::string SendRig::account_id(SendRoute route) const {
  return route == SendRoute::smtp ? std::string(kLocalAccount) : "center:" + center_account_;
}

std::expected<ai::DraftView, std::string> SendRig::save_draft(SendRoute route,
                                                              const std::string& to) {
  if (!drafts_) return std::unexpected(std::string("prepare() first"));
  const std::string account = account_id(route);
  // `inReplyTo` starts with the sending account, as in "local-1:INBOX:1", and `locked_to` repeats
  // the recipient, so both agree with the request built from this draft.
  auto saved = drafts_->save_owned_draft(
      principal_, {.inReplyTo = account + ":INBOX:1",
                   .to = to,
                   .subject = "Re: 预算",
                   .body = "Yes, Friday.\n\n> Numbers?",
                   .quoted = "> Numbers?",
                   .accountId = account,
                   .createdAt = static_cast<std::uint64_t>(std::time(nullptr)),
                   .locked_to = to});
  if (!saved) return std::unexpected(saved.error().message);
  return *saved;
}

// A failed load also reads as not stored, so false alone does not prove that the draft was
// removed.
bool SendRig::draft_stored(const std::string& draft_id) {
  if (!drafts_) return false;
  auto loaded = drafts_->load_pending_draft(principal_, draft_id);
  return loaded && loaded->has_value();
}

Value SendRig::request(const ai::DraftView& draft) {
  return Value{
      {"draftId", draft.id},         {"accountId", draft.accountId}, {"to", draft.to},
      {"subject", draft.subject},    {"body", draft.body},           {"humanApproved", true},
      {"clientClaim", "confirmSend"}};
}

// Draft "42" gives "smtp-42" or "center-42". Facts are looked up by this text, and `smtp_copies`
// expects the SMTP form inside the Message-ID.
std::string SendRig::reference(SendRoute route, const std::string& draft_id) {
  return std::string(send_route_name(route)) + "-" + draft_id;
}

// On refusal the error is the entire answer, which lets a test search it for a code such as
// AI_SEND_ALREADY_DISPATCHED.
std::expected<std::string, std::string> SendRig::confirm(InvokeSession& s, const Value& req) {
  Value answer = s.resolve("ai_confirm_draft", Value{{"req", req}});
  if (!answer.is_object() || answer.value("ok", false) != true || !answer["data"].is_string()) {
    return std::unexpected(answer.dump());
  }
  return answer["data"].get<std::string>();
}

// Works on a copy, so the caller can confirm the same token-free request again later.
Value SendRig::with_token(Value req, const std::string& token) {
  req["confirmationToken"] = token;
  return req;
}

Value SendRig::facts(InvokeSession& s) {
  Value answer = s.resolve("ai_execution_facts", Value::object());
  return answer.is_object() && answer["data"].is_array() ? answer["data"] : Value::array();
}

Value SendRig::fact(InvokeSession& s, const std::string& reference) {
  for (const auto& f : facts(s)) {
    if (f.is_object() && f.value("request_ref", "") == reference) return f;
  }
  return nullptr;
}

std::string SendRig::state_of(const Value& fact) {
  return fact.is_object() ? fact.value("state", "<none>") : "<none>";
}

std::string SendRig::effect_of(const Value& fact) {
  return fact.is_object() && fact.contains("effect_id") && fact["effect_id"].is_string()
             ? fact["effect_id"].get<std::string>()
             : std::string();
}

// Needs no session to answer, so it can show the journal while a process is held at a pause point.
// A database that cannot be opened or queried gives an empty list.
std::vector<Value> SendRig::facts_on_disk() const {
  std::vector<Value> out;
  sqlite3* db = nullptr;
  const std::string uri = "file:" + journal_file().string() + "?mode=ro";
  if (sqlite3_open_v2(uri.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) ==
      SQLITE_OK) {
    // Another process may hold a lock on the file; SQLite retries for up to five seconds before a
    // step gives up.
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT record FROM ai_execution_facts ORDER BY rowid", -1, &stmt,
                           nullptr) == SQLITE_OK) {
      while (sqlite3_step(stmt) == SQLITE_ROW) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
        auto parsed = json::parse_strict(text ? text : "");
        // An unparsable record stays in the list as null, keeping one entry per row;
        // `fact_on_disk` skips it.
        out.push_back(parsed ? std::move(*parsed) : Value());
      }
    }
    // Finalized before the close, because sqlite3_close refuses a connection with open statements.
    // Both calls accept null, so the failure paths can share them.
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return out;
}

Value SendRig::fact_on_disk(const std::string& reference) const {
  for (auto& f : facts_on_disk()) {
    if (f.is_object() && f.value("request_ref", "") == reference) return f;
  }
  return nullptr;
}

std::size_t SendRig::smtp_copies(const std::string& draft_id) const {
  auto messages = mail_->smtp.received();
  if (!messages) return 0;
  // The trailing '@' ends the id: a search for draft "4" does not count a message of draft "42".
  // Each message adds at most one.
  const std::string needle = "Message-ID: <smtp-" + draft_id + "@";
  std::size_t n = 0;
  for (const auto& m : *messages) n += m.data.find(needle) != std::string::npos;
  return n;
}

std::size_t SendRig::center_copies(const std::string& draft_id) const {
  std::size_t n = 0;
  for (const auto& item : center_->outbound(kCenterBox)) n += item.value("id", "") == draft_id;
  return n;
}

// Counts POST requests, whereas `center_copies` counts items the center holds. The two can differ:
// a POST answered with 500 leaves no item.
std::size_t SendRig::center_posts(const std::string& draft_id) const {
  std::size_t n = 0;
  for (const auto& r : center_->requests("POST", kOutboundPath)) {
    const Value body = r.json_body();
    n += body.is_object() && body.value("request_id", "") == draft_id;
  }
  return n;
}

}  // namespace kiv::testing
