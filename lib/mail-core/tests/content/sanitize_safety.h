// Reads sanitised HTML back the way a browser would (a full document parse)
// and reports the first construct that could run script or fetch anything.
#pragma once

#include <gumbo.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mail-core/content/css_filter.h"
#include "mail-core/content/sanitize.h"
#include "mail-core/content/sanitize_text.h"

namespace kiv::mail::testing {

// Text of quoted strings cannot fetch; look only at the rest.
inline bool css_can_fetch(std::string_view source) {
  // Collects what stands outside quotes, without the quotes themselves: content:"url(x)" shrinks
  // to content: and passes, while url("x") shrinks to url() and is still found.
  std::string css;
  char quote = 0;
  for (size_t i = 0; i < source.size(); ++i) {
    char c = source[i];
    if (quote) {
      if (c == '\\') {
        // Skips the escaped character so that an escaped quote does not end the string. A
        // backslash at the very end moves the index past the size, which just ends the loop.
        ++i;
      } else if (c == quote) {
        quote = 0;
      }
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else {
      css += c;
    }
  }
  return text::ifind_ascii(css, "url(") != std::string_view::npos ||
         text::ifind_ascii(css, "@import") != std::string_view::npos ||
         text::ifind_ascii(css, "image-set") != std::string_view::npos ||
         text::ifind_ascii(css, "expression") != std::string_view::npos;
}

// `stable_css`: the style sheet must also be a fixed point of the filter
// (not so when a media attribute wrapped a sheet that nests @media itself).
inline std::optional<std::string> unsafe_construct(std::string_view html,
                                                   const SanitizerConfig& config,
                                                   bool stable_css = true) {
  // The parse tree is freed at the end of the function, so a finding is stored and the loop left;
  // an early return would leak the tree.
  GumboOutput* out = gumbo_parse_with_options(&kGumboDefaultOptions, html.data(), html.size());
  std::optional<std::string> problem;
  // An explicit stack instead of recursion, so the nesting depth of the HTML does not use up the
  // call stack.
  std::vector<const GumboNode*> stack{out->document};
  int styles = 0;
  while (!stack.empty() && !problem) {
    const GumboNode* n = stack.back();
    stack.pop_back();
    const GumboVector* kids = nullptr;
    if (n->type == GUMBO_NODE_DOCUMENT) {
      kids = &n->v.document.children;
    } else if (n->type == GUMBO_NODE_COMMENT) {
      problem = "comment";
    } else if (n->type == GUMBO_NODE_ELEMENT || n->type == GUMBO_NODE_TEMPLATE) {
      const GumboElement& el = n->v.element;
      kids = &el.children;
      std::string name = el.tag == GUMBO_TAG_UNKNOWN ? "unknown" : gumbo_normalized_tagname(el.tag);
      bool html_ns = el.tag_namespace == GUMBO_NAMESPACE_HTML;
      if (!html_ns || n->type == GUMBO_NODE_TEMPLATE) {
        problem = "foreign or template element " + name;
        break;
      }
      // The parser supplies these three even for a bare fragment, so they are accepted without
      // being in the configuration, but not with attributes.
      if (name == "html" || name == "head" || name == "body") {
        if (el.attributes.length) problem = "attribute on " + name;
      } else if (name == "style") {
        std::string css;
        for (unsigned i = 0; i < el.children.length; ++i) {
          auto* t = static_cast<const GumboNode*>(el.children.data[i]);
          if (t->type == GUMBO_NODE_TEXT || t->type == GUMBO_NODE_WHITESPACE) css += t->v.text.text;
        }
        // These checks do not stop at the first hit: a later one overwrites the message of an
        // earlier one, and the sheet still counts as a problem.
        if (++styles > 1) problem = "second style element";
        if (el.attributes.length) problem = "attribute on style";
        if (css_can_fetch(css)) problem = "style sheet can fetch: " + css;
        if (stable_css && filter_style_sheet(css, 0) != css)
          problem = "style sheet not in filtered form: " + css;
        // The text children were read above, so they are not pushed; the loop condition picks up a
        // problem found here.
        continue;
      } else if (!config.tags.contains(name)) {
        problem = "element " + name;
      }
      auto own = config.tag_attributes.find(name);
      for (unsigned i = 0; i < el.attributes.length && !problem; ++i) {
        auto* a = static_cast<const GumboAttribute*>(el.attributes.data[i]);
        std::string_view an = a->name;
        std::string_view av = a->value;
        // Besides the configured names, rel passes on links only with the exact configured value,
        // and the two image blocking marks pass on img under every configuration.
        bool allowed = config.generic_attributes.contains(an) ||
                       (own != config.tag_attributes.end() && own->second.contains(an)) ||
                       (name == "a" && an == "rel" && av == config.link_rel) ||
                       (name == "img" && (an == "data-remote-blocked" || an == "data-remote-src"));
        if (!allowed) problem = "attribute " + std::string(an) + " on " + name;
        if (an == "href" || an == "src") {
          auto scheme = url_scheme(av);
          // With a scheme, the scheme must be listed; without one, as in "file.html", the address
          // passes only if the configuration keeps relative URLs.
          if (scheme ? !config.url_schemes.contains(*scheme) : !config.keep_relative_urls) {
            problem = "url " + std::string(av);
          }
        }
        // The filter must return the value unchanged, so anything it would still drop or rewrite
        // is reported.
        if (an == "style" && (css_can_fetch(av) || filter_declarations(av) != av)) {
          problem = "style attribute " + std::string(av);
        }
      }
    }
    if (kids) {
      // Pushed last to first so that the first child is popped first, which makes the reported
      // construct the first in document order.
      for (unsigned i = kids->length; i-- > 0;)
        stack.push_back(static_cast<const GumboNode*>(kids->data[i]));
    }
  }
  gumbo_destroy_output(&kGumboDefaultOptions, out);
  return problem;
}

}  // namespace kiv::mail::testing
