/*
 * Turns command results into what the caller receives and holds the non-template helpers behind
 * the command templates. While a descriptor is built, `describe` fills it and ends the process on
 * a bad declaration. At call time `find_key` looks up one argument for `resolve`, which words its
 * failures with `invalid_args` and `not_managed`. Once a body has run, its envelope or plain value
 * is serialised by a finish function here.
 */
#include "app/dispatch/command.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

#include "app/json_text.h"
#include "app/redact.h"
#include "mail-ai/send/journal/host_installation.h"
#include "mail-ai/send/journal/journal_problem.h"

namespace kiv::app {

// Code and exact message must both match, so other AI_HOST errors keep their text. The code itself
// stays AI_HOST.
AppError journal_answer(AppError error) {
  if (error.code == "AI_HOST" && error.message == ai::kHostNotConfigured) {
    error.message = std::string(ai::kJournalUnusableMessage);
  }
  return error;
}

// A failed envelope still resolves, with the failure carried as JSON; only a serialisation error
// becomes a rejection.
Answer finish_envelope(const Envelope& envelope) {
  // Every failure is redacted, whichever subsystem it came from: tokens in
  // error texts must not reach the UI. An AI back end without its journal
  // answers in the user's words.
  auto text =
      envelope.ok()
          ? write_envelope(envelope)
          : write_envelope(Envelope::failure(journal_answer(redact_app_error(envelope.error()))));
  if (!text) return {false, std::move(text.error())};
  return {true, std::move(*text)};
}

Answer finish_plain(const PlainAnswer& answer) {
  // Unlike a failed envelope this is a rejection, and its text is redacted later, by
  // `ReplyHandle`.
  if (!answer) return {false, answer.error()};
  auto text = write_json_value(*answer);
  if (!text) return {false, std::move(text.error())};
  return {true, std::move(*text)};
}

std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

std::string not_managed(std::string_view key, std::string_view command) {
  return fmt::format(
      "state not managed for field `{}` on command `{}`. You must call `.manage()` before using "
      "this command",
      key, command);
}

std::string unbuilt_message(std::string_view command) {
  return fmt::format("{} is not available in this build", command);
}

namespace detail {

// Null covers a bytes payload, a non-object and an absent key; `bytes` singles out the first. A
// key holding JSON null yields a pointer, which points into `args` and must not outlive it.
const json::Value* find_key(const Payload& args, std::string_view key, bool& bytes) {
  bytes = false;
  if (std::holds_alternative<std::vector<std::uint8_t>>(args)) {
    bytes = true;
    return nullptr;
  }
  const auto& object = std::get<json::Value>(args);
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

Command describe(Mode mode, std::string_view name, std::initializer_list<std::string_view> keys,
                 std::size_t arity) {
  Command cmd;
  // Only views are stored, so the characters of the name and keys must outlive the descriptor.
  cmd.name = name;
  cmd.mode = mode;
  cmd.arity = arity;
  cmd.key_count = keys.size();
  // Must precede the copy below: `keys` has eight places, and a ninth key would be written past
  // its end.
  if (keys.size() != arity || arity > kMaxParams) {
    std::fprintf(stderr, "[dispatch] command %.*s declares %zu keys for %zu parameters\n",
                 static_cast<int>(name.size()), name.data(), keys.size(), arity);
    std::abort();
  }
  std::size_t i = 0;
  for (auto key : keys) cmd.keys[i++] = key;
  return cmd;
}

}  // namespace detail
}  // namespace kiv::app
