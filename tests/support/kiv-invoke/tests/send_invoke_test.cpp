// The guarded send of AI drafts through kiv-invoke, with a signed-in vendor
// session (the account fake), an account synced from Dovecot that sends
// through aiosmtpd, mail-center mailboxes on the mail-center fake, and
// drafts the chat's store wrote into the private AI store's file or real
// chat turns made (the provider fake calling draft_reply): what each server
// receives (each draft once), what the journal holds when a byte first
// reaches a server, the answers of repeats, edits, discards and unconfirmed
// results, and which unconfirmed sends the autonomy settings let go.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <set>

#include "base/json.h"
#include "base/text.h"
#include "mail-ai/chat/drafts/draft_records.h"
#include "mail-ai/chat/drafts/pending_store.h"
#include "mail-ai/chat/tools/reply_draft.h"
#include "mail-ai/send/journal/private_db.h"
#include "mail-core/account_config.h"
#include "tests/support/eventually.h"
#include "tests/support/kiv-invoke/tests/center_invoke_fixture.h"
#include "tests/support/kiv-invoke/tests/chat_turns.h"
#include "tests/support/kiv-invoke/tests/send_request.h"
#include "tests/support/servers/child_process.h"
#include "tests/support/servers/mail_servers.h"

namespace kiv::testing {
namespace {

using json::Value;

// Sends AI drafts through a running session and checks the answer, the journal and what the
// servers received. A test starts a session, lets prepare() add the account and open the draft
// store, saves a draft, has it confirmed for a token and sends it with that token; the autonomy
// test sends without asking for one. The test process and the program work on the same private
// database file, so drafts saved here can be sent there and the facts written there can be read
// here.
constexpr const char* kUser = "alice@example.test";
// There is no Reply-To, so a reply goes to the From address, and its subject becomes "Re: Budget".
// Both values are expected again in the tests below.
constexpr const char* kAnswered =
    "From: Olga Petrova <olga@example.test>\r\nTo: alice@example.test\r\n"
    "Subject: Budget\r\nMessage-ID: <budget-1@example.test>\r\n"
    "Date: Tue, 01 Dec 2026 10:00:00 +0000\r\n\r\nCan we meet Friday?\r\n";

// The answered message, as the chat's source hands it to the reply tool.
class AnsweredSource final : public ai::AiMessageSource {
 public:
  // The same id that prepare() gives the account.
  std::expected<std::string, std::string> resolve_account() const override { return "a"; }
  bool supports_drafts() const override { return true; }
  std::expected<std::vector<ai::ThreadEntry>, std::string> load_thread(
      const ai::ThreadQuery&) const override {
    // An empty thread, so the reply is composed from the one message alone.
    return std::vector<ai::ThreadEntry>{};
  }
  std::expected<std::optional<std::string>, std::string> load_message(
      std::string_view) const override {
    // The id is ignored: whatever message is asked for, the tool gets this one.
    return std::optional<std::string>(kAnswered);
  }
};

// The answer when a request no longer matches what its token was issued for, as after an edit of
// the body.
const Value kScope = refusal("AI_SEND_SCOPE", "发送账号、草稿或批准版本已失效");
// A draft that is gone is an ok answer with the kind "blocked", not an error, so checking "ok"
// alone does not show that something was sent.
const Value kDraftGone =
    Value{{"ok", true}, {"data", {{"kind", "blocked"}, {"reason", "draftNotFound"}}}};

// Dovecot and the CA are shared by a suite, while the SMTP server, the pause directory and the
// draft store belong to one test. The counts of received messages therefore start at zero in every
// test.
class SendInvoke : public CenterInvokeFixture {
 protected:
  // The derived fixtures inherit this, and googletest runs it once for each of their suites as
  // well.
  static void SetUpTestSuite() {
    MailServersOptions options;
    options.ca_prefix = "kiv-send-ca";
    start_mail_servers({{kUser, "alice-secret"}}, options);
  }
  static void TearDownTestSuite() { stop_servers(); }

  void SetUp() override {
    CenterInvokeFixture::SetUp();
    // A fatal assertion in the base SetUp leaves only that function, so without this check the
    // rest would run on a half-built fixture.
    if (HasFatalFailure()) return;
    add_vendor_user();
    auto pauses = TempDir::create("kiv-send-pauses");
    ASSERT_TRUE(pauses) << pauses.error();
    pauses_.emplace(std::move(*pauses));
    // What the journal holds when a client first connects.
    SmtpOptions probing;
    probing.users = {{kUser, "alice-secret"}};
    // The CA of the suite's servers is used again, so one CA covers both TLS ports the account
    // talks to.
    probing.ca = mail_servers().ca;
    // A separate sqlite3 process reads the file, so it sees what was committed when the client
    // connected, not what the program still holds in an open transaction. It prints one line per
    // fact: reference, state and effect id.
    probing.connect_probe = {"/usr/bin/sqlite3", "-readonly", private_db().string(),
                             "SELECT reference || ' ' || json_extract(record,'$.state') || ' ' || "
                             "json_extract(record,'$.effect_id') FROM ai_execution_facts"};
    auto smtp = SmtpServer::start(probing);
    ASSERT_TRUE(smtp) << smtp.error();
    smtp_.emplace(std::move(*smtp));
  }

  // The pause directory is always passed, but the point to stop at only when a test names one; the
  // other tests run without KIV_TEST_PAUSE_AT.
  std::unique_ptr<InvokeSession> start_sending(std::string pause_at = "") {
    std::vector<std::string> env = {"KIV_TEST_PAUSE_DIR=" + pauses_->path().string()};
    if (!pause_at.empty()) env.push_back("KIV_TEST_PAUSE_AT=" + pause_at);
    return start(env);
  }

  // The account "a" synced from Dovecot and sending through the probing
  // server, the vendor session signed in, the principal known and the
  // chat's draft store open on the private AI store's file.
  void prepare(InvokeSession& s) {
    // The message must be in the mailbox before sync_account below, which is the one sync the
    // account gets here. In the autonomy test this append comes after the other messages, which
    // gives it the highest uid.
    ASSERT_TRUE(dovecot().append(kUser, "INBOX", {{kAnswered, {}, ""}}));
    mail::AccountConfig a;
    a.id = "a";
    a.displayName = "Alice";
    a.email = kUser;
    a.imapHost = "127.0.0.1";
    a.imapPort = dovecot().tls_port();
    a.smtpHost = "127.0.0.1";
    // The account reads from the suite's Dovecot but sends through this test's own probing server.
    a.smtpPort = smtp_->tls_port();
    const Value added = s.resolve(
        "account_add", {{"cfg", mail::account_config_to_json(a)}, {"password", "alice-secret"}});
    ASSERT_EQ(added["ok"], true) << added.dump();
    ASSERT_EQ(s.resolve("sync_account", {{"accountId", "a"}})["ok"], true);
    (void)s.events();
    // Signing in comes before the probe, because the probe must report the signed-in principal,
    // and reply_draft() saves its drafts under that same name.
    ASSERT_TRUE(sign_in(s));
    const Value opened = s.probe("open");
    ASSERT_EQ(opened["principal"], "ann@example.test") << opened.dump();
    // The connection is opened and installed once; a second prepare() in the same test would keep
    // the existing store.
    if (!drafts_) {
      auto connection = ai::open_private_database(private_db());
      ASSERT_TRUE(connection) << connection.error();
      // The connection goes into the shared storage before the draft store is built on it. It is a
      // second connection to the file the program uses, which is how a draft saved here reaches
      // the program.
      ASSERT_TRUE(storage_->install(std::move(*connection)));
      drafts_.emplace(storage_);
    }
  }

  // A reply to the answered message as the draft_reply tool composes it,
  // saved by the chat's store.
  ai::DraftView reply_draft(std::string account = "a") {
    // The source ignores the id it is asked for, so "a:INBOX:1" below does not have to name a
    // synced message.
    AnsweredSource source;
    auto fields = ai::compose_reply_draft(source, {"a:INBOX:1", "Friday works.", std::nullopt});
    // error() may be read only when there is no value, hence the conditional. The checks here are
    // EXPECT and not ASSERT because an ASSERT cannot return from a function that has a result.
    EXPECT_TRUE(fields) << (fields ? "" : fields.error().message);
    if (!fields) return {};
    // The draft is locked to the recipient it was composed for. Every call saves a new draft with
    // its own id, and that id is what the references and Message-IDs in the tests are built from.
    auto saved = drafts_->save_owned_draft("ann@example.test", {.inReplyTo = fields->inReplyTo,
                                                                .to = fields->to,
                                                                .subject = fields->subject,
                                                                .body = fields->body,
                                                                .quoted = fields->quoted,
                                                                .accountId = std::move(account),
                                                                .createdAt = 1767225600,
                                                                .locked_to = fields->to});
    EXPECT_TRUE(saved) << (saved ? "" : saved.error().message);
    return saved ? *saved : ai::DraftView{};
  }

  // The request with a fresh token.
  static Value confirmed(InvokeSession& s, const ai::DraftView& view) {
    // The token is asked for with the complete request and added to it afterwards. Changing the
    // request later makes the token useless, and calling this twice for one draft gives two
    // requests with separate tokens.
    Value req = send_request(view);
    const Value token = s.resolve("ai_confirm_draft", {{"req", req}});
    EXPECT_EQ(token["ok"], true) << token.dump();
    req["confirmationToken"] = token["data"];
    return req;
  }
  static Value send(InvokeSession& s, const Value& req) {
    // Waits for the answer. Tests that have to act while a send is under way call the session's
    // own send() and collect the answer later.
    return s.resolve("ai_send_draft", {{"req", req}});
  }

  // "reference state effect_id" of every fact, as another process reads the file.
  std::string facts() const { return fact_lines(private_db()); }
  std::vector<ReceivedMessage> received() const {
    auto got = smtp_->received();
    EXPECT_TRUE(got) << got.error();
    return got ? *got : std::vector<ReceivedMessage>{};
  }
  // Counts messages by their Message-ID. The opening bracket keeps the delivery id header, which
  // has none, from matching, and the "@" keeps an id from matching a longer one that begins with
  // it.
  std::size_t copies_of(const std::string& draft_id) const {
    const auto all = received();
    return static_cast<std::size_t>(std::ranges::count_if(all, [&](const ReceivedMessage& m) {
      return m.data.find("<smtp-" + draft_id + "@") != std::string::npos;
    }));
  }
  // The ids come in the order the program lists them; a test that does not care about it has to
  // sort.
  std::vector<std::string> listed_ids(InvokeSession& s) {
    std::vector<std::string> ids;
    const Value listed = s.resolve("ai_pending_drafts", Value::object());
    for (const auto& d : listed["data"]) ids.push_back(d["id"].get<std::string>());
    return ids;
  }
  // The program and the test signal each other through files. For the draft D held at
  // after-decision the program creates "after-decision.smtp-D.reached" and waits for the same name
  // ending in ".release".
  bool reached(const std::string& point, const std::string& reference) const {
    return std::filesystem::exists(pauses_->path() / (point + "." + reference + ".reached"));
  }
  void release(const std::string& point, const std::string& reference) const {
    // The temporary stream is closed at the end of the statement. The file's existence is the
    // signal and its content stays empty.
    std::ofstream(pauses_->path() / (point + "." + reference + ".release")) << "";
  }

  std::optional<SmtpServer> smtp_;
  std::optional<TempDir> pauses_;
  // Created empty and shared with the draft store; prepare() installs the connection.
  std::shared_ptr<ai::DraftStorage> storage_ = std::make_shared<ai::DraftStorage>();
  std::optional<ai::PendingDraftStore> drafts_;
};

TEST_F(SendInvoke, AConfirmedLocalSendGoesOnceToTheAnsweredSenderUnderItsOwnMessageId) {
  auto s = start_sending();
  prepare(*s);
  const ai::DraftView view = reply_draft();
  // Checked first, because the tests on recipients below mean nothing if the reply was composed
  // for someone else.
  ASSERT_EQ(view.to, "olga@example.test");
  const Value req = confirmed(*s, view);
  // The audit is "human" because the request carried a token; a send that the autonomy settings
  // let go says "auto".
  EXPECT_EQ(send(*s, req),
            (Value{{"ok", true}, {"data", {{"kind", "approved"}, {"audit", "human"}}}}))
      << s->err();

  const auto messages = received();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].rcpt_to, std::vector<std::string>{"olga@example.test"});
  const std::string id = "<smtp-" + view.id + "@kiv-mail.local>";
  // The sent archive's delivery id first, then the dispatch's Message-ID,
  // the message's only one.
  const std::string& data = messages[0].data;
  // Header names are matched without regard to case, and only in the part before the first empty
  // line, so text in the body cannot count as a header.
  const std::string head = text::ascii_lower(data.substr(0, data.find("\r\n\r\n")));
  EXPECT_TRUE(data.starts_with("X-KIV-Delivery-ID: smtp-" + view.id +
                               "@kiv-mail.local\r\nMessage-ID: " + id + "\r\n"))
      << data.substr(0, 900);
  // Looks for a second Message-ID from just behind the first. The leading line break ties the
  // match to the start of a line.
  EXPECT_EQ(head.find("\nmessage-id:", head.find("\nmessage-id:") + 1), std::string::npos)
      << data.substr(0, 900);
  EXPECT_NE(messages[0].data.find("Subject: Re: Budget"), std::string::npos);

  // At connect the journal already held the send, dispatched.
  auto probes = smtp_->probes();
  ASSERT_TRUE(probes) << probes.error();
  // One probe means one connection: the send was not tried a second time.
  ASSERT_EQ(probes->size(), 1u);
  // The fact was committed as dispatched, with its effect id, before the server got anything. A
  // crash from here on would leave a trace of the send, and the same row later turns to succeeded.
  EXPECT_EQ((*probes)[0], "smtp-" + view.id + " dispatched " + id + "\n");
  EXPECT_EQ(facts(), "smtp-" + view.id + " succeeded " + id + "\n");
  EXPECT_TRUE(listed_ids(*s).empty()) << "the sent draft is no longer pending";

  // Every repeat finds no draft to send and nothing more goes out.
  EXPECT_EQ(send(*s, req), kDraftGone);
  // A new token cannot be had for a sent draft either, so there is no way back to a second send.
  EXPECT_EQ(s->resolve("ai_confirm_draft", {{"req", send_request(view)}})["ok"], false);
  EXPECT_EQ(received().size(), 1u);
  EXPECT_EQ(s->finish(), 0) << s->err();
}

TEST_F(SendInvoke, TokensRepeatsAndConcurrentDraftsEachSendOnce) {
  auto s = start_sending();
  prepare(*s);
  // One token twice, then two tokens of one draft.
  const ai::DraftView one = reply_draft();
  const Value req = confirmed(*s, one);
  // Both tokens are issued before the first send, so the second one is unused when the draft is
  // already gone. It is the missing draft that stops it, not a spent token.
  const Value other_token = confirmed(*s, one);
  EXPECT_EQ(send(*s, req)["data"]["kind"], "approved");
  EXPECT_EQ(send(*s, req), kDraftGone);
  EXPECT_EQ(send(*s, other_token), kDraftGone);
  EXPECT_EQ(copies_of(one.id), 1u);

  // Two drafts sent at once, and each of them twice at once.
  const ai::DraftView a = reply_draft();
  const ai::DraftView b = reply_draft();
  const Value ra = confirmed(*s, a);
  const Value rb = confirmed(*s, b);
  std::vector<int> ids;
  // send() returns without waiting, so all four requests are on their way before the first answer
  // is read.
  for (const Value* r : {&ra, &rb, &ra, &rb})
    ids.push_back(s->send("ai_send_draft", {{"req", *r}}));
  // The answers come in no fixed order, and what the losing request of a pair hears depends on how
  // far the winner got. So only the two approvals are counted, not the other two answers.
  std::multiset<std::string> kinds;
  for (const Value& answer : s->answers_of(ids)) {
    const Value& env = answer["resolve"];
    kinds.insert(env["ok"].get<bool>() ? env["data"]["kind"].get<std::string>()
                                       : env["error"]["code"].get<std::string>());
  }
  EXPECT_EQ(kinds.count("approved"), 2u);
  EXPECT_EQ(copies_of(a.id), 1u);
  EXPECT_EQ(copies_of(b.id), 1u);
  // One from the first part and one for each of the two concurrent drafts.
  EXPECT_EQ(received().size(), 3u);
  EXPECT_EQ(s->finish(), 0) << s->err();
}

TEST_F(SendInvoke, AnEditAfterConfirmingAndADiscardMidDispatchSendNothing) {
  // Holds a send right after its decision, at the one moment when a discard could slip in before
  // the dispatch.
  auto s = start_sending("after-decision");
  prepare(*s);
  const ai::DraftView edited = reply_draft();
  Value req = confirmed(*s, edited);
  // The edited send is answered although nobody writes a release file for it, so the refusal comes
  // before the point where sends are held.
  req["body"] = req["body"].get<std::string>() + " And bring the numbers.";
  EXPECT_EQ(send(*s, req), kScope);

  // Discarded while the dispatch is held right after its decision.
  const ai::DraftView discarded = reply_draft();
  const Value held = confirmed(*s, discarded);
  // Sent without waiting, since the answer cannot come before the release below.
  const int id = s->send("ai_send_draft", {{"req", held}});
  const std::string reference = "smtp-" + discarded.id;
  ASSERT_TRUE(eventually([&] { return reached("after-decision", reference); }));
  // The discard has to be answered while the other command is still held, which shows that a held
  // send does not block the session.
  EXPECT_EQ(s->resolve("ai_draft_discard", {{"draftId", discarded.id}}),
            (Value{{"ok", true}, {"data", true}}));
  release("after-decision", reference);
  // The draft is looked up again after the pause. A dispatch relying on its earlier decision would
  // have sent the discarded draft.
  EXPECT_EQ(s->answer_of(id)["resolve"],
            refusal("AI_DRAFT_MISSING", "草稿不存在、已丢弃或不属于当前账号"));
  // Neither the edited nor the discarded draft got as far as a fact, so nothing is left that would
  // look like an open send.
  EXPECT_EQ(facts(), "") << "nothing journalled";
  EXPECT_TRUE(received().empty());
  EXPECT_EQ(s->finish(), 0) << s->err();
}

TEST_F(SendInvoke, AnSmtpRefusalIsBookedFailedAndADropAfterTheDotUnknown) {
  auto s = start_sending();
  prepare(*s);
  const ai::DraftView refused = reply_draft();
  // A permanent refusal at MAIL comes before any content is sent, so it is certain that nothing
  // was delivered.
  ASSERT_TRUE(smtp_->set_fault(SmtpFault{SmtpFault::Step::mail, SmtpFault::Action::permanent}));
  const Value answer = send(*s, confirmed(*s, refused));
  ASSERT_EQ(answer["ok"], false) << answer.dump();
  const std::string message = answer["error"]["message"].get<std::string>();
  // The error ends with the reference, which lets the user find the send in the journal.
  EXPECT_TRUE(message.ends_with("（smtp-" + refused.id + "）")) << message;
  EXPECT_NE(answer["error"]["code"], "AI_SEND_PENDING");

  const ai::DraftView dropped = reply_draft();
  // The connection is dropped after the final dot. The server may have taken the message by then,
  // so the program can call it neither sent nor failed.
  ASSERT_TRUE(smtp_->set_fault(SmtpFault{SmtpFault::Step::dot, SmtpFault::Action::drop}));
  EXPECT_EQ(send(*s, confirmed(*s, dropped)),
            refusal("AI_SEND_PENDING",
                    "发送结果未确认；请核对邮箱或回执，勿重发（smtp-" + dropped.id + "）"));
  const std::string id1 = "<smtp-" + refused.id + "@kiv-mail.local>";
  const std::string id2 = "<smtp-" + dropped.id + "@kiv-mail.local>";
  // The known failure and the unknown result are kept apart as "failed" and "pending_unknown", and
  // both keep their effect id.
  EXPECT_EQ(facts(), "smtp-" + refused.id + " failed " + id1 + "\nsmtp-" + dropped.id +
                         " pending_unknown " + id2 + "\n");
  // Neither is sent again.
  ASSERT_TRUE(smtp_->set_fault(std::nullopt));
  // The server would accept mail again by now; it is the journalled fact that refuses a new token
  // for the dropped draft.
  EXPECT_EQ(s->resolve("ai_confirm_draft", {{"req", send_request(dropped)}})["error"]["code"],
            "AI_SEND_ALREADY_DISPATCHED");
  EXPECT_EQ(copies_of(refused.id), 0u);
  EXPECT_EQ(s->finish(), 0) << s->err();
}

// Drafts made by real chat turns (the provider fake calls draft_reply) and
// sent unconfirmed: the autonomy settings alone decide.
class AutonomySendInvoke : public SendInvoke {
 protected:
  void SetUp() override {
    SendInvoke::SetUp();
    // The provider asks script_ on every request, so a test can set its script long after the
    // server has started.
    provider_.emplace(
        [this](const RecordedRequest&, std::size_t index) { return script_.answer(index); });
  }

  // The mailbox "a" with the answered message and `others` before it, the
  // assistant on the provider fake; one turn drafts a reply to each
  // message of `answered` (uids); the drafts as the chat announced them,
  // keyed by the uid they answer.
  std::map<int, ai::DraftView> draft_by_turn(InvokeSession& s,
                                             const std::vector<std::string>& others,
                                             const std::vector<int>& answered) {
    // These go in before prepare() appends the answered message, so they get the uids from 1 on
    // and that one the next: with three others it is uid 4.
    for (const std::string& raw : others) {
      EXPECT_TRUE(dovecot().append(kUser, "INBOX", {{raw, {}, ""}}));
    }
    prepare(s);
    set_chat_assistant(s, provider_->origin());
    // The first request of the turn gets the tool calls and every later one the closing text,
    // which ends the turn. The list of uids is copied because the script outlives this call's
    // arguments.
    script_.set([answered](std::size_t index) {
      if (index > 0) return chat_text("The drafts wait for you.");
      std::vector<ChatCall> calls;
      for (int uid : answered) {
        calls.push_back({"draft_reply", Value{{"messageId", "a:a:INBOX:" + std::to_string(uid)},
                                              {"body", "Friday works."}}});
      }
      return chat_calls(index, calls);
    });
    const Value turn =
        s.resolve("ai_chat", chat_request("op-drafts", "drafts", "Answer them", "a"));
    EXPECT_EQ(turn, (Value{{"ok", true}, {"data", true}})) << s.err();
    std::map<int, ai::DraftView> drafts;
    for (const Value& e : chat_events(s)) {
      if (e["event"]["kind"] != "draftCreated") continue;
      const Value& draft = e["event"]["draft"];
      auto view = ai::deserialize_draft_view(draft.dump());
      EXPECT_TRUE(view) << draft.dump();
      const std::string in_reply_to = draft["inReplyTo"].get<std::string>();
      // The uid is the part behind the last colon, so "a:a:INBOX:3" gives the key 3.
      if (view) drafts[std::stoi(in_reply_to.substr(in_reply_to.rfind(':') + 1))] = *view;
    }
    // Catches a tool call that made no draft as well as two drafts that answer the same message,
    // since the second would replace the first in the map.
    EXPECT_EQ(drafts.size(), answered.size());
    return drafts;
  }

  // The level and the whitelist are saved together, so a caller passes the whitelist again
  // whenever it changes the level.
  static void set_level(InvokeSession& s, const std::string& level, const Value& whitelist) {
    const Value set =
        s.resolve("ai_autonomy_set", {{"cfg", Value{{"level", level}, {"whitelist", whitelist}}}});
    ASSERT_EQ(set["ok"], true) << set.dump();
  }

  // "reference state effect_id" of each send's fact (the turns' model
  // facts left out).
  std::string send_facts() const {
    // The chat turn books facts of its own, which would break the comparison with an empty
    // journal.
    return fact_lines(private_db(), "json_extract(record,'$.kind') IN ('smtp','center')");
  }

  ChatScript script_;
  // Declared after script_ and therefore destroyed before it, so the server cannot call into a
  // script that is already gone.
  std::optional<ProviderFake> provider_;
};

// An empty sender leaves out the whole From line, which gives a reply draft without a recipient.
std::string answered_mail(const std::string& from, const std::string& subject) {
  return (from.empty() ? std::string() : "From: " + from + "\r\n") + "To: " + kUser +
         "\r\nSubject: " + subject +
         "\r\nDate: Tue, 01 Dec 2026 10:00:00 +0000\r\n\r\nCan we meet Friday?\r\n";
}

TEST_F(AutonomySendInvoke, OnlyAnUnchangedDraftToAWhitelistedRecipientGoesUnconfirmed) {
  auto s = start_sending();
  // uid 1: a domain-listed sender in other case, 2: one at a subdomain of
  // it, 3: a message without a sender (its draft is locked to nobody),
  // 4: the answered message of Olga, whose address is listed.
  constexpr int carol = 1, sub = 2, nobody = 3, olga = 4;
  auto drafts = draft_by_turn(
      *s,
      {answered_mail("Carol <Carol@Partner.TEST>", "Lunch"),
       answered_mail("Dave <dave@sales.partner.test>", "Stock"), answered_mail("", "Anonymous")},
      {carol, sub, nobody, olga});
  // Must hold before drafts[...] is used, because the map's operator[] would quietly add an empty
  // draft for a missing uid.
  ASSERT_EQ(drafts.size(), 4u);
  ASSERT_EQ(drafts[olga].to, "olga@example.test");
  ASSERT_EQ(drafts[carol].to, "Carol@Partner.TEST");
  ASSERT_EQ(drafts[nobody].to, "");
  // Both entries are written unlike the addresses they have to match: the first with blanks and
  // capitals, the second with a leading "@" and another case than Carol's address.
  const Value whitelist =
      Value::array({Value{{"value", "  Olga@Example.TEST "}, {"domainRule", false}},
                    Value{{"value", "@Partner.test"}, {"domainRule", true}}});

  // One attempt: the level to set, the uid whose draft is sent, a last change to the request and
  // the reason expected in the answer.
  struct Row {
    const char* name;
    const char* level;  // empty: never set
    int draft;
    std::function<void(Value&)> edit;
    const char* reason;  // empty: approved "auto"
  };
  const auto keep = [](Value&) {};
  const auto to = [](std::string text) { return [text](Value& r) { r["to"] = text; }; };
  // The order matters. All refusals come first, because their checks expect no mail and no facts
  // at all, and the two approvals last, because a sent draft cannot be used again. Rows of one
  // level stand together, so it is set once. In the "two listed recipients" rows every address is
  // on the whitelist and the send still waits, and one added space is enough to count as an edit.
  const std::vector<Row> rows = {
      {"no level", "", olga, [](Value& r) { r.erase("clientClaim"); }, "autonomyFullConfirm"},
      {"confirmAll", "confirmAll", olga, keep, "autonomyFullConfirm"},
      {"a whitelistAuto claim under confirmAll", "confirmAll", olga,
       [](Value& r) { r["clientClaim"] = "whitelistAuto"; }, "autonomyFullConfirm"},
      {"confirmSend", "confirmSend", olga, keep, "autonomySendConfirm"},
      {"a subdomain of a listed domain", "whitelistAuto", sub, keep, "notWhitelisted"},
      {"an edited body", "whitelistAuto", olga,
       [](Value& r) { r["body"] = r["body"].get<std::string>() + " "; }, "autonomySendConfirm"},
      {"another listed recipient", "whitelistAuto", olga, to("carol@partner.test"),
       "recipientChanged"},
      {"two listed recipients", "whitelistAuto", olga, to("olga@example.test, carol@partner.test"),
       "recipientChanged"},
      {"two listed recipients, no lock", "whitelistAuto", nobody,
       to("olga@example.test, carol@partner.test"), "notWhitelisted"},
      {"a display-name form, no lock", "whitelistAuto", nobody,
       to("Olga Petrova <olga@example.test>"), "notWhitelisted"},
      {"a listed recipient, no lock", "whitelistAuto", nobody, to("olga@example.test"),
       "autonomySendConfirm"},
      {"a listed address in other case", "whitelistAuto", olga, keep, ""},
      {"a listed domain in other case", "whitelistAuto", carol, keep, ""},
  };
  std::string level;
  for (const Row& row : rows) {
    // The first row's level equals the empty start value, so ai_autonomy_set is not called and the
    // program's default is what gets tested.
    if (row.level != level) {
      level = row.level;
      set_level(*s, level, whitelist);
    }
    const ai::DraftView& view = drafts[row.draft];
    Value req = send_request(view);
    // No token is asked for in this loop, so the settings alone decide whether the draft goes.
    req["humanApproved"] = false;
    // By default the client claims the level that is really set. The row's edit runs afterwards
    // and may replace that claim, as the whitelistAuto claim under confirmAll does.
    if (!level.empty()) req["clientClaim"] = level;
    row.edit(req);
    const Value answer = send(*s, req);
    if (*row.reason) {
      // The draft in the answer is the stored one, not the request: after the edited body it still
      // shows the original text.
      EXPECT_EQ(answer, (Value{{"ok", true},
                               {"data",
                                {{"kind", "requireHuman"},
                                 {"reason", row.reason},
                                 {"draft", ai::draft_view_value(view)}}}}))
          << row.name;
      // A send that waits for a person leaves neither mail nor a fact behind, so confirming it
      // later starts from nothing.
      EXPECT_TRUE(received().empty()) << row.name;
      EXPECT_EQ(send_facts(), "") << row.name;
    } else {
      EXPECT_EQ(answer, (Value{{"ok", true}, {"data", {{"kind", "approved"}, {"audit", "auto"}}}}))
          << row.name << " " << s->err();
      EXPECT_EQ(copies_of(view.id), 1u) << row.name;
    }
  }

  // Each unconfirmed send went once, to the draft's recipient, and is
  // booked; its draft no longer waits, the others do.
  const auto messages = received();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].rcpt_to, std::vector<std::string>{"olga@example.test"});
  // The envelope keeps the address as the sender wrote it; ignoring case applies to the whitelist
  // match alone.
  EXPECT_EQ(messages[1].rcpt_to, std::vector<std::string>{"Carol@Partner.TEST"});
  const auto booked = [](const ai::DraftView& v) {
    return "smtp-" + v.id + " succeeded <smtp-" + v.id + "@kiv-mail.local>\n";
  };
  EXPECT_EQ(send_facts(), booked(drafts[olga]) + booked(drafts[carol]));
  // Both lists are sorted, since the order of the pending drafts is not what is checked here.
  std::vector<std::string> waiting = listed_ids(*s);
  std::ranges::sort(waiting);
  std::vector<std::string> expected{drafts[sub].id, drafts[nobody].id};
  std::ranges::sort(expected);
  EXPECT_EQ(waiting, expected);

  // Sending a sent one again finds no draft; nothing more goes out.
  for (int sent : {olga, carol}) {
    // The same unconfirmed request that was let go before. The level is still whitelistAuto, so
    // nothing but the missing draft holds it back.
    Value again = send_request(drafts[sent]);
    again["humanApproved"] = false;
    again["clientClaim"] = "whitelistAuto";
    EXPECT_EQ(send(*s, again), kDraftGone);
    EXPECT_EQ(copies_of(drafts[sent].id), 1u);
  }
  EXPECT_EQ(received().size(), 2u);
  EXPECT_EQ(s->finish(), 0) << s->err();
}

class CenterSendInvoke : public SendInvoke {
 protected:
  // The mail-center mailbox a@center.test, connected; its account id.
  std::string connect_center(InvokeSession& s) {
    // Start, confirm, poll and add have to run in this order: the flow id comes from the start,
    // and the connection id from a poll made after the fake confirmed the flow.
    const Value started = s.resolve("center_auth_start", Value{{"origin", fake_->origin()}});
    EXPECT_EQ(started["ok"], true) << started.dump();
    EXPECT_TRUE(fake_->confirm(started["data"]["flow"], "sub-1"));
    const Value done = s.resolve("center_auth_poll", Value{{"flow", started["data"]["flow"]}});
    const Value added =
        s.resolve("center_accounts_add", Value{{"connectionId", done["data"]["connection"]["id"]},
                                               {"addresses", Value::array({"a@center.test"})}});
    EXPECT_EQ(added["ok"], true) << added.dump();
    // An account id with this prefix routes the draft to the mail center instead of SMTP, and its
    // reference then begins with "center-" and not "smtp-".
    return "center:" + added["data"][0]["id"].get<std::string>();
  }
};

TEST_F(CenterSendInvoke, ACenterSendPostsTheThirteenMembersOnceAndQueues) {
  auto s = start_sending();
  prepare(*s);
  const std::string account = connect_center(*s);
  // The hook below runs while the fake handles a request and the test thread reads the list later,
  // so both take the lock.
  std::mutex seen_mutex;
  std::vector<std::string> seen;
  // Reads the journal at the moment the post arrives, which is for this route what the connect
  // probe is for SMTP. The hook holds references to locals of this test and is therefore removed
  // right after the send.
  fake_->on_request([&](const CenterRecordedRequest& r) {
    if (r.method != "POST" || r.path.find("/outbound") == std::string::npos) return;
    std::lock_guard lock(seen_mutex);
    seen.push_back(facts());
  });
  const ai::DraftView view = reply_draft(account);
  const Value answer = send(*s, confirmed(*s, view));
  const std::string reference = "center-" + view.id;
  // The mail center has accepted the message but not yet delivered it, so the answer is "queued"
  // with a reference instead of "approved".
  EXPECT_EQ(answer,
            (Value{{"ok", true}, {"data", {{"kind", "queued"}, {"reference", reference}}}}));
  fake_->on_request(nullptr);

  const auto posts = fake_->requests("POST", "/api/v1/mail/desktop/outbound");
  ASSERT_EQ(posts.size(), 1u);
  const Value body = posts[0].json_body();
  // Compared as a whole, so an extra or missing member fails. The draft's id serves as both id and
  // request_id, which makes a repeated post recognisable as the same one.
  EXPECT_EQ(body, (Value{{"attachments", Value::array()},
                         {"cc", Value::array()},
                         {"id", view.id},
                         {"include_attachments", false},
                         {"include_original", false},
                         {"mailbox", "a@center.test"},
                         {"mode", "new"},
                         {"request_id", view.id},
                         {"revision", "new"},
                         {"send", true},
                         {"subject", view.subject},
                         {"text", view.body},
                         {"to", Value::array({"olga@example.test"})}}));
  const std::string id = "<" + reference + "@kiv-mail.local>";
  std::lock_guard lock(seen_mutex);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], reference + " dispatched " + id + "\n");
  // The fact moves from dispatched to queued under the same effect id.
  EXPECT_EQ(facts(), reference + " queued " + id + "\n");
  EXPECT_EQ(s->finish(), 0) << s->err();
}

TEST_F(CenterSendInvoke, AnAnswerThatDoesNotConfirmTheQueueIsPending) {
  auto s = start_sending();
  prepare(*s);
  const std::string account = connect_center(*s);
  // Both answers are valid JSON with status 200. The first echoes the right id but says it was not
  // queued, the second says queued for another id; neither confirms this draft.
  const struct {
    const char* name;
    std::string body;
  } cases[] = {
      {"queued false", R"({"data":{"id":"%ID%","revision":"%ID%","queued":false}})"},
      {"another id", R"({"data":{"id":"other","revision":"%ID%","queued":true}})"},
  };
  for (const auto& c : cases) {
    const ai::DraftView view = reply_draft(account);
    std::string body = c.body;
    // The draft's id is known only now, so it is filled in here. The loop replaces until no mark
    // is left, since the first body holds two of them.
    for (std::size_t at; (at = body.find("%ID%")) != std::string::npos;)
      body.replace(at, 4, view.id);
    fake_->fail("POST", "/api/v1/mail/desktop/outbound", CenterFault::scripted(200, body));
    const std::string reference = "center-" + view.id;
    EXPECT_EQ(send(*s, confirmed(*s, view)),
              refusal("AI_SEND_PENDING", "发送结果未确认，请查询回执，勿重发（" + reference + "）"))
        << c.name;
    // Searches instead of comparing everything, because in the second round the journal also holds
    // the fact of the first.
    EXPECT_NE(facts().find(reference + " pending_unknown"), std::string::npos) << c.name;
  }
  // One post per case: an unconfirmed answer does not lead to another try.
  EXPECT_EQ(fake_->requests("POST", "/api/v1/mail/desktop/outbound").size(), 2u);
  EXPECT_EQ(s->finish(), 0) << s->err();
}

}  // namespace
}  // namespace kiv::testing
