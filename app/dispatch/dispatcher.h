// The dispatcher: matches a command name against the table, then runs the
// command on the calling thread (synchronous commands) or as a detached task
// on the async runtime (all others). It keeps no state between calls.
#pragma once

#include <span>
#include <string_view>

#include "app/dispatch/command.h"
#include "app/dispatch/invocation.h"

namespace kiv::app {

class Dispatcher {
 public:
  Dispatcher(std::span<const Command> table, CommandContext context);

  // True when the name is in the table: the invocation has then been taken
  // over and is answered now or by its task. False leaves it untouched for
  // the shell to reject ("Command … not found").
  bool dispatch_command(Invocation& invocation);

  const Command* find(std::string_view name) const;

 private:
  std::span<const Command> table_;  // sorted by length, then bytes
  CommandContext context_;
};

// The rejection the shell gives a name the dispatcher does not know.
std::string command_not_found(std::string_view name);

}  // namespace kiv::app
