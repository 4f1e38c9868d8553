/*
 * Runs two independent chains of requests and packs their successful replies into a script element
 * for the page. `start` sends both first commands; `on_answer` stores a good reply and picks the
 * next request from it, while a failure or a finished chain goes to `end_run`, whose second call
 * releases the callbacks given to `when_done`. From then on `take_block` hands the replies out
 * once, and `asked_again` compares later page requests with them. One mutex guards the shared
 * state and is not held while requests are sent or callbacks run.
 */
#include "app/shell/first_loads.h"

#include <algorithm>
#include <utility>

#include "app/json_text.h"
#include "base/json.h"

namespace kiv::shell {
namespace {

// The reply's "data" when the envelope says "ok": true.
const json::Value* ok_data(const json::Value& reply) {
  if (!reply.is_object()) return nullptr;
  auto ok = reply.find("ok");
  // The type is tested before the value is read, so "ok": "true" or "ok": 1 counts as a failure.
  if (ok == reply.end() || !ok->is_boolean() || !ok->get<bool>()) return nullptr;
  return json::find_member(reply, "data");
}

// As the page's `!a.disabled` reads a member.
bool truthy(const json::Value& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  return !v.is_null();
}

std::string written(const json::Value& value) {
  auto text = app::write_json_value(value);
  return text ? *text : std::string("null");
}

std::string load_key(std::string_view command, const json::Value& args) {
  return std::string(command) + " " + written(args);
}

}  // namespace

json::Value folder_list_args(std::string_view account_id) {
  json::Value args = json::Value::object();
  args["accountId"] = std::string(account_id);
  return args;
}

json::Value first_page_args(std::string_view account_id, std::string_view folder_id) {
  json::Value args = json::Value::object();
  args["accountId"] = std::string(account_id);
  args["folderId"] = std::string(folder_id);
  args["offset"] = 0;
  args["limit"] = kFirstPageLimit;
  return args;
}

std::optional<std::string> first_enabled_account(const json::Value& account_list_reply) {
  const json::Value* data = ok_data(account_list_reply);
  if (!data || !data->is_array()) return std::nullopt;
  for (const auto& account : *data) {
    if (!account.is_object()) continue;
    auto disabled = account.find("disabled");
    if (disabled != account.end() && truthy(*disabled)) continue;
    const std::string* id = json::find_string(account, "id");
    // The search ends at the first enabled account even when it has no string id; a later account
    // is not tried.
    return id ? std::optional<std::string>(*id) : std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string> inbox_of(const json::Value& folder_list_reply) {
  const json::Value* data = ok_data(folder_list_reply);
  if (!data || !data->is_array() || data->empty()) return std::nullopt;
  // The fallback: with uses "sent", "inbox", "inbox" the second folder wins, and with no "inbox"
  // at all the first stays picked.
  const json::Value* pick = &data->front();
  for (const auto& folder : *data) {
    const std::string* use = folder.is_object() ? json::find_string(folder, "specialUse") : nullptr;
    if (use && *use == "inbox") {
      pick = &folder;
      break;
    }
  }
  const std::string* id = pick->is_object() ? json::find_string(*pick, "id") : nullptr;
  return id ? std::optional<std::string>(*id) : std::nullopt;
}

std::string first_loads_block(std::span<const FirstLoad> loads) {
  if (loads.empty()) return {};
  std::string json = "[";
  for (const auto& load : loads) {
    if (json.size() > 1) json += ',';
    json += "{\"command\":" + written(json::Value(load.command));
    if (load.args) json += ",\"args\":" + written(*load.args);
    // The reply goes in as raw JSON text, not as a quoted string; `on_answer` has parsed it before
    // storing it.
    json += ",\"reply\":" + load.reply + "}";
  }
  json += ']';
  // In JSON text "<" stands only inside strings, where \u003c reads the same.
  std::string escaped;
  // Each escape adds five bytes, so 64 spare bytes cover twelve of them before the string has to
  // grow.
  escaped.reserve(json.size() + 64);
  for (char c : json) {
    if (c == '<') {
      escaped += "\\u003c";
    } else {
      escaped += c;
    }
  }
  return "<script type=\"application/json\" id=\"" + std::string(kFirstLoadsElementId) + "\">" +
         escaped + "</script>";
}

std::string with_first_loads(std::string document, std::string_view block) {
  if (block.empty()) return document;
  std::size_t at = document.rfind("</body>");
  document.insert(at == std::string::npos ? document.size() : at, block);
  return document;
}

std::shared_ptr<FirstLoads> FirstLoads::start(SendFirstLoad send) {
  auto chain = std::make_shared<FirstLoads>(std::move(send));
  // `runs_` already counts both runs, so an answer that arrives during this first send cannot end
  // the chain before the second command is out.
  chain->send("account_list", std::nullopt);
  chain->send("center_accounts", std::nullopt);
  return chain;
}

void FirstLoads::send(std::string command, std::optional<json::Value> args) {
  json::Value sent = args ? *args : json::Value::object();
  // The callback owns a reference to the chain and keeps it alive until the answer comes.
  // shared_from_this() needs the object to be held by a shared_ptr already, which is how `start`
  // creates it.
  send_(command, std::move(sent),
        [self = shared_from_this(), command, args = std::move(args)](bool resolved,
                                                                     std::string text) mutable {
          self->on_answer(std::move(command), std::move(args), resolved, std::move(text));
        });
}

void FirstLoads::on_answer(std::string command, std::optional<json::Value> args, bool resolved,
                           std::string text) {
  auto reply = resolved ? app::read_json_value(text) : std::unexpected(std::string());
  if (!reply || !ok_data(*reply)) return end_run();
  const std::string* sent_account = args ? json::find_string(*args, "accountId") : nullptr;
  // Copied now because `sent_account` points into `args`, which is moved into the stored load
  // below; the mail_list request still needs the id.
  const std::string account_id = sent_account ? *sent_account : std::string();
  const bool center = command == "center_accounts";
  bool dropped = false;
  {
    std::lock_guard lock(mutex_);
    dropped = taken_;
    if (!dropped) {
      FirstLoad load{command, std::move(args), std::move(text)};
      if (center) {
        center_ = std::move(load);
      } else {
        loads_.push_back(std::move(load));
      }
    }
  }
  // A dropped answer also stops its run, so nothing further is requested once the block has been
  // taken.
  if (dropped || center) return end_run();
  if (command == "account_list") {
    if (auto account = first_enabled_account(*reply)) {
      return send("folder_list", folder_list_args(*account));
    }
  } else if (command == "folder_list") {
    if (auto inbox = inbox_of(*reply))
      return send("mail_list", first_page_args(account_id, *inbox));
  }
  end_run();
}

void FirstLoads::end_run() {
  std::vector<std::move_only_function<void()>> ready;
  {
    std::lock_guard lock(mutex_);
    if (done_ || --runs_ > 0) return;
    // Set under the same lock as the swap, so a callback registered at the same moment either
    // lands in `ready` or sees `done_` and runs at once; none is lost.
    done_ = true;
    ready.swap(waiting_);
  }
  // Run without the lock, because a callback that calls `take_block` would otherwise deadlock on
  // the non-recursive mutex.
  for (auto& job : ready) job();
}

void FirstLoads::when_done(std::move_only_function<void()> ready) {
  {
    std::lock_guard lock(mutex_);
    if (!done_) {
      waiting_.push_back(std::move(ready));
      return;
    }
  }
  ready();
}

std::string FirstLoads::take_block() {
  std::lock_guard lock(mutex_);
  if (taken_) return {};
  taken_ = true;
  if (!done_) return {};
  std::vector<FirstLoad> loads = std::move(loads_);
  loads_.clear();
  if (center_) loads.push_back(*std::exchange(center_, std::nullopt));
  for (const auto& load : loads) {
    // Missing arguments are keyed as an empty object because `send` turns them into one, giving
    // `account_list {}`.
    carried_.push_back(load_key(load.command, load.args ? *load.args : json::Value::object()));
    carried_commands_ += (carried_commands_.empty() ? "" : " ") + load.command;
  }
  return first_loads_block(loads);
}

std::string FirstLoads::carried_commands() {
  std::lock_guard lock(mutex_);
  return carried_commands_;
}

bool FirstLoads::asked_again(std::string_view command, const json::Value& args) {
  std::lock_guard lock(mutex_);
  if (carried_.empty()) return false;
  auto at = std::find(carried_.begin(), carried_.end(), load_key(command, args));
  if (at == carried_.end()) return false;
  carried_.erase(at);
  return true;
}

}  // namespace kiv::shell
