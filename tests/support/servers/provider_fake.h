// A model provider on 127.0.0.1 for tests (no real provider can run here):
// cpp-httplib, https with a test CA's certificate when one is given. Every
// POST is recorded and answered by a script called with the request and
// its index; an answer may fail with any status, stall until the fake is
// released, or replay a provider's recorded event stream (a text reply or
// one that asks for tools). Users link kiv::httplib.
#pragma once

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/servers/temp_dir.h"
#include "tests/support/servers/test_ca.h"
#include "tests/support/servers/tls_fake_server.h"

namespace kiv::testing {

struct RecordedRequest {
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;  // as received
  std::string body;
  int remote_port = 0;  // the client's end: one port a connection

  std::vector<std::string> values(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [n, v] : headers) {
      if (n.size() == name.size() &&
          std::equal(n.begin(), n.end(), name.begin(),
                     [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
        out.push_back(v);
      }
    }
    return out;
  }
};

struct ScriptedAnswer {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  bool stall = false;  // hold the answer until the fake is released
};

// A failure answer: any status, the provider's error body as given.
inline ScriptedAnswer failing_answer(int status, std::string body) {
  ScriptedAnswer a;
  a.status = status;
  a.body = std::move(body);
  return a;
}

// A recorded event stream of a provider, e.g. "openai_chat/tool_calls.sse"
// under the transcripts directory; an empty body when it cannot be read.
inline ScriptedAnswer transcript_answer(const std::filesystem::path& transcripts,
                                        const std::string& name) {
  ScriptedAnswer a;
  auto body = read_file(transcripts / name);
  a.body = body ? *body : std::string();
  a.content_type = "text/event-stream";
  return a;
}

class ProviderFake {
 public:
  using Script = std::function<ScriptedAnswer(const RecordedRequest&, std::size_t index)>;

  // Answers by prompt: the first rule whose text occurs in the request
  // body, else the fallback.
  struct PromptRule {
    std::string contains;
    ScriptedAnswer answer;
  };
  static Script by_prompt(std::vector<PromptRule> rules, ScriptedAnswer fallback) {
    return [rules = std::move(rules), fallback = std::move(fallback)](const RecordedRequest& r,
                                                                      std::size_t) {
      for (const PromptRule& rule : rules) {
        if (r.body.find(rule.contains) != std::string::npos) return rule.answer;
      }
      return fallback;
    };
  }

  // By default each answer closes its connection ("Connection: close"), so
  // that stopping the fake never waits for a client's idle connection;
  // `keep` holds a connection open for the next request, as providers do,
  // for up to 3 s between requests (the stop waits as long).
  enum class Connections { close_each, keep };

  explicit ProviderFake(Script script, const TestCa* tls = nullptr,
                        Connections connections = Connections::close_each)
      : script_(std::move(script)),
        server_(tls ? make_tls_fake_server(*tls) : std::make_unique<httplib::Server>()),
        scheme_(tls ? "https" : "http") {
    server_->Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
      RecordedRequest recorded{req.path, {}, req.body, req.remote_port};
      for (const auto& [name, value] : req.headers) recorded.headers.emplace_back(name, value);
      std::size_t index;
      {
        std::lock_guard lock(mutex_);
        index = requests_.size();
        requests_.push_back(recorded);
      }
      ScriptedAnswer answer = script_(recorded, index);
      if (answer.stall) {
        std::unique_lock lock(mutex_);
        stalled_ = true;
        ++holding_;
        changed_.notify_all();
        changed_.wait_for(lock, std::chrono::seconds(20), [this] { return released_; });
        --holding_;
        changed_.notify_all();
      }
      res.status = answer.status;
      for (const auto& [n, v] : answer.headers) res.set_header(n, v);
      res.set_content(answer.body, answer.content_type);
    });
    // As a provider's front server: the head and body of an answer go out
    // at once, not the body after the delayed ACK of the head (40 ms on a
    // kept connection).
    server_->set_tcp_nodelay(true);
    if (connections == Connections::keep) {
      server_->set_keep_alive_timeout(3);
    } else {
      server_->set_keep_alive_max_count(1);
    }
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // A stop before the loop runs would be lost and the join would hang.
    for (int i = 0; i < 5000 && !server_->is_running(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  ~ProviderFake() {
    release();
    server_->stop();
    thread_.join();
  }

  std::string origin() const { return scheme_ + "://127.0.0.1:" + std::to_string(port_); }
  std::vector<RecordedRequest> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // The connections the requests came over, told apart by the client's port.
  std::size_t connections() {
    std::lock_guard lock(mutex_);
    std::vector<int> ports;
    for (const auto& r : requests_) {
      if (std::find(ports.begin(), ports.end(), r.remote_port) == ports.end()) {
        ports.push_back(r.remote_port);
      }
    }
    return ports.size();
  }
  bool wait_stalled(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [this] { return stalled_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  // Ready for the next stall: once the stalled answers have gone out,
  // `wait_stalled` waits for a new one and a new stall holds until the
  // next `release`.
  void rearm() {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(20), [this] { return holding_ == 0; });
    stalled_ = false;
    released_ = false;
  }

 private:
  Script script_;
  std::unique_ptr<httplib::Server> server_;
  std::string scheme_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<RecordedRequest> requests_;
  bool stalled_ = false;
  bool released_ = false;
  int holding_ = 0;  // stalled answers not yet sent
};

}  // namespace kiv::testing
