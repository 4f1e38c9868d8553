// HTML sanitiser for mail: allow-list based, on the standard HTML parsing
// algorithm (Gumbo), re-serialised from the cleaned tree. `sanitize_html`
// prepares received HTML for the reader's frame (with the message's own CSS in
// filtered form and remote images blocked on request); `block_remote_images`
// cleans HTML the program itself keeps or sends.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace kiv::mail {

struct SanitizedHtml {
  std::string html;
  bool remote_images_blocked = false;
};

// Comments are always removed.
struct SanitizerConfig {
  using Names = std::set<std::string, std::less<>>;
  // (element, attribute, value) -> new value, or nothing to drop the attribute.
  using AttributeFilter = std::function<std::optional<std::string>(
      std::string_view element, std::string_view attribute, std::string_view value)>;

  Names tags;
  Names generic_attributes;
  std::map<std::string, Names, std::less<>> tag_attributes;
  Names url_schemes;
  bool keep_relative_urls = true;
  Names clean_content_tags;
  std::string link_rel;
  AttributeFilter attribute_filter;
  // An img already marked data-remote-blocked="1" keeps the marker and its
  // data-remote-src (an allowed URL), so blocking is idempotent.
  bool keep_blocked_image_marks = false;
};

SanitizerConfig base_sanitizer_config();
// The base configuration widened for the reader.
SanitizerConfig display_sanitizer_config();

std::optional<std::string> style_attribute_filter(std::string_view element,
                                                  std::string_view attribute,
                                                  std::string_view value);

// Parses `html` as a fragment in a body context, keeps what `config` allows and
// serialises the result. The output is a fixed point: cleaning it again gives
// the same text.
std::string clean_html(std::string_view html, const SanitizerConfig& config);

SanitizedHtml sanitize_html(std::string_view html, bool allow_remote);

std::string block_remote_images(std::string_view html);

// The scheme of a URL as a browser reads it (lower case), or nothing for a
// relative URL.
std::optional<std::string> url_scheme(std::string_view url);

}  // namespace kiv::mail
