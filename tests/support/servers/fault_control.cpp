/*
 * Passes numbered control documents from a writer to a polling reader through a pair of files.
 * write_fault_control stamps the body with the next generation, replaces the control file and then
 * polls the ".applied" file beside it until the number there has caught up. The reader's half is
 * read_fault_control for the body and number, then answer_fault_control to acknowledge that
 * number.
 */
#include "tests/support/servers/fault_control.h"

#include <fmt/format.h>

#include <charconv>
#include <thread>

#include "base/json.h"
#include "tests/support/servers/temp_dir.h"

namespace kiv::testing {
namespace {

std::expected<void, std::string> write_atomically(const std::filesystem::path& file,
                                                  const std::string& text) {
  auto temporary = file;
  temporary += ".tmp";
  if (auto wrote = write_file(temporary, text); !wrote) return wrote;
  std::error_code error;
  // The rename swaps the finished text in as one step, so a reader polling the file sees the old
  // text or the new one, not a half-written mix. The temporary lies in the same directory because
  // a rename cannot cross filesystems.
  std::filesystem::rename(temporary, file, error);
  if (error) return std::unexpected(fmt::format("{}: {}", file.string(), error.message()));
  return {};
}

}  // namespace

std::filesystem::path applied_file(const std::filesystem::path& control) {
  auto file = control;
  file += ".applied";
  return file;
}

std::optional<std::uint64_t> applied_generation(const std::filesystem::path& control) {
  auto text = read_file(applied_file(control));
  if (!text) return std::nullopt;
  std::uint64_t generation = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), generation);
  // Text without leading digits, or a number too large for 64 bits, counts as no answer. Parsing
  // stops at the first non-digit, so "7\n" gives 7.
  if (ec != std::errc() || end == text->data()) return std::nullopt;
  return generation;
}

std::optional<FaultControl> read_fault_control(const std::filesystem::path& control) {
  auto text = read_file(control);
  if (!text) return std::nullopt;
  auto body = json::parse_strict(*text);
  if (!body || !body->is_object()) return std::nullopt;
  FaultControl read;
  if (auto g = body->find("generation"); g != body->end() && g->is_number_unsigned()) {
    read.generation = g->get<std::uint64_t>();
  }
  read.body = std::move(*body);
  return read;
}

void answer_fault_control(const std::filesystem::path& control, std::uint64_t generation) {
  (void)write_atomically(applied_file(control), std::to_string(generation));
}

std::expected<void, std::string> write_fault_control(const std::filesystem::path& control,
                                                     json::Value body,
                                                     std::chrono::milliseconds wait) {
  const auto previous = read_fault_control(control);
  // A control file that is missing or does not parse counts as generation 0, so the first write is
  // 1; after a file holding 4 comes 5.
  const std::uint64_t generation = (previous ? previous->generation : 0) + 1;
  body["generation"] = generation;
  if (auto wrote = write_atomically(control, json::write_ordered(body)); !wrote) return wrote;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    // A higher number also ends the wait, since the reader has then moved past this generation.
    // Looking before checking the deadline gives even a zero wait one look.
    if (auto applied = applied_generation(control); applied && *applied >= generation) return {};
    if (std::chrono::steady_clock::now() >= deadline) {
      return std::unexpected(fmt::format("{}: generation {} not taken within {} ms",
                                         control.string(), generation, wait.count()));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace kiv::testing
