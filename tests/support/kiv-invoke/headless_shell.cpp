/*
 * Stands in for the desktop: what the program asks of its shell becomes a JSON line on stdout, a
 * log line or a scripted answer. Events, replies, opened files and dialogs all end in write_line,
 * which keeps lines from different threads apart. reply_for counts a reply as pending before
 * handing it out, and its handle lowers the count after its line is written. wait_for_answers
 * sleeps on that count, and request_exit uses it to let answers out first. Output, pending count
 * and save answers have a mutex each.
 */
#include "tests/support/kiv-invoke/headless_shell.h"

#include <cstdio>
#include <cstdlib>
#include <functional>

#include <fstream>

#include "app/json_text.h"
#include "app/shell/notify/desktop_notifier.h"
#include "base/digest.h"
#include "base/log.h"

namespace kiv::invoke {
namespace {

class LineNotifier final : public shell::Notifier {
 public:
  explicit LineNotifier(std::function<void(const json::Value&)> write) : write_(std::move(write)) {}
  std::expected<void, std::string> notify(const std::string& title,
                                          const std::string& body) override {
    json::Value line = json::Value::object();
    line["notification"] = json::Value{{"title", title}, {"body", body}};
    write_(line);
    return {};
  }

 private:
  std::function<void(const json::Value&)> write_;
};

}  // namespace

HeadlessShell::HeadlessShell() {
  if (shell::session_bus_configured()) {
    notifier_ = std::make_unique<shell::DesktopNotifier>("KIV Mail");
  } else {
    // The callback holds this, so the notifier must go before the members that write_line uses;
    // the destructor resets it first.
    notifier_ =
        std::make_unique<LineNotifier>([this](const json::Value& line) { write_line(line); });
  }
}

// The notifier's thread may still show what is queued.
HeadlessShell::~HeadlessShell() { notifier_.reset(); }

void HeadlessShell::write_line(const json::Value& line) {
  auto text = app::write_json_value(line);
  // A value that cannot be written as JSON is replaced by an "error" line, so the reader still
  // gets one line for it.
  if (!text) text = app::write_json_value(json::Value{{"error", text.error()}});
  std::lock_guard lock(out_mutex_);
  std::fwrite(text->data(), 1, text->size(), stdout);
  std::fputc('\n', stdout);
  // A piped stdout is block-buffered: without the flush a test would wait for a line still in the
  // buffer, and std::_Exit in request_exit need not flush it either.
  std::fflush(stdout);
}

void HeadlessShell::emit(std::string_view event, const json::Value& payload) {
  json::Value line = json::Value::object();
  line["event"] = event;
  line["payload"] = payload;
  write_line(line);
}

std::expected<void, std::string> HeadlessShell::open_url(const std::string& url) {
  kiv::log::line("kiv-invoke", "open " + url);
  return {};
}

std::expected<void, std::string> HeadlessShell::open_path(const std::filesystem::path& path) {
  if (package_opener_ == PackageOpener::Missing)
    return std::unexpected(std::string("no application opens Debian packages"));
  if (package_opener_ == PackageOpener::Refusing)
    return std::unexpected(std::string("the installer could not be started"));
  json::Value record = json::Value::object();
  record["path"] = path.string();
  std::ifstream in(path, std::ios::binary);
  digest::Sha256Stream hash;
  std::string block(65'536, '\0');
  // The last read comes up short and ends the loop, so gcount matters: 70,000 bytes are hashed as
  // 65,536 and then 4,464.
  while (in) {
    in.read(block.data(), static_cast<std::streamsize>(block.size()));
    hash.update(std::string_view(block.data(), static_cast<std::size_t>(in.gcount())));
  }
  record["sha256"] = digest::to_hex(hash.finish());
  json::Value line = json::Value::object();
  line["openPath"] = std::move(record);
  write_line(line);
  return {};
}

bool HeadlessShell::request_exit(int code) {
  wait_for_answers();
  json::Value line = json::Value::object();
  line["exit"] = code;
  write_line(line);
  std::_Exit(code);
}

void HeadlessShell::ask_save_path(std::string suggested_name, SavePathAnswer answer) {
  json::Value line = json::Value::object();
  line["saveDialog"] = json::Value{{"suggestedName", suggested_name}};
  write_line(line);
  std::optional<std::string> scripted;
  {
    std::lock_guard lock(dialog_mutex_);
    if (!save_answers_.empty()) {
      scripted = std::move(save_answers_.front());
      save_answers_.pop_front();
    }
  }
  // The answer runs after dialog_mutex_ is released, so it may open another dialog or queue an
  // answer without a deadlock.
  if (!scripted || *scripted == "cancel") {
    answer(std::nullopt);
  } else {
    answer(std::filesystem::path(*scripted));
  }
}

void HeadlessShell::script_save_dialog(std::string answer) {
  std::lock_guard lock(dialog_mutex_);
  save_answers_.push_back(std::move(answer));
}

app::ReplyHandle HeadlessShell::reply_for(json::Value id) {
  {
    std::lock_guard lock(pending_mutex_);
    ++pending_;
  }
  return app::ReplyHandle([this, id = std::move(id)](bool resolved, std::string text) {
    json::Value line = json::Value::object();
    line["id"] = id;
    if (resolved) {
      // Text that does not parse as JSON is passed on as a plain JSON string.
      auto parsed = app::read_json_value(text);
      line["resolve"] = parsed ? *parsed : json::Value(text);
    } else {
      line["reject"] = text;
    }
    write_line(line);
    // Counted down after the write, so a count of zero means that the lines are already out.
    std::lock_guard lock(pending_mutex_);
    if (--pending_ == 0) idle_.notify_all();
  });
}

void HeadlessShell::reject(const json::Value& id, const std::string& text) {
  json::Value line = json::Value::object();
  line["id"] = id;
  line["reject"] = text;
  write_line(line);
}

void HeadlessShell::wait_for_answers() {
  std::unique_lock lock(pending_mutex_);
  idle_.wait(lock, [this] { return pending_ == 0; });
}

}  // namespace kiv::invoke
