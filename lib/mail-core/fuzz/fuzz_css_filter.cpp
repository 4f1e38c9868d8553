// The style filter on arbitrary bytes: no crash, its output is a fixed point,
// and nothing kept can close the style element.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "mail-core/content/css_filter.h"
#include "mail-core/content/sanitize_text.h"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

bool closes_style(const std::string& s) {
  return kiv::mail::text::ifind_ascii(s, "</style") != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string css(reinterpret_cast<const char*>(data), size);
  std::string sheet = kiv::mail::filter_style_sheet(css, 0);
  require(!closes_style(sheet));
  require(kiv::mail::filter_style_sheet(sheet, 0) == sheet);
  std::string decls = kiv::mail::filter_declarations(css);
  require(!closes_style(decls));
  require(kiv::mail::filter_declarations(decls) == decls);
  if (auto v = kiv::mail::filter_css_value(css, 0)) {
    require(!closes_style(*v));
    require(kiv::mail::filter_css_value(*v, 0) == v);
  }
  if (auto q = kiv::mail::validated_prelude(css)) require(kiv::mail::validated_prelude(*q) == q);
  return 0;
}
