// The body reader on arbitrary bytes: parse, sanitise and the body record,
// then the reply text. No crash, no sanitizer report, nothing script-capable
// in the HTML, and the reply is valid UTF-8 JSON.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/commands/navigation.h"
#include "app/envelope.h"
#include "base/text.h"
#include "mail-core/tests/content/sanitize_safety.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string raw(reinterpret_cast<const char*>(data), size);
  static const kiv::mail::SanitizerConfig display = kiv::mail::display_sanitizer_config();
  for (bool allow_remote : {false, true}) {
    auto body = kiv::app::build_mail_body(raw, "a:INBOX:1", allow_remote);
    if (!body) {
      if (kiv::app::map_mail_error(body.error()).code != "PARSE") std::abort();
      continue;
    }
    const auto& html = (*body)["html"];
    if (html.is_string() &&
        kiv::mail::testing::unsafe_construct(html.get<std::string>(), display, false)) {
      std::abort();
    }
    auto text = kiv::app::write_envelope(kiv::app::Envelope::success(std::move(*body)));
    if (!text || !kiv::text::is_valid_utf8(*text)) std::abort();
  }
  return 0;
}
