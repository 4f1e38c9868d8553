/*
 * Drives a mail program's window through a new user's first session and checks each step by what
 * the page shows. start_first_session_peers must come first, since the later steps use its mail
 * servers, model provider, silent port and closed port. The account is added next, then the model
 * is set up, which needs a message in the inbox. Steps return an AssertionResult and stop at the
 * first thing that fails, mostly with the page's text in the failure. The id of the message to
 * draft for is shared with the provider's script through drafted_message_.
 */
#include "tests/e2e/support/first_session_suite.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "base/json_value.h"
#include "tests/e2e/support/chat_completion.h"
#include "tests/e2e/support/held_ports.h"
#include "tests/e2e/support/page_helpers.h"
#include "tests/support/servers/wire_client.h"

namespace kiv::e2e {
namespace {

using json::Value;
using namespace std::chrono_literals;

const testing::MailUser kUser = {"newcomer@example.test", "newcomer-secret"};
constexpr const char* kModelKey = "sk-first-session-3f9a";
// 20 << 20 is 20,971,520 bytes; shifting back by 20 gives the 20 MiB that the file timeout is
// computed from.
constexpr std::size_t kAttachmentBytes = 20u << 20;
const std::string kReader = "[data-testid=reader-pane]";
const std::string kComposer = "[data-testid=composer]";
// UTF-8 for U+E007, the code point WebDriver reads as the Enter key.
const std::string kEnterKey = "\xEE\x80\x87";

std::string subject(int n) { return "First plan " + std::to_string(n); }

// The number sets the subject, the Message-ID and the text, while only its last digit sets the
// hour: message 3 is dated 13:00, and message 12 is dated 12:00 just like message 2. Subjects and
// ids therefore tell messages apart, dates do not.
std::string message(int n) {
  return "From: Ann Lee <ann@partner.test>\r\nTo: newcomer@example.test\r\nSubject: " + subject(n) +
         "\r\nDate: Mon, 21 Dec 2026 1" + std::to_string(n % 10) +
         ":00:00 +0000\r\nMessage-ID: <first-" + std::to_string(n) +
         "@partner.test>\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
         "Bonjour, voici le plan numero " +
         std::to_string(n) + " pour le trimestre prochain. Merci de confirmer vendredi.\r\n";
}

// Assistant turns search, then draft a reply to `drafted`, then answer;
// everything else (summaries, rewrites, translations) gets a short text.
testing::ProviderFake::Script model(std::shared_ptr<std::string> drafted) {
  // The script keeps no step counter. It works out the step from the request itself, so a repeated
  // request gets the same answer again and separate conversations do not disturb each other.
  return [drafted](const testing::RecordedRequest& r, std::size_t) {
    if (r.body.find("\"tools\"") == std::string::npos) {
      return chat_completion(
          r, Value{{"role", "assistant"}, {"content", "Revised: thank you, Friday at ten works."}},
          "stop");
    }
    // Each tool result in the conversation marks one finished step: none means search, one means
    // draft, two or more mean the closing answer. The search text has no space after the colon, so
    // it counts on compact JSON.
    std::size_t results = 0;
    for (std::size_t at = r.body.find("\"role\":\"tool\""); at != std::string::npos;
         at = r.body.find("\"role\":\"tool\"", at + 1))
      ++results;
    if (results == 0) {
      return chat_completion(
          r, tool_call_message("call_s", "search_mails", Value{{"query", "plan"}}), "tool_calls");
    }
    // `drafted` is read when the request arrives, not when the script is built, so the id may be
    // filled in after the provider has started.
    if (results == 1) {
      return chat_completion(r,
                             tool_call_message("call_d", "draft_reply",
                                               Value{{"messageId", *drafted},
                                                     {"body", "Friday at ten is fine. Thanks!"}}),
                             "tool_calls");
    }
    return chat_completion(r, Value{{"role", "assistant"}, {"content", "The draft is ready."}},
                           "stop");
  };
}

}  // namespace

// Numbers wrap around the inbox, so a caller may pass a growing counter: kMessages gives the
// subject of message 0 again.
std::string FirstSessionSuite::subject_of(int n) { return subject(n % kMessages); }

// Starts the peers that the later steps talk to. An ASSERT_ failure leaves only this function,
// with the peers after it not started, so the caller has to check for a fatal failure before going
// on.
void FirstSessionSuite::start_first_session_peers(std::chrono::seconds lifetime) {
  window_lifetime_ = lifetime;
  std::vector<std::string> inbox;
  for (int n = 0; n < kMessages; ++n) inbox.push_back(message(n));
  ASSERT_TRUE(start_mail_servers(kUser, inbox));
  ASSERT_TRUE(start_account_fake());
  provider_.emplace(model(drafted_message_));
  testing::ScriptedServerOptions silent_options;
  silent_options.concurrent = true;
  silent_options.max_connections = 4096;
  silent_options.lifetime = lifetime;
  auto silent = testing::ScriptedServer::start(
      [](testing::ScriptedConnection& c) {
        // The handler writes nothing and only waits for the other side to close, so a client that
        // expects a server greeting runs into its own timeout.
        c.timeout = 120s;
        (void)c.peer_closed();
      },
      silent_options);
  ASSERT_TRUE(silent) << silent.error();
  silent_ = std::move(*silent);
  // Chosen after the servers above have taken their ports, so it differs from theirs. Only the
  // number is kept, for checks that need a port where nobody answers.
  auto closed = testing::free_port();
  ASSERT_TRUE(closed) << closed.error();
  closed_port_ = *closed;
}

void FirstSessionSuite::stop_first_session_peers() {
  silent_.reset();
  provider_.reset();
  stop_mail_peers();
}

WindowSuite::FirstAccount FirstSessionSuite::real_account() const {
  return mail_account("Newcomer");
}

::testing::AssertionResult FirstSessionSuite::open_first_session(const std::string& binary) {
  // SSL_CERT_FILE is the variable from which OpenSSL takes its trusted certificates; here it names
  // the suite's own bundle.
  return open(session_->env(true, {"SSL_CERT_FILE=" + bundle_.string()}), binary);
}

::testing::AssertionResult FirstSessionSuite::add_the_real_account() {
  // A closed wizard only shows that the account was accepted. The step goes on to wait for the row
  // of the highest numbered message, the last one put into the inbox list, before it reports
  // success.
  if (auto filled = fill_account_form(real_account()); !filled) return filled;
  if (auto saved = scroll_and_press("测试并保存", kAddAccountDialog); !saved) return saved;
  if (!wait_page("return !dialogNamed(" + quoted(kAddAccountDialog) + ");", 60s))
    return ::testing::AssertionFailure() << "the wizard stayed open\n" << body_text();
  if (!wait_page("return !!rowWith(" + quoted(subject_of(kMessages - 1)) + ");", 120s))
    return ::testing::AssertionFailure() << "the inbox did not fill\n" << body_text();
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult FirstSessionSuite::set_up_own_key_model() {
  // Expects a filled inbox, because the first message's id is stored for the provider's draft
  // step. The id is written through the shared pointer; pointing drafted_message_ at a new string
  // would leave the running script with the old one.
  if (auto set = set_model_slots({"assistant", "summarizer"}, model_url(), kModelKey); !set)
    return set;
  *drafted_message_ = first_inbox_message();
  if (drafted_message_->empty())
    return ::testing::AssertionFailure() << "no inbox message\n"
                                         << invoke("account_list", Value::object()).dump();
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult FirstSessionSuite::scroll_and_press(const std::string& name,
                                                               const std::string& scope) {
  // An error text can push a dialog's button below its fold: a user scrolls.
  page("const b = control(" + quoted(name) + ", " + quoted(scope) +
       "); if (b) b.scrollIntoView({block: 'center'}); return true;");
  // A control that was not found is skipped by the scroll and left for press() to report.
  return press(name, scope);
}

::testing::AssertionResult FirstSessionSuite::shows_mistake(Mistake mistake) {
  // Starts from the working account and spoils one field per case, so the error shown can be put
  // down to that field. The dialog stays open afterwards, and closing it or correcting the form is
  // up to the caller.
  FirstAccount account = real_account();
  std::string expected;
  auto limit = 60s;
  switch (mistake) {
    case Mistake::WrongPassword:
      account.password = "not-the-password";
      expected = "登录失败：请检查密码/授权码";
      break;
    case Mistake::NothingListens:
      account.imap_port = closed_port_;
      expected = "无法连接服务器：请检查主机名与网络连接。";
      break;
    case Mistake::PlainPortWithSsl:
      account.imap_port = servers_->imap.plain_port();
      expected = "安全连接失败：无法与服务器建立加密连接。";
      break;
    case Mistake::SilentPort:
      account.imap_port = silent_->port();
      expected = "连接超时：请稍后重试，或检查防火墙设置。";
      // Silence is only noticed once the program's own timeout has run out, so this case may take
      // twice as long as the others.
      limit = 120s;
      break;
    case Mistake::NoSuchHost:
      // A label over 63 characters: the name fails to resolve without any
      // query leaving the machine.
      account.imap_host = std::string(64, 'n') + ".example.test";
      expected = "无法连接服务器：请检查主机名与网络连接。";
      break;
  }
  if (auto filled = fill_account_form(account); !filled) return filled;
  if (auto pressed = scroll_and_press("测试并保存", kAddAccountDialog); !pressed) return pressed;
  // The expected text alone is not enough: the button must also be enabled again, which shows that
  // the check has ended and the form can be submitted once more.
  const std::string look = "const d = dialogNamed(" + quoted(kAddAccountDialog) +
                           "); const a = d && d.querySelector('[role=alert]');"
                           "const b = d && control('测试并保存', d);"
                           "return !!a && a.innerText.includes(" +
                           kiv::e2e::quoted(expected) + ") && !!b && !b.disabled;";
  if (!wait_page(look, limit))
    return ::testing::AssertionFailure() << "no \"" << expected << "\"\n" << body_text();
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult FirstSessionSuite::try_mistake_in_new_dialog(Mistake mistake) {
  if (auto opened = press("添加账户"); !opened) return opened;
  if (auto manual = press("IMAP 通用 / 手动配置", kAddAccountDialog); !manual) return manual;
  if (!wait_page("return !!document.querySelector('[data-testid=account-wizard-form]');"))
    return ::testing::AssertionFailure() << "no account form";
  auto shown = shows_mistake(mistake);
  // Escape is sent before the result is looked at, so a failed check does not leave its dialog
  // over the page for the next step.
  escape();
  if (!shown) return shown;
  if (!wait_page("return !dialogNamed(" + quoted(kAddAccountDialog) + ");"))
    return ::testing::AssertionFailure() << "the dialog stayed open";
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult FirstSessionSuite::sync_now() {
  if (auto pressed = press("立即同步"); !pressed) return pressed;
  // Both signs are needed: the ready text in the status bar and a sync button that can be pressed
  // again.
  if (!wait_page("const bar = document.querySelector('[data-testid=status-bar]');"
                 "return !!bar && bar.innerText.includes('就绪') && "
                 "!control('立即同步', bar).disabled;",
                 90s))
    return ::testing::AssertionFailure() << "the sync did not end\n" << body_text();
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult FirstSessionSuite::read_message(int n) {
  if (auto inbox = press("收件箱"); !inbox) return inbox;
  const std::string subject = subject_of(n);
  std::optional<std::string> row;
  eventually([&] {
    // The element is looked up afresh on each try, and `row` keeps the last result. The outcome of
    // eventually() can be ignored because an empty `row` says the same.
    return (row = driver().element_from(kPageHelpers + "return rowWith(" + quoted(subject) + ");"))
        .has_value();
  });
  if (!row || !driver().click_element(*row))
    return ::testing::AssertionFailure() << "no row " << subject;
  if (!wait_page("return !!document.querySelector('" + kReader + " iframe[sandbox]');"))
    return ::testing::AssertionFailure() << "the reader showed no body";
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult FirstSessionSuite::run_card(const std::string& testid,
                                                       const std::vector<std::string>& outcomes) {
  if (auto clicked = click(testid); !clicked) return clicked;
  // Starting from false lets each outcome be added with ||. For {"a", "b"} the page is asked
  // "return false || (a exists) || (b exists);", and an empty list would wait out the full time.
  std::string any = "return false";
  for (const auto& o : outcomes) any += " || !!document.querySelector('[data-testid=" + o + "]')";
  // An error element may be among the outcomes, so success here means only that the card came to
  // an end. Callers that need a good result look for its element themselves.
  if (!wait_page(any + ";", 2 * kWindowStep))
    return ::testing::AssertionFailure() << testid << " came to no outcome\n" << body_text();
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult FirstSessionSuite::thread_summary() {
  if (auto ran = run_card("thread-summary-run", {"thread-summary-text", "thread-summary-error"});
      !ran)
    return ran;
  if (page("return !!document.querySelector('[data-testid=thread-summary-text]');") != true)
    return ::testing::AssertionFailure()
           << "the summary failed: " << text_of("thread-summary-error");
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult FirstSessionSuite::translate() {
  // Without the vendor session the bar says so; either way it comes to an end.
  const bool suggested =
      page("return !!document.querySelector('[data-testid=translate-suggested]');") == true;
  // The bar offers one of two buttons, and clicking the one that is not there would fail. An error
  // or a request to confirm counts as an end too.
  return run_card(suggested ? "translate-suggested" : "translate-run",
                  {"translate-toggle-original", "translate-error", "translate-confirm"});
}

::testing::AssertionResult FirstSessionSuite::search(int n) {
  if (auto typed = fill("搜索邮件…", "plan " + std::to_string(n % kMessages) + kEnterKey, "");
      !typed)
    return typed;
  const bool found = wait_page("return !!document.querySelector('[data-testid=search-results]');");
  // Closes the search before judging it, so the result list does not cover the page for the next
  // step whether or not it appeared.
  escape();
  if (!found) return ::testing::AssertionFailure() << "no results";
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult FirstSessionSuite::rewrite_and_adopt(const std::string& op) {
  if (auto ran = run_card("ai-op-" + op, {"ai-diff-adopt", "ai-bar-error"}); !ran) return ran;
  if (page("return !!document.querySelector('[data-testid=ai-diff-adopt]');") != true)
    return ::testing::AssertionFailure() << "the rewrite failed: " << text_of("ai-bar-error");
  if (auto adopted = click("ai-diff-adopt"); !adopted) return adopted;
  // Waiting for the button to go also protects the next rewrite: a leftover adopt button would be
  // taken for that rewrite's outcome before it had finished.
  if (!wait_page("return !document.querySelector('[data-testid=ai-diff-adopt]');"))
    return ::testing::AssertionFailure() << "the rewrite was not adopted";
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult FirstSessionSuite::reply_rewritten(const std::string& text, bool large) {
  if (auto replied = press("回复", kReader); !replied) return replied;
  if (!wait_page("return !!document.querySelector('" + kComposer + " textarea');"))
    return ::testing::AssertionFailure() << "no composer\n" << body_text();
  // The user writes above the quoted message, where the caret starts.
  page("const t = document.querySelector('" + kComposer +
       " textarea'); t.focus(); t.setSelectionRange(0, 0); return true;");
  if (!driver().type_keys(text + kEnterKey + kEnterKey))
    return ::testing::AssertionFailure() << "could not type the reply: " << driver().error();
  // 20 MiB through a sanitizer build beside other work: each step that
  // moves the file is bounded by its size.
  const std::chrono::seconds file_step =
      large ? 60s + 20s * static_cast<int>(kAttachmentBytes >> 20) : 90s;
  if (large) {
    // The bytes are made inside the page from a fixed seed, so the file is the same in every run
    // and need not pass through the driver. The three drag events follow the order of a real drop,
    // and all carry the same DataTransfer.
    Value dropped = driver().execute(R"JS(
      const n = arguments[0];
      const bytes = new Uint8Array(n);
      let x = 20261228;
      for (let i = 0; i < n; i++) { x = (Math.imul(x, 1103515245) + 12345) >>> 0; bytes[i] = x >>> 24; }
      const data = new DataTransfer();
      data.items.add(new File([bytes], "first-20mib.bin", {type: "application/octet-stream"}));
      const target = document.querySelector("[data-testid=composer]");
      for (const type of ["dragenter", "dragover", "drop"])
        target.dispatchEvent(new DragEvent(type, {bubbles: true, cancelable: true, dataTransfer: data}));
      return data.files.length;)JS",
                                     Value::array({kAttachmentBytes}));
    if (dropped != 1) return ::testing::AssertionFailure() << "no drop: " << dropped.dump();
    if (!wait_page("return !!control('移除 first-20mib.bin');", file_step))
      return ::testing::AssertionFailure() << "the attachment did not arrive";
  }
  // One rewrite runs on plain text and one after the switch to rich text, so adopting is exercised
  // in both editor modes within a single reply.
  if (auto plain = rewrite_and_adopt("polish"); !plain) return plain;
  if (auto rich = press("富文本", kComposer); !rich) return rich;
  if (auto formal = rewrite_and_adopt("rewriteFormal"); !formal) return formal;
  // The server keeps mail from earlier replies, so the count is taken before sending: with two
  // messages already there, the wait below is for the third. If the list cannot be read, counting
  // starts at 0.
  const auto so_far = servers_->smtp.received();
  const std::size_t before = so_far ? so_far->size() : 0;
  if (auto sent = press("发送", kComposer); !sent) return sent;
  // Sending ends this wait in one of two ways: the composer closes, or a question about
  // attachments appears, which has to be answered before the mail goes out.
  if (!wait_page("return !!document.querySelector('[data-testid=attachment-intent]') || "
                 "!document.querySelector('[data-testid=composer]');",
                 file_step))
    return ::testing::AssertionFailure() << "the composer stayed\n" << body_text();
  if (page("return !!document.querySelector('[data-testid=attachment-intent]');") == true) {
    if (auto anyway = press("仍然发送"); !anyway) return anyway;
  }
  // A closed composer does not prove delivery; the step passes only when the SMTP server has the
  // message.
  auto received = servers_->smtp.wait_for_messages(before + 1, file_step);
  if (!received) return ::testing::AssertionFailure() << "not received: " << received.error();
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult FirstSessionSuite::assistant_draft(const std::string& question) {
  // The title bar's button toggles the panel and says whether it is open.
  const std::string open =
      "const b = document.querySelector('[data-testid=assistant-button]');"
      "return !!b && b.getAttribute('aria-pressed') === 'true' && "
      "!!document.querySelector('#mail-assistant [data-testid=assistant-input]');";
  // Clicking an already open panel would close it, so the button is used only when the check says
  // it is not open.
  if (page(open) != true) {
    if (auto toggled = click("assistant-button"); !toggled) return toggled;
  }
  if (!wait_page(open)) return ::testing::AssertionFailure() << "the panel did not open";
  auto box = driver().find("[data-testid=assistant-input]");
  if (!box || !driver().type_into(*box, question))
    return ::testing::AssertionFailure() << "could not type the question";
  if (auto sent = click("assistant-send"); !sent) return sent;
  // The thinking mark must be gone and either a draft card or an error must be there; its absence
  // alone could also be seen before the turn has begun.
  if (!wait_page("return !document.querySelector('[data-testid=assistant-thinking]') && "
                 "(!!document.querySelector('[data-testid=draft-review]') || "
                 "!!document.querySelector('[data-testid=assistant-error]'));",
                 2 * kWindowStep))
    return ::testing::AssertionFailure() << "the turn came to no end\n" << body_text();
  if (page("return !!document.querySelector('[data-testid=draft-review]');") != true)
    return ::testing::AssertionFailure() << "no draft card: " << text_of("assistant-error");
  // The draft is thrown away so that the next question starts without a card; an old one would
  // satisfy the wait above at once.
  if (auto dropped = press("丢弃", "[data-testid=review-actions]"); !dropped) return dropped;
  if (!wait_page("return !document.querySelector('[data-testid=draft-review]');"))
    return ::testing::AssertionFailure() << "the card stayed";
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult FirstSessionSuite::held_checks(bool reload, std::mt19937& random) {
  // Opens eight account checks that hang on held SMTP ports, then lets them go in random order.
  // Without a reload each check must answer before the next is released; with one, the page that
  // asked is gone and the checks finish with nobody waiting. Either way the program must still
  // answer a ping at the end.
  constexpr int kHeld = 8;
  HeldPorts held(kHeld, 300);
  if (!held.ok()) return ::testing::AssertionFailure() << "no held ports";
  Value ports = Value::array();
  for (int i = 0; i < kHeld; ++i) ports.push_back(held.port(i));
  // The script returns while the checks are still pending. Success and failure both record the
  // number, because what counts is that an answer comes, not which one.
  driver().execute(R"JS(
    const [ports, closed] = arguments;
    window.__heldAnswers = [];
    ports.forEach((port, k) => {
      const cfg = {id: "held", displayName: "Held", email: "held@example.test",
        imapHost: "127.0.0.1", imapPort: closed, imapTls: "startTls",
        smtpHost: "127.0.0.1", smtpPort: port, smtpTls: "startTls", authMethod: "password",
        oauth: null, colorIndex: 0, signature: null, disabled: false};
      window.__KIV_BRIDGE__.invoke("account_check", {cfg, password: "held-secret"}).then(
        () => window.__heldAnswers.push(k), () => window.__heldAnswers.push(k));
    });
    return ports.length;)JS",
                   Value::array({ports, closed_port_}));
  // Every check must have reached its port before the reload or the first release; otherwise some
  // would not yet be under way when the page goes or the order starts.
  if (!eventually(
          [&] {
            for (int i = 0; i < kHeld; ++i)
              if (!held.accepted(i)) return false;
            return true;
          },
          60s))
    return ::testing::AssertionFailure() << "the checks did not all connect";
  if (reload) {
    // The timer lets the script return its answer to the driver before the page is torn down.
    driver().execute("setTimeout(() => location.reload(), 0); return null;");
    // The old page is also complete and shows the shell, so the missing __heldAnswers is what
    // tells the new document from it.
    if (!wait_page("return document.readyState === 'complete' && !window.__heldAnswers && "
                   "!!document.querySelector('[data-testid=app-shell]');",
                   60s))
      return ::testing::AssertionFailure() << "the reload did not come back";
  }
  std::vector<int> order(kHeld);
  for (int i = 0; i < kHeld; ++i) order[i] = i;
  // The generator belongs to the caller, so a run started from the same seed releases the ports in
  // the same order.
  std::shuffle(order.begin(), order.end(), random);
  for (int i : order) {
    held.release(i);
    if (reload) continue;
    if (!eventually(
            [&] {
              return driver().execute("return window.__heldAnswers.includes(arguments[0]);",
                                      Value::array({i})) == true;
            },
            60s))
      return ::testing::AssertionFailure() << "no answer for check " << i;
  }
  // The ping goes over the same bridge as the checks, so a pong shows that it still serves calls
  // after they were released.
  const Value ping = invoke("ping", Value::object());
  if (ping != Value{{"ok", true}, {"data", "pong"}})
    return ::testing::AssertionFailure() << "ping: " << ping.dump();
  return ::testing::AssertionSuccess();
}

void FirstSessionSuite::escape() {
  // The events are dispatched by script straight to the document and the window, so they do not
  // depend on which element has the focus.
  page(
      "document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true}));"
      "window.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true}));"
      "return true;");
}

std::string FirstSessionSuite::window_log() { return read_file(root() / "driver.log"); }

// Returns nothing when the window is well, otherwise a text that starts with the kind of failure.
// The log is read first because a sanitizer report explains more than the dead or silent page that
// may follow from it.
std::optional<std::string> FirstSessionSuite::window_verdict() {
  const std::string text = window_log();
  for (const char* report : {"runtime error:", "ERROR: AddressSanitizer", "ERROR: LeakSanitizer"}) {
    if (text.find(report) != std::string::npos) return std::string("sanitizer report: ") + report;
  }
  Value alive;
  const bool answered = eventually(
      [&] {
        alive = driver().execute("return 1;");
        // A driver error ends the wait at once, as a dead window will not come back. It is then
        // reported as a death, while 30 seconds with neither an error nor a 1 count as a hang.
        return alive == 1 || alive.contains("webdriverError");
      },
      30s);
  if (!answered) return "hang: the page did not answer within 30 s";
  if (alive != 1) return "death: " + alive.dump();
  return std::nullopt;
}

}  // namespace kiv::e2e
