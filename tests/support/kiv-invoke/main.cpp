// kiv-invoke: reads {"id": N, "command": "…", "args": {…}} lines on stdin,
// runs each through the real dispatcher and writes one line per answer:
// {"id": N, "resolve": <JSON>} or {"id": N, "reject": "text"}, plus
// {"event": "…", "payload": …} for every event. A request may carry
// "bytes": [..] instead of "args" to send a raw byte payload.
// {"saveDialog": "<path>"|"cancel"} queues the answer of the next save
// dialog; each dialog shown writes {"saveDialog": {"suggestedName": …}}.
//
// {"id": N, "probe": "open"|"look"|"journal"|"privacy"} opens an execution
// context of the AI back end and holds it, looks at the epoch and the held
// contexts, reads the journal connection's settings or lists the privacy log
// (execution_probe.h).
//
// Notifications are shown through the session bus when there is one, else
// written as {"notification": {"title": …, "body": …}}.
//
// Options: --without-state leaves the application state unregistered;
// --instant-sent-looks drops the sync pass's pauses between its looks for a
// sent copy in the Sent folder; --background starts the background tasks as
// the program's setup does, and ends them when stdin ends;
// --idle-cap-ms=N caps each background IDLE wait at N ms instead of a minute;
// --change-floor-ms=N spaces background runs that changes keep asking for
// from N ms (instead of 2 s) on; --reminder-period-ms=N ticks the reminder
// ticker every N ms instead of every minute.
// Update traffic: --update-connect-to=HOST:PORT:ADDR:PORT (repeatable) sends
// the built-in update hosts to a fake, --update-ca=FILE trusts that CA,
// --update-limits-ms=CATALOGUE,REQUEST,GUARD shortens the three time limits,
// --update-max-package-bytes=N bounds update packages at N bytes, and
// --no-package-opener makes the system have no installer for Debian
// packages, --package-opener-refuses one that fails to start. An opened installer is written as
// {"openPath": …}; an exit request as {"exit": code}, after which the process ends with that code.
// --provider-ca=FILE makes model providers' https trust only that CA.
// --assist-task-throws makes the model call of the summary and the digest
// throw on its thread instead of calling the model.
// --voice-upload-limit-ms=N gives the dictation upload N ms instead of 25 s.
// The data directory is $XDG_DATA_HOME, which must be set; the store is
// opened and migrated there as at start-up, and the private AI store beside
// it, probed with the core staged beside kiv-invoke (exit 101 when either
// fails; a journal file that cannot be used leaves the AI features off, as
// in the program).

#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "app/ai/contacts/ticker.h"
#include "app/ai/settings/settings.h"
#include "app/app_context.h"
#include "app/app_state.h"
#include "app/center/runtime.h"
#include "app/commands/network_settings.h"
#include "app/commands/table.h"
#include "app/dispatch/dispatcher.h"
#include "app/json_text.h"
#include "app/process_setup.h"
#include "app/setup/setup.h"
#include "app/setup/store_setup.h"
#include "app/updates/package_trust.h"
#include "app/updates/update_network.h"
#include "app/updates/update_service.h"
#include "mail-ai/backend/ai_backend.h"
#include "platform/async_runtime.h"
#include "tests/support/kiv-invoke/execution_probe.h"
#include "tests/support/kiv-invoke/headless_shell.h"

namespace {

using kiv::json::Value;

constexpr std::string_view kIdleCapOption = "--idle-cap-ms=";
constexpr std::string_view kChangeFloorOption = "--change-floor-ms=";
constexpr std::string_view kReminderPeriodOption = "--reminder-period-ms=";
constexpr std::string_view kUpdateConnectOption = "--update-connect-to=";
constexpr std::string_view kUpdateCaOption = "--update-ca=";
constexpr std::string_view kUpdateLimitsOption = "--update-limits-ms=";
constexpr std::string_view kUpdateMaxPackageOption = "--update-max-package-bytes=";
constexpr std::string_view kProviderCaOption = "--provider-ca=";
constexpr std::string_view kVoiceUploadLimitOption = "--voice-upload-limit-ms=";

// "A,B,C" as three positive millisecond counts.
bool read_update_limits(std::string_view text, kiv::updates::UpdateNetworkSettings& settings) {
  std::chrono::milliseconds* slots[] = {&settings.catalogue_limit, &settings.request_limit,
                                        &settings.guard_limit};
  for (int i = 0; i < 3; ++i) {
    const auto comma = text.find(',');
    if ((i < 2) == (comma == std::string_view::npos)) return false;
    unsigned long ms = 0;
    const std::string_view part = text.substr(0, comma);
    const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), ms);
    if (error != std::errc() || end != part.data() + part.size() || ms == 0) return false;
    *slots[i] = std::chrono::milliseconds(ms);
    text = i < 2 ? text.substr(comma + 1) : std::string_view();
  }
  return true;
}

// The milliseconds of `--option=N`; none when N is not a positive number.
std::optional<std::chrono::milliseconds> positive_ms(std::string_view arg,
                                                     std::string_view option) {
  const std::string_view digits = arg.substr(option.size());
  unsigned ms = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), ms);
  if (error != std::errc() || end != digits.data() + digits.size() || ms == 0) return std::nullopt;
  return std::chrono::milliseconds(ms);
}

std::optional<kiv::app::Invocation> read_request(const Value& line, std::string& error) {
  if (!line.is_object() || !line.contains("command") || !line["command"].is_string()) {
    error = "kiv-invoke: a request needs a \"command\" string";
    return std::nullopt;
  }
  kiv::app::Invocation inv;
  inv.command = line["command"].get<std::string>();
  if (auto bytes = line.find("bytes"); bytes != line.end() && bytes->is_array()) {
    std::vector<std::uint8_t> raw;
    for (const auto& b : *bytes) {
      if (!b.is_number_unsigned() || b.get<std::uint64_t>() > 255) {
        error = "kiv-invoke: \"bytes\" must be an array of byte values";
        return std::nullopt;
      }
      raw.push_back(b.get<std::uint8_t>());
    }
    inv.args = std::move(raw);
  } else if (auto args = line.find("args"); args != line.end()) {
    inv.args = *args;
  } else {
    inv.args = Value::object();
  }
  return inv;
}

}  // namespace

int main(int argc, char** argv) {
  kiv::app::prepare_process();
  bool with_state = true;
  bool instant_sent_looks = false;
  bool background = false;
  std::optional<std::chrono::milliseconds> idle_cap;
  std::optional<std::chrono::milliseconds> change_floor;
  std::optional<std::chrono::milliseconds> reminder_period;
  std::optional<std::chrono::milliseconds> voice_upload_limit;
  kiv::updates::UpdateNetworkSettings update_network;
  auto package_opener = kiv::invoke::HeadlessShell::PackageOpener::Present;
  std::optional<std::uint64_t> max_package_bytes;
  std::optional<std::string> provider_ca;
  bool assist_task_throws = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg(argv[i]);
    if (arg == "--no-package-opener")
      package_opener = kiv::invoke::HeadlessShell::PackageOpener::Missing;
    if (arg == "--package-opener-refuses")
      package_opener = kiv::invoke::HeadlessShell::PackageOpener::Refusing;
    if (arg.starts_with(kUpdateMaxPackageOption)) {
      const std::string_view n = arg.substr(kUpdateMaxPackageOption.size());
      std::uint64_t bytes = 0;
      const auto [end, error] = std::from_chars(n.data(), n.data() + n.size(), bytes);
      if (error != std::errc() || end != n.data() + n.size() || bytes == 0) {
        std::cerr << "kiv-invoke: " << kUpdateMaxPackageOption << " needs a positive number\n";
        return 2;
      }
      max_package_bytes = bytes;
    }
    if (arg.starts_with(kUpdateConnectOption)) {
      update_network.connect_to.emplace_back(arg.substr(kUpdateConnectOption.size()));
    }
    if (arg.starts_with(kUpdateCaOption))
      update_network.ca_file = arg.substr(kUpdateCaOption.size());
    if (arg.starts_with(kUpdateLimitsOption) &&
        !read_update_limits(arg.substr(kUpdateLimitsOption.size()), update_network)) {
      std::cerr << "kiv-invoke: " << kUpdateLimitsOption << " needs three positive numbers\n";
      return 2;
    }
    if (arg.starts_with(kProviderCaOption)) provider_ca = arg.substr(kProviderCaOption.size());
    if (arg == "--assist-task-throws") assist_task_throws = true;
    if (arg == "--without-state") with_state = false;
    if (arg == "--instant-sent-looks") instant_sent_looks = true;
    if (arg == "--background") background = true;
    for (const auto& [option, value] :
         {std::pair{kIdleCapOption, &idle_cap}, std::pair{kChangeFloorOption, &change_floor},
          std::pair{kReminderPeriodOption, &reminder_period},
          std::pair{kVoiceUploadLimitOption, &voice_upload_limit}}) {
      if (!arg.starts_with(option)) continue;
      *value = positive_ms(arg, option);
      if (!*value) {
        std::cerr << "kiv-invoke: " << option << " needs a positive number\n";
        return 2;
      }
    }
  }
  const char* data_home = std::getenv("XDG_DATA_HOME");
  if (!data_home || data_home[0] != '/') {
    std::cerr << "kiv-invoke: XDG_DATA_HOME must name the test's data directory\n";
    return 2;
  }

  // Shut down at the end of main, before the shell and the state go: that
  // ends every task that points to them.
  kiv::platform::AsyncRuntime runtime;
  kiv::invoke::HeadlessShell shell;
  shell.set_package_opener(package_opener);
  kiv::updates::set_update_network_settings(std::move(update_network));
  if (max_package_bytes) {
    auto trust = kiv::updates::built_in_package_trust();
    trust.max_package_bytes = *max_package_bytes;
    kiv::updates::set_package_trust(std::move(trust));
  }
  kiv::app::ManagedState managed;
  managed.manage(std::make_shared<kiv::center::Runtime>());
  managed.manage(std::make_shared<kiv::updates::UpdateService>());
  if (with_state) {
    auto context = kiv::app::build_app_context();
    if (!context) {
      std::cerr << context.error() << "\n";
      return 101;
    }
    auto store = kiv::app::open_app_store(*context);
    if (!store) {
      std::cerr << "Failed to setup app: " << store.error() << "\n";
      return 101;
    }
    kiv::app::apply_stored_network_proxy(*store);
    auto state = kiv::app::build_app_state(*context, std::move(*store), runtime);
    if (!state) {
      std::cerr << state.error().line() << "\n";
      return 101;
    }
    if (auto vendor = std::dynamic_pointer_cast<kiv::ai::AiBackend>((*state)->ai_hooks);
        vendor && provider_ca) {
      vendor->set_provider_trust_anchor(*provider_ca);
    }
    if (auto vendor = std::dynamic_pointer_cast<kiv::ai::AiBackend>((*state)->ai_hooks);
        vendor && assist_task_throws) {
      vendor->set_assist_text_runner([](const kiv::ai::AiCallContext&, std::string_view,
                                        const std::vector<kiv::ai::GlossaryTerm>&)
                                         -> std::expected<kiv::ai::TextResult, kiv::ai::AiError> {
        throw std::runtime_error("assist task failed");
      });
    }
    if (auto vendor = std::dynamic_pointer_cast<kiv::ai::AiBackend>((*state)->ai_hooks);
        vendor && voice_upload_limit) {
      vendor->set_voice_upload_limit(*voice_upload_limit);
    }
    if (auto opened = kiv::app::open_private_ai_store(**state); !opened) {
      std::cerr << opened.error().line() << "\n";
      return 101;
    }
    // The program's order: the reminder ticker before the settings restore.
    if (background) {
      kiv::app::start_reminder_ticker(
          managed, runtime, *state, shell,
          kiv::app::default_reminder_ports(reminder_period.value_or(std::chrono::seconds(60))));
    }
    kiv::app::restore_ai_settings_at_start(**state);
    if (idle_cap) (*state)->background_idle_limits.cap = *idle_cap;
    if (change_floor) (*state)->background_change_floor.first = *change_floor;
    if (instant_sent_looks) {
      (*state)->sent_archive_sleeper = [](std::chrono::milliseconds) -> kiv::platform::Task<void> {
        co_return;
      };
    }
    std::shared_ptr<kiv::app::AppState> shared = *state;
    managed.manage(std::move(*state));
    if (background) kiv::app::start_background_tasks(managed, runtime, shared, shell);
  }
  kiv::app::Dispatcher dispatcher(kiv::app::command_table(), {&shell, &managed, &runtime});
  std::optional<kiv::invoke::ExecutionProbe> probe;
  if (auto state = managed.get<kiv::app::AppState>()) probe.emplace(state->ai_hooks);

  std::string text;
  while (std::getline(std::cin, text)) {
    if (text.empty()) continue;
    auto line = kiv::app::read_json_value(text);
    if (!line) {
      shell.reject(nullptr, "kiv-invoke: " + line.error());
      continue;
    }
    if (line->is_object() && line->contains("saveDialog") && (*line)["saveDialog"].is_string()) {
      shell.script_save_dialog((*line)["saveDialog"].get<std::string>());
      continue;
    }
    Value id = line->is_object() && line->contains("id") ? (*line)["id"] : Value();
    if (line->is_object() && line->contains("probe") && (*line)["probe"].is_string()) {
      Value answer = probe ? probe->answer((*line)["probe"].get<std::string>())
                           : Value{{"error", {{"code", "NO_STATE"}, {"message", ""}}}};
      shell.write_line(Value{{"id", id}, {"probe", std::move(answer)}});
      continue;
    }
    std::string error;
    auto inv = read_request(*line, error);
    if (!inv) {
      shell.reject(id, error);
      continue;
    }
    inv->reply = shell.reply_for(id);
    if (!dispatcher.dispatch_command(*inv)) {
      inv->reply.reject(kiv::app::command_not_found(inv->command));
    }
  }
  shell.wait_for_answers();
  kiv::app::stop_background_tasks(managed);
  runtime.shutdown();
  return 0;
}
