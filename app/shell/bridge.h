// The shell side of the page's script bridge, without the web view: the
// script injected at document start, the messages it posts, the check of
// shell operations against the window's capabilities, and the script that
// delivers an event.
//
// The page posts JSON text to the "kiv" message handler:
//   {"token": …, "call": "<document>:<n>", "kind": "invoke", "name": "ping", "args": {…}}
//   {"token": …, "call": …, "kind": "shell", "op": "window|minimize", "args": {…}}
// The token is minted per process and only the injected script (top frame,
// own pages) knows it, so frames inside the page cannot speak for it. Each
// call is answered once by a script the shell evaluates in the page
// (`answer_delivery_script`), never through a script value of the
// program's own: the program makes and holds no JavaScript engine objects.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "app/shell/generated_context.h"
#include "base/json_value.h"

namespace kiv::shell {

inline constexpr std::string_view kBridgeHandler = "kiv";
inline constexpr std::string_view kResizedEvent = "window://resized";

struct BridgeMessage {
  enum class Kind { Invoke, Shell } kind = Kind::Invoke;
  std::string name;  // the command, or the "area|command" of a shell operation
  json::Value args;  // an empty object when the page sent none
  std::string call;  // the id the answer goes back with
};

// Call ids as the injected script makes them: hex digits and ":".
inline constexpr std::size_t kMaxCallIdBytes = 64;
bool valid_call_id(std::string_view call);

std::expected<BridgeMessage, std::string> read_bridge_message(std::string_view text,
                                                              std::string_view token);

bool shell_command_allowed(const GeneratedContext& context, std::string_view op);
std::string shell_command_refused(std::string_view op);

// Event names as the page may use them: letters, digits, "-", "/", ":", "_".
bool valid_event_name(std::string_view name);

// A fresh random token (hex).
std::string mint_bridge_token();

std::string bridge_script(std::string_view token);

// Settles the page's call `call` (a valid call id): resolved with the JSON
// text `text`, or rejected with the text.
std::string answer_delivery_script(std::string_view call, bool resolved, std::string_view text);

// Hands the event to the page's listeners; `payload_json` is JSON text.
std::string event_delivery_script(std::string_view event, std::string_view payload_json);

}  // namespace kiv::shell
