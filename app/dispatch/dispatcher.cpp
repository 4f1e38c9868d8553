/*
 * Finds a command by binary search and routes it by mode. A synchronous command is run and
 * answered before `dispatch_command` returns; any other is moved, reply handle included, into a
 * detached task that answers later. Both paths end in `deliver`, which turns the answer into a
 * resolve or a reject.
 */
#include "app/dispatch/dispatcher.h"

#include <fmt/format.h>

#include <algorithm>

namespace kiv::app {
namespace {

// The table must be sorted in exactly this order or `find` misses entries. Length decides first,
// so "zz" comes before "aaa".
bool by_length_then_bytes(std::string_view a, std::string_view b) {
  return a.size() != b.size() ? a.size() < b.size() : a < b;
}

void deliver(ReplyHandle& reply, Answer answer) {
  if (answer.resolved) {
    reply.resolve(std::move(answer.text));
  } else {
    reply.reject(std::move(answer.text));
  }
}

// `cmd` is in the static command table; `context` is the dispatcher's, whose
// owner shuts the runtime down (which ends this task) before it goes.
platform::Task<void> run_detached(const Command* cmd, Invocation invocation,
                                  CommandContext* context) {
  // Only the arguments are moved out. The reply stays in this coroutine's frame, so a task
  // destroyed while waiting still rejects through the handle's destructor.
  Answer answer = co_await cmd->run_async(*cmd, std::move(invocation.args), *context);
  deliver(invocation.reply, std::move(answer));
}

}  // namespace

Dispatcher::Dispatcher(std::span<const Command> table, CommandContext context)
    : table_(table), context_(context) {}

const Command* Dispatcher::find(std::string_view name) const {
  auto it = std::lower_bound(
      table_.begin(), table_.end(), name,
      [](const Command& c, std::string_view n) { return by_length_then_bytes(c.name, n); });
  // The search yields the first entry not ordered before `name`, which can be a different command.
  if (it == table_.end() || it->name != name) return nullptr;
  return &*it;
}

bool Dispatcher::dispatch_command(Invocation& invocation) {
  const Command* cmd = find(invocation.command);
  if (!cmd) return false;
  if (cmd->mode == Mode::Sync) {
    deliver(invocation.reply, cmd->run_sync(*cmd, invocation.args, context_));
  } else {
    context_.runtime->spawn(run_detached(cmd, std::move(invocation), &context_));
  }
  return true;
}

std::string command_not_found(std::string_view name) {
  return fmt::format("Command {} not found", name);
}

}  // namespace kiv::app
