// Command descriptors: a name, a mode and a body whose parameters say what
// the dispatcher resolves for it, in order. A parameter is an injected object
// (`AppHandle&`, `AppState&`, `center::Runtime&`, `updates::UpdateService&`,
// `platform::AsyncRuntime&` for bodies that run blocking work without the
// state) or an argument decoded by `ArgReader<T>` (`std::optional<T>` for optional
// ones). Bodies return an `Envelope` (or `platform::Task<Envelope>` in async
// commands); `open_external` alone returns a `PlainAnswer`, and
// `mail_attachment_save` a `platform::Task<EnvelopeOrError>`.
//
//   command<&mail_list>(Mode::Async, "mail_list", {"state", "accountId", ...})
//
// Keys are the argument names, one per parameter; injected objects use their
// fixed keys ("state", "runtime", "service", "app", "async").
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "app/app_state.h"
#include "app/dispatch/app_handle.h"
#include "app/dispatch/args.h"
#include "app/dispatch/invocation.h"
#include "app/dispatch/managed_state.h"
#include "app/envelope.h"
#include "platform/async_runtime.h"

// Managed objects above the dispatcher, named here only as parameter types;
// the bodies that take them include their headers.
namespace kiv::center {
struct Runtime;
}
namespace kiv::updates {
struct UpdateService;
}

namespace kiv::app {

enum class Mode { Sync, Async };

// What the caller gets: resolved with JSON text or rejected with a text.
struct Answer {
  bool resolved;
  std::string text;
};

// The answer of a command that does not use the envelope: resolved with the
// JSON value, or rejected with the text.
using PlainAnswer = std::expected<json::Value, std::string>;

// The answer of a command that can also fail with the shell's command
// error: the envelope, or the rejection text (no envelope is written).
using EnvelopeOrError = std::expected<Envelope, std::string>;

struct CommandContext {
  AppHandle* app;
  ManagedState* managed;
  platform::AsyncRuntime* runtime;
};

struct Command;
using SyncRunner = Answer (*)(const Command&, const Payload&, CommandContext&);
using AsyncRunner = platform::Task<Answer> (*)(const Command&, Payload, CommandContext&);

inline constexpr std::size_t kMaxParams = 8;

struct Command {
  std::string_view name;
  Mode mode;
  std::array<std::string_view, kMaxParams> keys{};
  std::size_t key_count = 0;
  std::size_t arity = 0;
  SyncRunner run_sync = nullptr;
  AsyncRunner run_async = nullptr;
};

// Serialises the body's result; failures are redacted on the way out.
Answer finish_envelope(const Envelope& envelope);
Answer finish_plain(const PlainAnswer& answer);

std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason);
std::string not_managed(std::string_view key, std::string_view command);
std::string unbuilt_message(std::string_view command);

// An AI back end without its installation has one cause in this program:
// the journal file could not be used at start-up. Its internal text is
// answered in the user's words; every other error is unchanged.
AppError journal_answer(AppError error);

namespace detail {

template <class T>
struct Managed : std::false_type {};
template <>
struct Managed<AppState> : std::true_type {};
template <>
struct Managed<center::Runtime> : std::true_type {};
template <>
struct Managed<updates::UpdateService> : std::true_type {};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {
  using Inner = T;
};

// Storage for one resolved parameter, handed to the body by `get()`.
template <class P>
struct Slot {
  using V = std::decay_t<P>;
  std::optional<V> value;
  V&& get() { return std::move(*value); }
};
template <>
struct Slot<AppHandle&> {
  AppHandle* handle = nullptr;
  AppHandle& get() { return *handle; }
};
template <>
struct Slot<platform::AsyncRuntime&> {
  platform::AsyncRuntime* runtime = nullptr;
  platform::AsyncRuntime& get() { return *runtime; }
};
template <class T>
requires Managed<T>::value struct Slot<T&> {
  std::shared_ptr<T> object;
  T& get() { return *object; }
};

const json::Value* find_key(const Payload& args, std::string_view key, bool& bytes);

template <class P>
bool resolve(Slot<P>& slot, const Command& cmd, std::size_t index, const Payload& args,
             CommandContext& ctx, std::string& error) {
  const std::string_view key = cmd.keys[index];
  if constexpr (std::is_same_v<P, AppHandle&>) {
    slot.handle = ctx.app;
    return true;
  } else if constexpr (std::is_same_v<P, platform::AsyncRuntime&>) {
    slot.runtime = ctx.runtime;
    return true;
  } else if constexpr (std::is_lvalue_reference_v<P>) {
    using T = std::remove_reference_t<P>;
    static_assert(Managed<T>::value, "reference parameters name managed objects");
    slot.object = ctx.managed->get<T>();
    if (!slot.object) {
      error = not_managed(key, cmd.name);
      return false;
    }
    return true;
  } else {
    using V = std::decay_t<P>;
    bool bytes = false;
    const json::Value* found = find_key(args, key, bytes);
    if (bytes) {
      error = invalid_args(key, cmd.name,
                           "command " + std::string(cmd.name) + " expected a value for key " +
                               std::string(key) + " but the IPC call used a bytes payload");
      return false;
    }
    if constexpr (IsOptional<V>::value) {
      if (!found || found->is_null()) {
        slot.value.emplace(std::nullopt);
        return true;
      }
      auto read = ArgReader<typename IsOptional<V>::Inner>::read(*found);
      if (!read) {
        error = invalid_args(key, cmd.name, read.error());
        return false;
      }
      slot.value.emplace(std::move(*read));
      return true;
    } else {
      if (!found) {
        error = invalid_args(
            key, cmd.name,
            "command " + std::string(cmd.name) + " missing required key " + std::string(key));
        return false;
      }
      auto read = ArgReader<V>::read(*found);
      if (!read) {
        error = invalid_args(key, cmd.name, read.error());
        return false;
      }
      slot.value.emplace(std::move(*read));
      return true;
    }
  }
}

template <class... P, std::size_t... I>
bool resolve_all(std::tuple<Slot<P>...>& slots, const Command& cmd, const Payload& args,
                 CommandContext& ctx, std::string& error, std::index_sequence<I...>) {
  // Left to right, stopping at the first failure.
  return (resolve<P>(std::get<I>(slots), cmd, I, args, ctx, error) && ...);
}

template <class R>
Answer finish(R&& result) {
  if constexpr (std::is_same_v<std::decay_t<R>, PlainAnswer>) {
    return finish_plain(result);
  } else if constexpr (std::is_same_v<std::decay_t<R>, EnvelopeOrError>) {
    if (!result) return Answer{false, result.error()};
    return finish_envelope(*result);
  } else {
    return finish_envelope(result);
  }
}

template <class F>
struct Signature;
template <class R, class... P>
struct Signature<R (*)(P...)> {
  using Result = R;
  using Slots = std::tuple<Slot<P>...>;
  static constexpr std::size_t arity = sizeof...(P);
  template <auto Body>
  static Answer run_sync(const Command& cmd, const Payload& args, CommandContext& ctx) {
    Slots slots;
    std::string error;
    if (!resolve_all<P...>(slots, cmd, args, ctx, error, std::index_sequence_for<P...>{})) {
      return {false, std::move(error)};
    }
    return std::apply([](auto&... s) { return finish(Body(s.get()...)); }, slots);
  }
  template <auto Body>
  static platform::Task<Answer> run_async(const Command& cmd, Payload args, CommandContext& ctx) {
    Slots slots;
    std::string error;
    if (!resolve_all<P...>(slots, cmd, args, ctx, error, std::index_sequence_for<P...>{})) {
      co_return Answer{false, std::move(error)};
    }
    if constexpr (std::is_same_v<R, platform::Task<Envelope>> ||
                  std::is_same_v<R, platform::Task<EnvelopeOrError>>) {
      auto outcome = co_await std::apply([](auto&... s) { return Body(s.get()...); }, slots);
      co_return finish(outcome);
    } else {
      co_return std::apply([](auto&... s) { return finish(Body(s.get()...)); }, slots);
    }
  }
};

template <class... P>
Answer run_unbuilt_sync(const Command& cmd, const Payload& args, CommandContext& ctx) {
  std::tuple<Slot<P>...> slots;
  std::string error;
  if (!resolve_all<P...>(slots, cmd, args, ctx, error, std::index_sequence_for<P...>{})) {
    return {false, std::move(error)};
  }
  return finish(Envelope::failure(AppError("INTERNAL", unbuilt_message(cmd.name))));
}

template <class... P>
platform::Task<Answer> run_unbuilt_async(const Command& cmd, Payload args, CommandContext& ctx) {
  co_return run_unbuilt_sync<P...>(cmd, args, ctx);
}

Command describe(Mode mode, std::string_view name, std::initializer_list<std::string_view> keys,
                 std::size_t arity);

}  // namespace detail

template <auto Body>
Command command(Mode mode, std::string_view name, std::initializer_list<std::string_view> keys) {
  using Sig = detail::Signature<decltype(Body)>;
  Command cmd = detail::describe(mode, name, keys, Sig::arity);
  if (mode == Mode::Sync) {
    // A coroutine body cannot run on the dispatching thread; such a command
    // keeps no sync runner and the table check refuses it.
    if constexpr (!std::is_same_v<typename Sig::Result, platform::Task<Envelope>> &&
                  !std::is_same_v<typename Sig::Result, platform::Task<EnvelopeOrError>>) {
      cmd.run_sync = &Sig::template run_sync<Body>;
    }
  } else {
    cmd.run_async = &Sig::template run_async<Body>;
  }
  return cmd;
}

// A command whose owner is not built yet: arguments are decoded as declared
// and the body answers INTERNAL.
template <class... P>
Command unbuilt(Mode mode, std::string_view name, std::initializer_list<std::string_view> keys) {
  Command cmd = detail::describe(mode, name, keys, sizeof...(P));
  if (mode == Mode::Sync) {
    cmd.run_sync = &detail::run_unbuilt_sync<P...>;
  } else {
    cmd.run_async = &detail::run_unbuilt_async<P...>;
  }
  return cmd;
}

}  // namespace kiv::app
