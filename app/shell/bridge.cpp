#include "app/shell/bridge.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "app/json_text.h"
#include "base/digest.h"
#include "base/json.h"
#include "platform/random.h"

namespace kiv::shell {
namespace {

// The injected script. It keeps the token and the listener table in its
// closure and exposes only the frozen bridge object.
constexpr std::string_view kScript = R"JS((() => {
  "use strict";
  if (window.__KIV_BRIDGE__) return;
  const TOKEN = "@TOKEN@";
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.kiv;
  const asError = (e) => (e instanceof Error ? e : new Error(String(e)));
  // Calls wait here for the answer the shell evaluates into the page. A
  // document's calls carry its own random prefix, so an answer to the
  // document a reload replaced finds nothing here and is dropped.
  const DOCUMENT = Array.from(crypto.getRandomValues(new Uint8Array(8)), (b) => b.toString(16).padStart(2, "0")).join("");
  const waiting = new Map();
  let nextCall = 1;
  const post = (message) => {
    if (!handler) return Promise.reject(new Error("the shell bridge is not available"));
    const call = DOCUMENT + ":" + nextCall++;
    message.token = TOKEN;
    message.call = call;
    return new Promise((resolve, reject) => {
      waiting.set(call, { resolve, reject });
      try {
        handler.postMessage(JSON.stringify(message));
      } catch (e) {
        waiting.delete(call);
        reject(asError(e));
      }
    });
  };
  const answer = (call, resolved, text) => {
    const caller = waiting.get(call);
    if (!caller) return;
    waiting.delete(call);
    if (!resolved) return caller.reject(new Error(text));
    let value;
    try {
      value = JSON.parse(text);
    } catch (e) {
      return caller.reject(asError(e));
    }
    caller.resolve(value);
  };
  Object.defineProperty(window, "__KIV_BRIDGE_ANSWER__", { value: answer });
  const shell = (op, args) => post({ kind: "shell", op, args: args || {} });
  const listeners = new Map();
  let nextId = 1;
  const listen = (event, handlerFn) => {
    if (typeof handlerFn !== "function") return Promise.reject(new Error("listen needs a handler"));
    return shell("event|listen", { event }).then(() => {
      const id = nextId++;
      if (!listeners.has(event)) listeners.set(event, new Map());
      listeners.get(event).set(id, handlerFn);
      let done = false;
      return () => {
        if (done) return;
        done = true;
        const set = listeners.get(event);
        if (!set) return;
        set.delete(id);
        if (set.size === 0) {
          listeners.delete(event);
          shell("event|unlisten", { event }).catch(() => {});
        }
      };
    });
  };
  const deliver = (event, payload) => {
    const set = listeners.get(event);
    if (!set) return;
    for (const fn of Array.from(set.values())) {
      try {
        fn({ event, payload });
      } catch (e) {
        console.error(e);
      }
    }
  };
  Object.defineProperty(window, "__KIV_BRIDGE_DELIVER__", { value: deliver });
  const bridge = Object.freeze({
    invoke(name, args) {
      const message = { kind: "invoke", name: String(name) };
      if (args !== undefined) message.args = args;
      return post(message);
    },
    listen,
    window: Object.freeze({
      isMaximized: () => shell("window|is_maximized").then((v) => v === true),
      minimize: () => shell("window|minimize").then(() => undefined),
      toggleMaximize: () => shell("window|toggle_maximize").then(() => undefined),
      close: () => shell("window|close").then(() => undefined),
      startDragging: () => shell("window|start_dragging").then(() => undefined),
      onResized: (fn) => listen("@RESIZED@", () => fn()),
    }),
  });
  Object.defineProperty(window, "__KIV_BRIDGE__", { value: bridge, enumerable: true });
})();
)JS";

std::string replace_all(std::string text, std::string_view what, std::string_view with) {
  for (std::size_t at = text.find(what); at != std::string::npos;
       at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
  return text;
}

}  // namespace

std::expected<BridgeMessage, std::string> read_bridge_message(std::string_view text,
                                                              std::string_view token) {
  auto value = app::read_json_value(text);
  if (!value || !value->is_object()) return std::unexpected("the bridge message is not an object");
  const json::Value& v = *value;
  auto string_at = [&v](const char* key) { return json::find_string(v, key); };
  const std::string* got_token = string_at("token");
  if (!got_token || token.empty() || *got_token != token) {
    return std::unexpected("the bridge refuses a message that is not from the application page");
  }
  const std::string* kind = string_at("kind");
  BridgeMessage message;
  const std::string* name = nullptr;
  if (kind && *kind == "invoke") {
    message.kind = BridgeMessage::Kind::Invoke;
    name = string_at("name");
  } else if (kind && *kind == "shell") {
    message.kind = BridgeMessage::Kind::Shell;
    name = string_at("op");
  } else {
    return std::unexpected("the bridge message has no known kind");
  }
  if (!name) return std::unexpected("the bridge message names no command");
  message.name = *name;
  const std::string* call = string_at("call");
  if (!call || !valid_call_id(*call)) return std::unexpected("the bridge message has no call id");
  message.call = *call;
  const json::Value* args = json::find_member(v, "args");
  message.args = !args || args->is_null() ? json::Value::object() : *args;
  return message;
}

bool shell_command_allowed(const GeneratedContext& context, std::string_view op) {
  return std::binary_search(context.allowed_commands.begin(), context.allowed_commands.end(), op);
}

std::string shell_command_refused(std::string_view op) {
  return std::string(op) + " not allowed for the main window";
}

bool valid_event_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_';
  });
}

bool valid_call_id(std::string_view call) {
  return !call.empty() && call.size() <= kMaxCallIdBytes &&
         std::all_of(call.begin(), call.end(),
                     [](unsigned char c) { return std::isxdigit(c) || c == ':'; });
}

std::string mint_bridge_token() {
  std::array<unsigned char, 16> bytes{};
  // Without randomness the bridge stays shut: an empty token matches nothing.
  if (!platform::fill_random(bytes)) return {};
  return digest::to_hex(bytes);
}

std::string bridge_script(std::string_view token) {
  return replace_all(replace_all(std::string(kScript), "@TOKEN@", token), "@RESIZED@",
                     kResizedEvent);
}

std::string event_delivery_script(std::string_view event, std::string_view payload_json) {
  auto name = app::write_json_value(json::Value(std::string(event)));
  return "window.__KIV_BRIDGE_DELIVER__ && window.__KIV_BRIDGE_DELIVER__(" +
         (name ? *name : std::string("\"\"")) + ", " + std::string(payload_json) + ");";
}

std::string answer_delivery_script(std::string_view call, bool resolved, std::string_view text) {
  // The text goes in as a string literal; JSON's string form is one.
  auto literal = app::write_json_value(json::Value(std::string(text)));
  if (!literal) {
    resolved = false;
    literal = std::string("\"the answer could not be written for the page\"");
  }
  std::string script = "window.__KIV_BRIDGE_ANSWER__ && window.__KIV_BRIDGE_ANSWER__(\"";
  script.append(call);
  script.append(resolved ? "\", true, " : "\", false, ");
  script.append(*literal);
  script.append(");");
  return script;
}

}  // namespace kiv::shell
