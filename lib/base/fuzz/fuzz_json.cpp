// The strict reader must never crash, and whatever it accepts must come
// back unchanged through both writers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  kiv::json::ParseOptions options;
  // Deferring lets texts with repeated keys get past the parser, so the record reader's own
  // duplicate check is exercised too.
  options.duplicates = kiv::json::Duplicates::defer;
  auto doc = kiv::json::parse_document(text, options);
  if (!doc) return 0;
  // The values and the verdict are dropped; these calls only have to survive whatever shape the
  // root has.
  kiv::json::RecordReader r(*doc, "Probe");
  r.optional<kiv::json::Value>("id");
  r.optional<std::string>("method");
  r.optional_enum("mode", {"json", "sse"});
  (void)r.finish(kiv::json::Unknown::refuse);
  std::string sorted = kiv::json::write_sorted_compact(doc->root());
  std::string ordered = kiv::json::write_ordered(doc->root());
  auto from_ordered = kiv::json::parse_strict(ordered, options);
  if (!from_ordered || *from_ordered != doc->root()) std::abort();
  // Compared as text, since sorting may have changed the member order: writing the reread value
  // again must give the same bytes.
  auto from_sorted = kiv::json::parse_strict(sorted, options);
  if (!from_sorted || kiv::json::write_sorted_compact(*from_sorted) != sorted) std::abort();
  return 0;
}
