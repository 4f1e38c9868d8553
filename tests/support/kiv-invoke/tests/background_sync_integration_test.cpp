// Background synchronisation through `kiv-invoke --background` against
// Dovecot (IDLE checked every second) with a private session bus whose
// stand-in notification server records what the program shows: new mail
// synced without a command and announced once, restarts, strictness, the
// supervisor following the account table, back-off on a stopped server,
// and a prompt end; and a scripted server that reports a change on every
// wait.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <iterator>
#include <sstream>
#include <thread>

#include "mail-core/account_config.h"
#include "mail-core/store/mail_store.h"
#include "tests/support/eventually.h"
#include "tests/support/kiv-invoke/tests/invoke_fixture.h"
#include "tests/support/servers/dovecot_server.h"
#include "tests/support/servers/http_proxy.h"
#include "tests/support/servers/notification_bus.h"
#include "tests/support/servers/scripted_server.h"
#include "tests/support/servers/temp_dir.h"
#include "tests/support/servers/test_ca.h"

namespace {

using namespace std::chrono_literals;
using kiv::json::Value;
using kiv::testing::InvokeSession;
using Clock = std::chrono::steady_clock;

// A run to its end, a notification, the connections of a run: the bound of
// a positive wait, sized for a sanitizer build on a loaded machine (a start
// of kiv-invoke alone took 10 s there). Bounds that are the point of a
// check (the cap, a prompt end, nothing within a while) stay as they are.
constexpr auto kRun = 60s;

// Mailbox changes are seen within a second, and keep-alives come every
// second: a wait they ended would show as a run a second.
constexpr const char* kFastIdleConfig =
    "mailbox_idle_check_interval = 1 secs\nimap_idle_notify_interval = 1 secs\n";

std::string idle_test_message(std::string_view from, std::string_view subject,
                              std::string_view id) {
  return "From: " + std::string(from) +
         "\r\nTo: alice@example.test\r\nSubject: " + std::string(subject) + "\r\nMessage-ID: <" +
         std::string(id) +
         "@example.test>\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
         "Hello there.\r\n";
}

bool is_run_state(const Value& e, std::string_view account, std::string_view state) {
  return e["event"] == "sync://state" && e["payload"]["accountId"] == account &&
         e["payload"]["state"] == state;
}

class BackgroundSyncIntegration : public kiv::testing::InvokeFixture {
 protected:
  static void SetUpTestSuite() {
    kiv::testing::DovecotOptions options;
    options.extra_config = kFastIdleConfig;
    start_dovecot(options);
    auto bus = kiv::testing::NotificationBus::start();
    ASSERT_TRUE(bus) << bus.error();
    bus_ = new kiv::testing::NotificationBus(std::move(*bus));
  }
  static void TearDownTestSuite() {
    delete bus_;
    stop_servers();
  }

  // `options` go to kiv-invoke after --background.
  std::unique_ptr<InvokeSession> start(const kiv::testing::DovecotServer& server,
                                       std::vector<std::string> options = {}) {
    options.insert(options.begin(), "--background");
    return InvokeFixture::start({"SSL_CERT_FILE=" + server.ca_file().string(),
                                 "DBUS_SESSION_BUS_ADDRESS=" + bus_->address()},
                                options);
  }

  static Value account(const kiv::testing::DovecotServer& server, std::string id,
                       std::string user) {
    kiv::mail::AccountConfig a;
    a.id = std::move(id);
    a.displayName = "Test";
    a.email = std::move(user);
    a.imapHost = "127.0.0.1";
    a.imapPort = server.tls_port();
    a.smtpHost = "127.0.0.1";
    a.smtpPort = 1;
    return kiv::mail::account_config_to_json(a);
  }

  // `doveadm save`: a local delivery, as a mail server's LDA makes it.
  static void deliver(const std::string& user, const std::string& bytes) {
    auto saved = dovecot().save(user, "INBOX", {bytes});
    ASSERT_TRUE(saved) << saved.error();
  }

  // Waits until each account has shown its states, in order; the runs of
  // several accounts interleave.
  struct RunStates {
    std::string account;
    std::vector<std::string> states;
  };
  static bool runs_show(InvokeSession& s, std::vector<RunStates> wanted,
                        std::chrono::milliseconds limit) {
    std::vector<std::size_t> seen(wanted.size(), 0);
    return s.wait_for_event(
        [&](const Value& e) {
          bool all = true;
          for (std::size_t i = 0; i < wanted.size(); ++i) {
            auto& w = wanted[i];
            if (seen[i] < w.states.size() && is_run_state(e, w.account, w.states[seen[i]]))
              ++seen[i];
            all = all && seen[i] == w.states.size();
          }
          return all;
        },
        limit);
  }

  // Waits until the account's run ends in the given state.
  static bool run_ends(InvokeSession& s, std::string_view account, std::string_view state,
                       std::chrono::milliseconds limit) {
    return s.wait_for_event([&](const Value& e) { return is_run_state(e, account, state); }, limit);
  }

  // One line per connection of the user, as Dovecot's anvil counts them.
  static int imap_connections(const std::string& user) {
    auto who = dovecot().doveadm({"who", "-1", user});
    if (!who) return -1;
    int lines = 0;
    std::size_t at = 0;
    while ((at = who->find(user, at)) != std::string::npos) {
      ++lines;
      at += user.size();
    }
    return lines;
  }

  static bool connections_reach(const std::string& user, int count,
                                std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    while (imap_connections(user) < count) {
      if (Clock::now() >= until) return false;
      std::this_thread::sleep_for(100ms);
    }
    return true;
  }

  static kiv::testing::NotificationBus* bus_;
};

kiv::testing::NotificationBus* BackgroundSyncIntegration::bus_ = nullptr;

// Each suite is a CTest test of its own, so they run side by side; each
// starts its own servers.
class BackgroundSyncSupervisorIntegration : public BackgroundSyncIntegration {};
class BackgroundSyncBackoffIntegration : public BackgroundSyncIntegration {};

std::size_t count_new_mail_events(const std::vector<Value>& events, std::string_view id) {
  std::size_t n = 0;
  for (const auto& e : events) n += e["event"] == "mail://new" && e["payload"] == id;
  return n;
}

TEST_F(BackgroundSyncIntegration, NewMailIsSyncedWithoutACommandAndAnnouncedOnce) {
  const std::string user = "alice@example.test";
  ASSERT_TRUE(dovecot().append(user, "INBOX",
                               {{idle_test_message("old@example.test", "Old?", "old"), {}, ""}}));
  const std::size_t shown_before = bus_->notifications().size();
  auto s = start(dovecot());
  ASSERT_EQ(s->resolve("account_add", {{"cfg", account(dovecot(), "a", user)},
                                       {"password", "alice-secret"}})["ok"],
            true);
  // The supervisor starts the account's task within a pass or two; its first
  // run announces nothing, and the task then waits on the inbox.
  ASSERT_TRUE(run_ends(*s, "a", "idle", kRun)) << s->err();
  ASSERT_TRUE(connections_reach(user, 2, kRun)) << imap_connections(user);

  // Keep-alives arrive every second and do not end the wait: no run follows.
  (void)s->events();
  EXPECT_FALSE(s->wait_for_event([](const Value& e) { return e["event"] == "sync://state"; }, 4s));

  const auto delivered = Clock::now();
  deliver(user,
          idle_test_message("Sender <sender@example.test>", "Can you check <b>A&B</b>?", "new1"));
  ASSERT_TRUE(run_ends(*s, "a", "idle", kRun));
  auto shown = bus_->wait_for(shown_before + 1, kRun);
  EXPECT_LT(Clock::now() - delivered, 30s) << "long before the wait's 60 s cap";
  ASSERT_EQ(shown.size(), shown_before + 1);
  EXPECT_EQ(shown.back().summary, "sender@example.test");
  EXPECT_EQ(shown.back().body, "Can you check &lt;b&gt;A&amp;B&lt;/b&gt;?");
  // One "mail://new" for the folder's new mail, one for the announcement:
  // both are waited for, then a while longer for a third that must not come.
  std::vector<Value> seen = s->events();
  for (const auto until = Clock::now() + 20s;
       count_new_mail_events(seen, "a:a:INBOX:2") < 2 && Clock::now() < until;) {
    (void)s->wait_for_event([](const Value& e) { return e["event"] == "mail://new"; }, 1s);
    std::ranges::move(s->events(), std::back_inserter(seen));
  }
  (void)s->wait_for_event([](const Value&) { return false; }, 500ms);
  std::ranges::move(s->events(), std::back_inserter(seen));
  EXPECT_EQ(count_new_mail_events(seen, "a:a:INBOX:2"), 2u);

  // An APPEND from another client wakes the wait the same way.
  ASSERT_TRUE(dovecot().append(
      user, "INBOX",
      {{idle_test_message("friend@example.test", "Are you there?", "new2"), {}, ""}}));
  shown = bus_->wait_for(shown_before + 2, kRun);
  ASSERT_EQ(shown.size(), shown_before + 2);
  EXPECT_EQ(shown.back().summary, "friend@example.test");

  // Under smart, a plain greeting from a stranger is not announced; under
  // "all" it is.
  // A run that ends is not yet the one that synced the message: changes in
  // a row are spaced by growing pauses. Its "mail://new" is.
  deliver(user, idle_test_message("stranger@example.test", "hello", "plain1"));
  ASSERT_TRUE(s->wait_for_event(
      [](const Value& e) { return e["event"] == "mail://new" && e["payload"] == "a:a:INBOX:4"; },
      30s));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(bus_->notifications().size(), shown_before + 2);
  EXPECT_EQ(s->resolve("ai_notify_strictness_set", {{"strictness", "all"}})["data"], "all");
  deliver(user, idle_test_message("stranger@example.test", "hello", "plain2"));
  shown = bus_->wait_for(shown_before + 3, kRun);
  ASSERT_EQ(shown.size(), shown_before + 3);
  EXPECT_EQ(shown.back().body, "hello");

  // The end is prompt although a wait is in progress.
  const auto stopping = Clock::now();
  EXPECT_EQ(s->finish(), 0);
  EXPECT_LT(Clock::now() - stopping, 5s);

  // Delivered while the program was stopped: announced once after the
  // restart; the mail it had seen, not again.
  deliver(user, idle_test_message("late@example.test", "Still there?", "late"));
  auto again = start(dovecot());
  ASSERT_TRUE(run_ends(*again, "a", "idle", kRun)) << again->err();
  shown = bus_->wait_for(shown_before + 4, kRun);
  ASSERT_EQ(shown.size(), shown_before + 4);
  EXPECT_EQ(shown.back().summary, "late@example.test");
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(bus_->notifications().size(), shown_before + 4);
  again->finish();

  // A new UIDVALIDITY starts the inbox afresh, silently.
  ASSERT_TRUE(
      dovecot().doveadm({"mailbox", "update", "-u", user, "--uid-validity", "77", "INBOX"}));
  auto third = start(dovecot());
  ASSERT_TRUE(run_ends(*third, "a", "idle", kRun)) << third->err();
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(bus_->notifications().size(), shown_before + 4);
  third->finish();
}

TEST_F(BackgroundSyncSupervisorIntegration, TheSupervisorFollowsTheAccountTable) {
  const std::string bob = "bob@example.test";
  auto s = start(dovecot());
  ASSERT_EQ(s->resolve("account_add",
                       {{"cfg", account(dovecot(), "b", bob)}, {"password", "bob-secret"}})["ok"],
            true);
  const auto added = Clock::now();
  ASSERT_TRUE(run_ends(*s, "b", "idle", kRun)) << s->err();
  EXPECT_LT(Clock::now() - added, 5s);
  ASSERT_TRUE(connections_reach(bob, 2, kRun)) << imap_connections(bob);

  // Adding an account restarts every task: a restart shows as an
  // immediate run.
  ASSERT_EQ(s->resolve("account_add", {{"cfg", account(dovecot(), "d", "alice@example.test")},
                                       {"password", "alice-secret"}})["ok"],
            true);
  EXPECT_TRUE(runs_show(*s, {{"b", {"syncing", "idle"}}, {"d", {"idle"}}}, kRun));

  // So does an update of any account.
  auto renamed = account(dovecot(), "d", "alice@example.test");
  renamed["displayName"] = "Renamed";
  ASSERT_EQ(s->resolve("account_update", {{"cfg", renamed}})["ok"], true);
  EXPECT_TRUE(run_ends(*s, "b", "syncing", kRun));
  EXPECT_TRUE(run_ends(*s, "b", "idle", kRun));

  // And a reauthentication.
  ASSERT_EQ(s->resolve("account_reauthenticate", {{"id", "d"}, {"password", "alice-secret"}})["ok"],
            true);
  EXPECT_TRUE(run_ends(*s, "b", "syncing", kRun));
  EXPECT_TRUE(run_ends(*s, "b", "idle", kRun));

  // Disabled: no further run (its connection: see the next test).
  auto disabled = account(dovecot(), "b", bob);
  disabled["disabled"] = true;
  ASSERT_EQ(s->resolve("account_update", {{"cfg", disabled}})["ok"], true);
  (void)s->events();
  EXPECT_FALSE(
      s->wait_for_event([](const Value& e) { return is_run_state(e, "b", "syncing"); }, 6s));

  // Deleted: no further run either.
  ASSERT_EQ(s->resolve("account_delete", {{"id", "d"}})["ok"], true);
  (void)s->events();
  EXPECT_FALSE(
      s->wait_for_event([](const Value& e) { return is_run_state(e, "d", "syncing"); }, 6s));
  s->finish();
}

// The wait a disabled account's task was in runs on to its cap, shortened
// here from a minute so that the test need not wait one out.
TEST_F(BackgroundSyncSupervisorIntegration, ADisabledAccountsIdleConnectionGoesWhenItsWaitEnds) {
  constexpr auto kCap = 4s;
  const std::string bob = "bob@example.test";
  auto s = start(dovecot(), {"--idle-cap-ms=" + std::to_string(kCap / 1ms)});
  ASSERT_EQ(s->resolve("account_add",
                       {{"cfg", account(dovecot(), "e", bob)}, {"password", "bob-secret"}})["ok"],
            true);
  ASSERT_TRUE(run_ends(*s, "e", "idle", kRun)) << s->err();
  ASSERT_TRUE(connections_reach(bob, 2, kRun)) << imap_connections(bob);
  // A wait that reaches its cap ends in a run, as a change would.
  EXPECT_TRUE(run_ends(*s, "e", "syncing", kCap + 6s));
  ASSERT_TRUE(run_ends(*s, "e", "idle", kRun));

  const int before = imap_connections(bob);
  auto disabled = account(dovecot(), "e", bob);
  disabled["disabled"] = true;
  ASSERT_EQ(s->resolve("account_update", {{"cfg", disabled}})["ok"], true);
  (void)s->events();
  // Longer than the cap: a wait left running would have ended in a run.
  EXPECT_FALSE(
      s->wait_for_event([](const Value& e) { return is_run_state(e, "e", "syncing"); }, kCap + 2s));
  const auto until = Clock::now() + kCap + 15s;
  while (imap_connections(bob) >= before && Clock::now() < until)
    std::this_thread::sleep_for(200ms);
  EXPECT_LT(imap_connections(bob), before);
  s->finish();
}

// The pass only leaves what it stores pending for the search's word bound
// (above the refresh's high-water rowid); the background run indexes it
// after the pass, so soon after a run ends nothing is pending and every
// stored message has its row, found by its words.
TEST_F(BackgroundSyncIntegration, WhatARunStoredIsIndexedForTheSearchAfterThePass) {
  const std::string user = "bob@example.test";
  const std::vector<std::string> subjects = {"Quarterly zebra review", "Lunch on Friday",
                                             "Zebra crossing"};
  for (std::size_t i = 0; i < subjects.size(); ++i) {
    ASSERT_TRUE(dovecot().append(
        user, "INBOX",
        {{idle_test_message("carol@example.test", subjects[i], "bound" + std::to_string(i)),
          {},
          ""}}));
  }
  auto s = start(dovecot());
  ASSERT_EQ(s->resolve("account_add",
                       {{"cfg", account(dovecot(), "b", user)}, {"password", "bob-secret"}})["ok"],
            true);
  ASSERT_TRUE(run_ends(*s, "b", "idle", kRun)) << s->err();

  auto count = [&](std::string_view sql) -> std::int64_t {
    auto store = kiv::store::open_store_connection(db());
    if (!store) return -1;
    auto stmt = kiv::store::prepare(*store, sql);
    if (!stmt) return -1;
    auto row = kiv::store::first_row(*stmt, [](kiv::store::Statement& r) { return r.integer(0); });
    return row && *row ? **row : -1;
  };
  EXPECT_TRUE(kiv::testing::eventually(
      [&] {
        return count("SELECT COUNT(*) FROM search_bound_pending") == 0 &&
               count(
                   "SELECT COUNT(*) FROM messages WHERE rowid > (SELECT covered_rowid FROM "
                   "search_bound_mark)") == 0 &&
               count("SELECT COUNT(*) FROM search_bound_rows") ==
                   count("SELECT COUNT(*) FROM messages");
      },
      kRun))
      << s->err();
  EXPECT_GE(count("SELECT COUNT(*) FROM messages"), 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM search_bound_text WHERE search_bound_text MATCH "
                  "'\"zebra\"'"),
            2);
  EXPECT_EQ(s->finish(), 0);
}

TEST_F(BackgroundSyncIntegration, OnlyAChangedProxyRestartsOnlyTheAccountsThatUseIt) {
  auto first = kiv::testing::HttpProxy::start();
  ASSERT_TRUE(first) << first.error();
  auto second = kiv::testing::HttpProxy::start();
  ASSERT_TRUE(second) << second.error();
  auto s = start(dovecot());
  auto save_proxy = [&](const std::string& url) {
    return s->resolve("network_settings_save", {{"settings", {{"proxyUrl", url}}}})["ok"];
  };
  ASSERT_EQ(save_proxy(first->url()), true);
  auto proxied = account(dovecot(), "p", "bob@example.test");
  proxied["useProxy"] = true;
  ASSERT_EQ(s->resolve("account_add", {{"cfg", proxied}, {"password", "bob-secret"}})["ok"], true);
  ASSERT_TRUE(runs_show(*s, {{"p", {"syncing", "idle"}}}, 30s)) << s->err();
  ASSERT_EQ(s->resolve("account_add", {{"cfg", account(dovecot(), "q", "alice@example.test")},
                                       {"password", "alice-secret"}})["ok"],
            true);
  // The second add changes the account table, which restarts p's task too:
  // both run to their wait before anything is counted.
  ASSERT_TRUE(runs_show(*s, {{"p", {"syncing", "idle"}}, {"q", {"syncing", "idle"}}}, 30s))
      << s->err();
  (void)s->wait_for_event([](const Value&) { return false; }, 100ms);
  (void)s->events();

  auto any_run = [&](std::chrono::milliseconds limit) {
    return s->wait_for_event([](const Value& e) { return e["event"] == "sync://state"; }, limit);
  };
  // The same setting saved again: nothing restarts.
  ASSERT_EQ(save_proxy(first->url()), true);
  EXPECT_FALSE(any_run(5s));

  // Another proxy: the account that uses it restarts, the other does not.
  ASSERT_EQ(save_proxy(second->url()), true);
  EXPECT_TRUE(run_ends(*s, "p", "idle", kRun));
  std::this_thread::sleep_for(3s);
  (void)s->wait_for_event([](const Value&) { return false; }, 100ms);
  for (const auto& e : s->events()) EXPECT_NE(e["payload"]["accountId"], "q") << e.dump();
  s->finish();
}

TEST_F(BackgroundSyncBackoffIntegration, AStoppedServerIsRetriedWithGrowingPauses) {
  kiv::testing::DovecotOptions options;
  options.users = {{"carol@example.test", "carol-secret"}};
  options.extra_config = kFastIdleConfig;
  auto server = kiv::testing::DovecotServer::start(options);
  ASSERT_TRUE(server) << server.error();
  std::optional<kiv::testing::DovecotServer> own(std::move(*server));
  auto s = start(*own);
  ASSERT_EQ(s->resolve("account_add", {{"cfg", account(*own, "c", "carol@example.test")},
                                       {"password", "carol-secret"}})["ok"],
            true);
  ASSERT_TRUE(run_ends(*s, "c", "idle", kRun)) << s->err();
  own.reset();

  // The wait fails with the server, then every run does: 1, 2, 4 s apart.
  std::vector<Clock::time_point> failures;
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(run_ends(*s, "c", "error", kRun)) << i;
    failures.push_back(Clock::now());
  }
  const auto gap = [&](int i) {
    return std::chrono::duration<double>(failures[i + 1] - failures[i]).count();
  };
  EXPECT_GT(gap(1), 1.5 * gap(0)) << gap(0) << " " << gap(1);
  EXPECT_GT(gap(2), 1.5 * gap(1)) << gap(1) << " " << gap(2);
  EXPECT_GT(gap(2), 3.5);

  // Ending during a back-off pause is prompt too.
  const auto stopping = Clock::now();
  EXPECT_EQ(s->finish(), 0);
  EXPECT_LT(Clock::now() - stopping, 3s);
}

// An IMAP server whose INBOX stays empty but that reports a new message the
// moment each IDLE starts: every wait ends at once in a change.
void serve_restless_imap(kiv::testing::ScriptedConnection& c, std::atomic<int>& idles) {
  c.timeout = 20s;  // a pooled connection rests between runs
  (void)c.send("* OK [CAPABILITY IMAP4rev1 IDLE] ready\r\n");
  while (true) {
    auto line = c.read_line();
    if (!line) return;
    std::istringstream words(*line);
    std::string tag, verb;
    words >> tag >> verb;
    for (char& ch : verb) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    if (verb == "UID") {
      words >> verb;
      for (char& ch : verb) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    }
    std::string untagged;
    std::string done = "OK done";
    if (verb == "CAPABILITY") {
      untagged = "* CAPABILITY IMAP4rev1 IDLE\r\n";
    } else if (verb == "LIST") {
      untagged = "* LIST (\\HasNoChildren) \"/\" INBOX\r\n";
    } else if (verb == "SELECT" || verb == "EXAMINE") {
      untagged =
          "* FLAGS (\\Seen \\Flagged)\r\n* 0 EXISTS\r\n* 0 RECENT\r\n"
          "* OK [UIDVALIDITY 7] ok\r\n* OK [UIDNEXT 1] ok\r\n";
      done = "OK [READ-WRITE] selected";
    } else if (verb == "STATUS") {
      untagged = "* STATUS INBOX (MESSAGES 0 UIDNEXT 1 UIDVALIDITY 7 UNSEEN 0)\r\n";
    } else if (verb == "SEARCH") {
      untagged = "* SEARCH\r\n";
    } else if (verb == "IDLE") {
      ++idles;
      if (!c.send("+ idling\r\n* 1 EXISTS\r\n")) return;
      if (!c.read_line()) return;  // DONE
    } else if (verb == "LOGOUT") {
      (void)c.send("* BYE bye\r\n" + tag + " OK bye\r\n");
      return;
    }
    if (!c.send(untagged + tag + " " + done + "\r\n")) return;
  }
}

// Without a floor, such a server drove one full run after another.
class BackgroundSyncRestlessServerIntegration : public kiv::testing::InvokeFixture {};

TEST_F(BackgroundSyncRestlessServerIntegration, ChangesOnEveryWaitAreSpacedByAGrowingFloor) {
  constexpr auto kFloor = 750ms;
  auto ca = kiv::testing::OwnedTestCa::create();
  ASSERT_TRUE(ca) << ca.error();
  std::atomic<int> idles{0};
  auto options = kiv::testing::tls_server_options(*ca);
  options.concurrent = true;
  auto server = kiv::testing::ScriptedServer::start(
      [&idles](kiv::testing::ScriptedConnection& c) { serve_restless_imap(c, idles); }, options);
  ASSERT_TRUE(server) << server.error();
  auto s = start({"SSL_CERT_FILE=" + ca->ca_file.string()},
                 {"--background", "--change-floor-ms=" + std::to_string(kFloor / 1ms)});
  ASSERT_TRUE(s->running());
  kiv::mail::AccountConfig a;
  a.id = "r";
  a.displayName = "Restless";
  a.email = "restless@example.test";
  a.imapHost = "127.0.0.1";
  a.imapPort = (*server)->port();
  a.smtpHost = "127.0.0.1";
  a.smtpPort = 1;
  ASSERT_EQ(s->resolve("account_add", {{"cfg", kiv::mail::account_config_to_json(a)},
                                       {"password", "secret"}})["ok"],
            true)
      << s->err();
  ASSERT_TRUE(s->wait_for_event([](const Value& e) { return is_run_state(e, "r", "idle"); }, 20s))
      << s->err();

  // The runs that start within a window: the first change runs at once,
  // then each waits 0.75, 1.5, 3 s, … however fast the runs are.
  constexpr auto kWindow = 8s;
  std::vector<Clock::time_point> starts;
  (void)s->wait_for_event(
      [&](const Value& e) {
        if (is_run_state(e, "r", "syncing")) starts.push_back(Clock::now());
        return false;
      },
      kWindow);
  ASSERT_GE(starts.size(), 2u) << "the changes must still be synced";
  EXPECT_LE(starts.size(), 4u) << "0 + 0.75 + 1.5 + 3 s fit in the window, no more";
  for (std::size_t i = 1; i < std::min<std::size_t>(starts.size(), 5); ++i) {
    const auto floor = kFloor * (1 << (i - 1));
    EXPECT_GE(starts[i] - starts[i - 1], floor * 9 / 10) << "run " << i;
  }
  EXPECT_GE(idles.load(), static_cast<int>(starts.size()));

  // Ending during a floor's pause is prompt.
  const auto stopping = Clock::now();
  EXPECT_EQ(s->finish(), 0);
  EXPECT_LT(Clock::now() - stopping, 5s);
}

}  // namespace
