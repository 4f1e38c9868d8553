// Message parsing on arbitrary bytes: no crash, no sanitizer report, and
// output bounded by the input. The same bytes also drive the text helpers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "mail-core/content/fts_terms.h"
#include "mail-core/content/mime.h"
#include "mail-core/content/text_extract.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  const auto parsed = kiv::mail::parse_message_summary(raw);
  if (parsed) {
    // Decoded text can grow (a charset may need three bytes per input byte)
    // but never without bound.
    const std::size_t limit = 16 * size + 4096;
    check(parsed->subject.size() <= limit);
    check(!parsed->text || parsed->text->size() <= limit);
    check(!parsed->html || parsed->html->size() <= limit);
    std::set<std::string> ids;
    for (const auto& a : parsed->attachments) {
      check(a.size <= limit);
      if (!a.filename.empty()) kiv::mail::extract_attachment_by_filename(raw, a.filename);
      // Every listed attachment is found again by its id, and by no other.
      check(ids.insert(a.id).second);
      check(kiv::mail::extract_attachment_by_id(raw, a.id).has_value());
    }
    kiv::mail::message_plain_text(*parsed);
  }
  kiv::mail::decode_html_entities(raw);
  kiv::mail::render_html_text(raw);
  kiv::mail::strip_src_attribute(raw);
  kiv::mail::build_fts_match_query(raw);
  kiv::mail::fts_space_cjk(raw);
  return 0;
}
