#include "tests/e2e/support/webdriver.h"

#include <curl/curl.h>

#include <cstdlib>
#include <future>

#include "base/base64.h"
#include "tests/support/eventually.h"
#include "tests/support/servers/temp_dir.h"
#include "tests/support/servers/wire_client.h"

namespace kiv::e2e {

namespace fs = std::filesystem;
using json::Value;
using namespace std::chrono_literals;

namespace {

size_t collect_http_body(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// WebDriver answers an element as an object with one member, the id.
std::optional<std::string> element_id(const Value& element) {
  if (!element.is_object() || element.size() != 1 || !element.begin().value().is_string()) {
    return std::nullopt;
  }
  return element.begin().value().get<std::string>();
}

}  // namespace

HttpReply http(const std::string& method, const std::string& url, const std::string& body) {
  HttpReply reply;
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 120L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect_http_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  if (method == "POST") {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  if (curl_easy_perform(curl) == CURLE_OK) {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return reply;
}

std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v ? v : fallback;
}

std::string mail_binary(const std::string& built) {
  std::string chosen = env_or("KIV_E2E_MAIL_BIN");
  return chosen.empty() ? built : chosen;
}

std::string read_file(const fs::path& path) {
  return kiv::testing::read_file(path).value_or(std::string());
}

std::string invoke_script(const std::string& call) {
  return "Promise.resolve().then(() => " + call +
         ").then((v) => done({resolved: v}), (e) => done({rejected: String(e && e.message || "
         "e)}));";
}

Driver::~Driver() { close(); }

bool Driver::start(const std::vector<std::string>& environment, const fs::path& log,
                   const std::string& binary) {
  // WebKitWebDriver picks a free port for the browser's inspector and frees
  // it before the browser binds it, so another process can take it first;
  // such a browser never answers the driver. That launch is dropped and
  // tried again with a new driver, a few times at most.
  constexpr int kAttempts = 3;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    std::error_code ec;
    const auto log_size = fs::exists(log, ec) ? fs::file_size(log, ec) : 0;
    switch (start_once(environment, log, log_size, binary)) {
      case Launch::started:
        return true;
      case Launch::failed:
        return false;
      case Launch::inspector_port_taken:
        close();
        break;
    }
  }
  error_ = "the browser's inspector port was taken in every attempt";
  return false;
}

Driver::Launch Driver::start_once(const std::vector<std::string>& environment, const fs::path& log,
                                  std::uintmax_t log_from, const std::string& binary) {
  auto port = testing::free_port();
  if (!port) return Launch::failed;
  base_ = "http://127.0.0.1:" + std::to_string(*port);
  auto child = testing::ChildProcess::spawn(
      {.argv = {"/usr/bin/WebKitWebDriver", "--port=" + std::to_string(*port)},
       .env = environment,
       .log_file = log,
       .working_dir = {},
       .lifetime = lifetime_});
  if (!child) return Launch::failed;
  driver_.emplace(std::move(*child));
  if (!eventually([&] { return http("GET", base_ + "/status").status == 200; }))
    return Launch::failed;
  Value caps = {
      {"capabilities",
       {{"alwaysMatch",
         {{"webkitgtk:browserOptions", {{"binary", binary}, {"args", Value::array()}}}}}}}};
  auto posted = std::async(std::launch::async, [this, body = caps.dump()] {
    return http("POST", base_ + "/session", body);
  });
  bool port_taken = false;
  while (posted.wait_for(200ms) != std::future_status::ready) {
    if (port_taken) continue;
    auto text = read_file(log);
    port_taken = text.size() > log_from && text.find("Failed to start remote inspector server",
                                                     log_from) != std::string::npos;
    // Ending the driver ends the request it would otherwise hold until its timeout.
    if (port_taken) driver_->stop(2000ms);
  }
  auto reply = posted.get();
  if (port_taken) return Launch::inspector_port_taken;
  if (reply.status != 200) {
    error_ = reply.body;
    return Launch::failed;
  }
  session_ = Value::parse(reply.body)["value"]["sessionId"].get<std::string>();
  return Launch::started;
}

void Driver::close() {
  if (!session_.empty()) http("DELETE", session_url());
  session_.clear();
  if (driver_) driver_->stop(2000ms);
  driver_.reset();
}

Value Driver::call(const std::string& path, const std::string& script, Value args) {
  Value body = {{"script", script}, {"args", std::move(args)}};
  auto reply = http("POST", session_url() + "/" + path, body.dump());
  Value v = Value::parse(reply.body.empty() ? "{}" : reply.body, nullptr, false);
  if (v.is_discarded()) v = Value::object();
  if (reply.status != 200) return Value{{"webdriverError", v}};
  return v["value"];
}

Value Driver::execute(const std::string& script, Value args) {
  return call("execute/sync", script, std::move(args));
}

Value Driver::execute_async(const std::string& script) {
  return call("execute/async", "const done = arguments[arguments.length - 1];\n" + script,
              Value::array());
}

std::string Driver::screenshot_png() {
  // WebKit answers a screenshot after the page's next paint. A window
  // painted without GL compositing (no GPU) does not paint while idle, so
  // a dot that cannot be seen changes for a few frames while the request is
  // served, and then goes.
  execute(R"JS(
    const dot = document.createElement("div");
    dot.style.cssText = "position:fixed;left:0;top:0;width:1px;height:1px;pointer-events:none;" +
      "z-index:2147483647";
    document.documentElement.appendChild(dot);
    let frame = 0;
    const tick = () => {
      if (++frame > 90) return dot.remove();
      dot.style.background = frame % 2 ? "rgba(0,0,0,0.01)" : "rgba(0,0,0,0.02)";
      requestAnimationFrame(tick);
    };
    tick();)JS");
  auto reply = http("GET", session_url() + "/screenshot");
  Value v = Value::parse(reply.body, nullptr, false);
  if (v.is_discarded() || !v["value"].is_string()) return {};
  auto png = base64::decode(v["value"].get<std::string>());
  return png ? *png : std::string();
}

bool Driver::switch_to_frame(int index) {
  return http("POST", session_url() + "/frame", Value{{"id", index}}.dump()).status == 200;
}

bool Driver::switch_to_parent() {
  return http("POST", session_url() + "/frame/parent", "{}").status == 200;
}

std::optional<std::string> Driver::find(const std::string& css) {
  auto found = http("POST", session_url() + "/element",
                    Value{{"using", "css selector"}, {"value", css}}.dump());
  if (found.status != 200) {
    error_ = found.body;
    return std::nullopt;
  }
  return element_id(Value::parse(found.body)["value"]);
}

std::optional<std::string> Driver::element_from(const std::string& script) {
  return element_id(execute(script));
}

bool Driver::click_element(const std::string& id) {
  // A toast fixed at the window's corner can lie over a control for its few
  // seconds; a user waits for it to go, and so does the click. A refusal for
  // any other reason is final: the click may have been delivered.
  HttpReply reply;
  kiv::testing::eventually(
      [&] {
        reply = http("POST", session_url() + "/element/" + id + "/click", "{}");
        return reply.status == 200 ||
               reply.body.find("element click intercepted") == std::string::npos;
      },
      30s, 100ms);
  if (reply.status != 200) error_ = reply.body;
  return reply.status == 200;
}

namespace {

// What a field holds once `text` is typed: WebDriver's special keys
// (from U+E000, such as Enter) press keys and leave no character.
std::string typed_characters(const std::string& text) {
  std::string kept;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
    if (lead == 0xEE && (next == 0x80 || next == 0x81) && i + 2 < text.size()) {
      i += 2;
      continue;
    }
    kept += text[i];
  }
  return kept;
}

}  // namespace

bool Driver::type_into(const std::string& id, const std::string& text) {
  // A controlled field can put its old value back when the page renders
  // between the clear and the first key, and the keys then land behind it;
  // a user who sees that types again. (Compared without the special keys:
  // a text ending in Enter was typed three times, each a new chance of
  // that race.)
  const std::string element = session_url() + "/element/" + id;
  const std::string expected = typed_characters(text);
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (http("POST", element + "/clear", "{}").status != 200) return false;
    if (http("POST", element + "/value", Value{{"text", text}}.dump()).status != 200) return false;
    auto reply = http("GET", element + "/property/value");
    Value v = Value::parse(reply.body, nullptr, false);
    // No value to read (not a form field), or the field took the text.
    if (reply.status != 200 || v.is_discarded() || !v["value"].is_string() ||
        v["value"].get<std::string>() == expected)
      return true;
  }
  return true;  // a field that reshapes what is typed keeps its own form
}

bool Driver::click(const std::string& css) {
  auto id = find(css);
  return id && click_element(*id);
}

bool Driver::type_keys(const std::string& text) {
  Value steps = Value::array();
  for (std::size_t at = 0; at < text.size();) {
    // One code point per key: the length of a UTF-8 sequence from its lead byte.
    const auto lead = static_cast<unsigned char>(text[at]);
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    const std::string key = text.substr(at, length);
    steps.push_back({{"type", "keyDown"}, {"value", key}});
    steps.push_back({{"type", "keyUp"}, {"value", key}});
    at += length;
  }
  Value keyboard = {{"type", "key"}, {"id", "keyboard"}, {"actions", steps}};
  auto reply =
      http("POST", session_url() + "/actions", Value{{"actions", Value::array({keyboard})}}.dump());
  if (reply.status != 200) error_ = reply.body;
  http("DELETE", session_url() + "/actions");
  return reply.status == 200;
}

bool Driver::pointer_click_at(int x, int y) {
  Value steps = Value::array({
      {{"type", "pointerMove"}, {"duration", 0}, {"origin", "viewport"}, {"x", x}, {"y", y}},
      {{"type", "pointerDown"}, {"button", 0}},
      {{"type", "pointerUp"}, {"button", 0}},
  });
  Value mouse = {{"type", "pointer"},
                 {"id", "mouse"},
                 {"parameters", {{"pointerType", "mouse"}}},
                 {"actions", steps}};
  Value body = {{"actions", Value::array({mouse})}};
  auto reply = http("POST", session_url() + "/actions", body.dump());
  if (reply.status != 200) error_ = reply.body;
  http("DELETE", session_url() + "/actions");
  return reply.status == 200;
}

bool Driver::set_window_size(int width, int height) {
  Value body = {{"width", width}, {"height", height}};
  auto reply = http("POST", session_url() + "/window/rect", body.dump());
  if (reply.status != 200) error_ = reply.body;
  return reply.status == 200;
}

}  // namespace kiv::e2e
