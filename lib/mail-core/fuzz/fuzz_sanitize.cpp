// The sanitiser on arbitrary bytes: no crash, no sanitizer report, nothing
// script-capable in the output, and cleaning its output again changes nothing.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "mail-core/tests/content/sanitize_safety.h"
#include "mail-core/content/sanitize.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string html(reinterpret_cast<const char*>(data), size);
  static const kiv::mail::SanitizerConfig display = kiv::mail::display_sanitizer_config();
  static const kiv::mail::SanitizerConfig base = kiv::mail::base_sanitizer_config();
  for (bool allow_remote : {false, true}) {
    kiv::mail::SanitizedHtml s = kiv::mail::sanitize_html(html, allow_remote);
    if (kiv::mail::testing::unsafe_construct(s.html, display, false)) std::abort();
  }
  if (kiv::mail::testing::unsafe_construct(kiv::mail::block_remote_images(html), base, false)) {
    std::abort();
  }
  for (const auto* config : {&display, &base}) {
    std::string once = kiv::mail::clean_html(html, *config);
    if (kiv::mail::clean_html(once, *config) != once) std::abort();
  }
  return 0;
}
