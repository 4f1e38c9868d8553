// The window's first loads (the account list, the first enabled account's
// folders, its inbox's first page, and beside them the mail center's
// accounts), run by the back end once set-up has ended, while the web process
// is still starting. The page's document then carries their answers in a
// JSON data block, and the inbox is drawn without a round trip queued behind
// React's first render: the list waits on both account lists.
//
// Each load is sent as the page's hooks send it, arguments byte for byte,
// and the account and inbox are picked as the page picks them: an answer
// the page does not ask for in exactly that form is simply not used.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_value.h"

namespace kiv::shell {

inline constexpr std::string_view kFirstLoadsElementId = "kiv-first-loads";
// The page's first page of a folder's rows.
inline constexpr int kFirstPageLimit = 100;

struct FirstLoad {
  std::string command;
  std::optional<json::Value> args;  // nothing: the page sends none
  std::string reply;                // the reply envelope's JSON text, "ok" true
};

// The arguments as the page writes them, members in its order.
json::Value folder_list_args(std::string_view account_id);
json::Value first_page_args(std::string_view account_id, std::string_view folder_id);

// The page's picks from a reply envelope: the first account not disabled,
// and the folder with special use "inbox", else the first folder.
std::optional<std::string> first_enabled_account(const json::Value& account_list_reply);
std::optional<std::string> inbox_of(const json::Value& folder_list_reply);

// `<script type="application/json" id="kiv-first-loads">[…]</script>`, every
// "<" of the JSON written as \u003c so that no text inside ends the element
// or opens a comment; empty when there is nothing to carry.
std::string first_loads_block(std::span<const FirstLoad> loads);

// The document with the block placed before its last "</body>", or at its end.
std::string with_first_loads(std::string document, std::string_view block);

// Sends one command as the page would, with an object of arguments; the
// answer comes once, from any thread: resolved with JSON text or rejected.
using FirstLoadAnswer = std::move_only_function<void(bool resolved, std::string text)>;
using SendFirstLoad =
    std::function<void(std::string command, json::Value args, FirstLoadAnswer answer)>;

class FirstLoads : public std::enable_shared_from_this<FirstLoads> {
 public:
  // Sends the account list and the mail center's accounts at once; each
  // successful answer of the account list's chain sends its next load.
  static std::shared_ptr<FirstLoads> start(SendFirstLoad send);

  // `ready` runs once the chain has ended: at once when it has, else on the
  // thread of the answer that ends it.
  void when_done(std::move_only_function<void()> ready);

  // The block for one document, given once: a call before the chain has
  // ended gives nothing and what it brings later is dropped.
  std::string take_block();

  // True the first time the page asks over the bridge for a load its
  // document carried (`args` as the bridge hands them on): the page and the
  // back end disagree on its form, or the answer was dropped untaken.
  bool asked_again(std::string_view command, const json::Value& args);

  // The commands the block held, in order (the mail center's last),
  // separated by spaces.
  std::string carried_commands();

  explicit FirstLoads(SendFirstLoad send) : send_(std::move(send)) {}

 private:
  void send(std::string command, std::optional<json::Value> args);
  void on_answer(std::string command, std::optional<json::Value> args, bool resolved,
                 std::string text);
  // One of the two runs of loads has ended; the chain ends with the second.
  void end_run();

  SendFirstLoad send_;
  std::mutex mutex_;
  std::vector<FirstLoad> loads_;     // the account list's chain, in order
  std::optional<FirstLoad> center_;  // the mail center's accounts
  int runs_ = 2;
  std::vector<std::move_only_function<void()>> waiting_;
  std::vector<std::string> carried_;  // the loads the block held, not asked for again yet
  std::string carried_commands_;
  bool done_ = false;
  bool taken_ = false;
};

}  // namespace kiv::shell
