/*
 * Lets an outside test stop the program at a named point through marker files in a shared
 * directory. hold_at_test_pause announces its arrival with one file, then polls for a release file
 * until a time limit. The environment is read again at each call, and without KIV_TEST_PAUSE_HOOKS
 * both functions are stubs that never wait.
 */
#include "mail-ai/send/test_pause.h"

#ifdef KIV_TEST_PAUSE_HOOKS
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#endif

namespace kiv::ai {

#ifdef KIV_TEST_PAUSE_HOOKS
namespace {

// Compares whole names without trimming: for "after-claim,before-send" the first pass compares
// "after-claim", drops it with its comma, and the second compares "before-send".
bool listed(std::string_view points, std::string_view point) {
  while (!points.empty()) {
    const auto comma = points.find(',');
    if (points.substr(0, comma) == point) return true;
    if (comma == std::string_view::npos) break;
    points.remove_prefix(comma + 1);
  }
  return false;
}

std::chrono::milliseconds wait_limit() {
  const char* raw = std::getenv("KIV_TEST_PAUSE_LIMIT_MS");
  unsigned long ms = 120'000;
  if (raw && *raw) {
    const std::string_view text(raw);
    unsigned long parsed = 0;
    // The whole text must be a positive number: "500" sets 500 ms, while "500ms", "0" or an
    // overflowing value keeps the default.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), parsed);
    if (error == std::errc() && end == text.data() + text.size() && parsed > 0) ms = parsed;
  }
  return std::chrono::milliseconds(ms);
}

}  // namespace

bool test_pause_listed(std::string_view point) {
  const char* points = std::getenv("KIV_TEST_PAUSE_AT");
  const char* dir_text = std::getenv("KIV_TEST_PAUSE_DIR");
  return points && dir_text && *dir_text && listed(points, point);
}

void hold_at_test_pause(std::string_view point, std::string_view reference) {
  if (!test_pause_listed(point)) return;
  const char* dir_text = std::getenv("KIV_TEST_PAUSE_DIR");
  namespace fs = std::filesystem;
  const fs::path dir(dir_text);
  const std::string stem = std::string(point) + "." + std::string(reference);
  const fs::path reached = dir / (stem + ".reached");
  {
    const fs::path partial = dir / (stem + ".reached.part");
    std::ofstream out(partial, std::ios::trunc);
    out << ::getpid() << "\n";
    // Closed before the rename so that the pid is written out before the final name appears. A
    // failed rename is ignored and the wait still begins.
    out.close();
    std::error_code ignored;
    fs::rename(partial, reached, ignored);
  }
  const fs::path own = dir / (stem + ".release");
  const fs::path any = dir / (std::string(point) + ".release");
  const auto deadline = std::chrono::steady_clock::now() + wait_limit();
  std::error_code ignored;
  // An error while looking counts as not released, so the deadline still ends the wait.
  while (!fs::exists(own, ignored) && !fs::exists(any, ignored)) {
    if (std::chrono::steady_clock::now() >= deadline) {
      std::cerr << "[mail-ai] [pause] " << stem << " not released in time; going on\n";
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

#else

bool test_pause_listed(std::string_view point) {
  (void)point;
  return false;
}

void hold_at_test_pause(std::string_view point, std::string_view reference) {
  (void)point;
  (void)reference;
}

#endif

}  // namespace kiv::ai
