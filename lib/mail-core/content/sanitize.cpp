/*
 * Reduces message HTML to an allowed set of elements and attributes and holds back remote images.
 * A cleaning parses the text into a Gumbo tree, and serialize_children walks it, asking a policy
 * whether to drop, unwrap or keep each element; clean_decision answers from a SanitizerConfig.
 * clean_settled repeats this until the output stops changing, or falls back to text. sanitize_html
 * first takes the CSS from the uncleaned input, then gets the blocked images from the settled
 * tree. block_remote_images instead edits the tags in the written text, which works only because
 * the serialiser escapes quotes and angle brackets.
 */
#include "mail-core/content/sanitize.h"

#include <gumbo.h>

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "mail-core/content/css_filter.h"
#include "mail-core/content/html_nesting.h"
#include "mail-core/content/sanitize_text.h"
#include "mail-core/content/text_extract.h"

namespace kiv::mail {
namespace {

// ---------------------------------------------------------------------------
// Parsing

struct GumboDeleter {
  void operator()(GumboOutput* out) const { gumbo_destroy_output(&kGumboDefaultOptions, out); }
};

// A parse tree with the text it was parsed from when that is not the caller's:
// the tree's original-text pieces point into it.
class GumboTree {
 public:
  GumboTree(std::unique_ptr<const std::string> source, GumboOutput* out)
      : source_(std::move(source)), out_(out) {}
  const GumboOutput* operator->() const { return out_.get(); }

 private:
  // Members are destroyed in reverse order, so the tree goes before the text it points into.
  std::unique_ptr<const std::string> source_;
  std::unique_ptr<GumboOutput, GumboDeleter> out_;
};

// Every parse goes through the nesting cap: the tree builder is quadratic in
// depth, and the settled output is then a fixed point of the capped parse.
GumboTree parse(std::string_view html, bool fragment) {
  std::unique_ptr<const std::string> capped;
  if (auto text = cap_html_nesting(html)) {
    // The string lives on the heap so that its characters keep their address when ownership moves
    // into the GumboTree; `html` and the tree's pieces point at them.
    capped = std::make_unique<const std::string>(std::move(*text));
    html = *capped;
  }
  GumboOptions options = kGumboDefaultOptions;
  options.max_errors = 0;  // we never read the error list
  if (fragment) {
    // The input is parsed as if it stood inside a body, so html, head and body tags in it create
    // no elements.
    options.fragment_context = GUMBO_TAG_BODY;
    options.fragment_namespace = GUMBO_NAMESPACE_HTML;
  }
  return GumboTree(std::move(capped), gumbo_parse_with_options(&options, html.data(), html.size()));
}

bool is_element(const GumboNode* n) {
  // A template has its own node type but uses the same element member, so callers may read
  // v.element for both.
  return n->type == GUMBO_NODE_ELEMENT || n->type == GUMBO_NODE_TEMPLATE;
}

std::string element_name(const GumboElement& el) {
  if (el.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(el.tag);
  // Gumbo has no name for an unknown tag, so it is cut from the source text. The call narrows the
  // piece it is given, hence the copy.
  GumboStringPiece piece = el.original_tag;
  gumbo_tag_from_original_text(&piece);
  return text::ascii_lower(std::string_view(piece.data, piece.length));
}

const GumboAttribute* find_attribute(const GumboElement& el, const char* name) {
  return gumbo_get_attribute(&el.attributes, name);
}

// ---------------------------------------------------------------------------
// Serialisation (the HTML fragment serialisation algorithm). Beyond the
// standard escapes, attribute values also escape ' < > and carriage returns
// are written as references: a CR would become LF on the next parse, and the
// remote-image rewriting reads quotes in tag text.

bool is_void(std::string_view name) {
  static constexpr std::string_view kVoid[] = {
      "area", "base",  "basefont", "bgsound", "br",   "col",   "embed",  "frame", "hr", "image",
      "img",  "input", "keygen",   "link",    "meta", "param", "source", "track", "wbr"};
  for (auto v : kVoid) {
    if (v == name) return true;
  }
  return false;
}

void escape(std::string_view s, bool attribute, std::string& out) {
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '\r':
        out += "&#13;";
        break;
      case '"':
        out += attribute ? "&quot;" : "\"";
        break;
      case '\'':
        out += attribute ? "&#39;" : "'";
        break;
      // A no-break space is the two bytes C2 A0 in UTF-8. Other characters that begin with C2 pass
      // through byte by byte.
      case '\xC2':
        if (i + 1 < s.size() && s[i + 1] == '\xA0') {
          out += "&nbsp;";
          ++i;
        } else {
          out += c;
        }
        break;
      default:
        out += c;
    }
  }
}

using Attributes = std::vector<std::pair<std::string, std::string>>;

// Drop loses the element with its contents, Unwrap writes only its children, and Keep writes the
// tag with `name` and `attributes`. A Decision left at its default drops.
struct Decision {
  enum Kind { Drop, Unwrap, Keep } kind = Drop;
  std::string name;
  Attributes attributes;
};

using Policy = std::function<Decision(const GumboNode*)>;

// Walks the children of `parent` without recursion: message HTML may nest
// elements tens of thousands deep.
void serialize_children(const GumboNode* parent, const Policy& policy, std::string& out) {
  struct Frame {
    explicit Frame(const GumboVector* c) : children(c) {}
    const GumboVector* children;
    unsigned next = 0;
    std::string end_tag;
    // Offset in `out` just after a <pre> start tag; npos for other elements.
    size_t pre_content = std::string::npos;
  };
  std::vector<Frame> stack;
  stack.emplace_back(&parent->v.element.children);
  while (!stack.empty()) {
    // Pushing to the stack may move the frames, so this reference must not be used after a push.
    Frame& frame = stack.back();
    if (frame.next >= frame.children->length) {
      // The parser drops a newline right after <pre>; write one more so the
      // content survives the next parse unchanged.
      if (frame.pre_content != std::string::npos && frame.pre_content < out.size() &&
          out[frame.pre_content] == '\n') {
        // A tree text of "\nx" was written as "<pre>\nx" and becomes "<pre>\n\nx". The insertion
        // shifts no offset still in use: inner frames are already popped, and outer ones point
        // further left.
        out.insert(frame.pre_content, 1, '\n');
      }
      out += frame.end_tag;
      stack.pop_back();
      continue;
    }
    // The index moves on before the child is handled, so this frame resumes at the next sibling
    // once the child's own frame is popped.
    const GumboNode* node = static_cast<const GumboNode*>(frame.children->data[frame.next++]);
    switch (node->type) {
      case GUMBO_NODE_TEXT:
      case GUMBO_NODE_WHITESPACE:
      case GUMBO_NODE_CDATA:
        escape(node->v.text.text, false, out);
        break;
      case GUMBO_NODE_ELEMENT:
      case GUMBO_NODE_TEMPLATE: {
        Decision d = policy(node);
        if (d.kind == Decision::Drop) break;
        if (d.kind == Decision::Unwrap) {
          // This frame has an empty end tag, so the children appear in the parent's place with
          // nothing around them.
          stack.emplace_back(&node->v.element.children);
          break;
        }
        out += '<';
        out += d.name;
        for (const auto& [name, value] : d.attributes) {
          out += ' ';
          out += name;
          out += "=\"";
          escape(value, true, out);
          out += '"';
        }
        out += '>';
        // A void element gets neither an end tag nor a frame.
        if (is_void(d.name)) break;
        Frame child(&node->v.element.children);
        child.end_tag = "</" + d.name + ">";
        if (d.name == "pre") child.pre_content = out.size();
        stack.push_back(std::move(child));
        break;
      }
      default:  // comments, the document
        break;
    }
  }
}

std::string serialize_fragment(const GumboTree& tree, const Policy& policy) {
  std::string out;
  // The root is only the parser's container: its children are written, not the root itself.
  serialize_children(tree->root, policy, out);
  return out;
}

// ---------------------------------------------------------------------------
// Cleaning

constexpr const char* kBlockedMark = "data-remote-blocked";
constexpr const char* kBlockedSource = "data-remote-src";

bool is_blocked_image_mark(const GumboAttribute* mark) {
  return mark != nullptr && std::string_view(mark->value) == "1";
}

bool url_allowed(std::string_view value, const SanitizerConfig& config) {
  auto scheme = url_scheme(value);
  // Without a scheme the address is relative, and that includes "//host/x". A scheme must be in
  // the list, so "javascript:" is refused even when written with a tab inside, which url_scheme
  // leaves out.
  if (!scheme) return config.keep_relative_urls;
  return config.url_schemes.contains(*scheme);
}

Decision clean_decision(const GumboNode* node, const SanitizerConfig& config) {
  const GumboElement& el = node->v.element;
  Decision d;
  d.name = element_name(el);
  // Comes before the namespace test so that a style or script inside svg also loses its contents
  // instead of being unwrapped into visible text. With the base lists, "<script>x</script>" gives
  // nothing and "<section>x</section>" gives "x".
  if (config.clean_content_tags.contains(d.name)) return d;
  if (el.tag_namespace != GUMBO_NAMESPACE_HTML || !config.tags.contains(d.name)) {
    d.kind = Decision::Unwrap;
    return d;
  }
  d.kind = Decision::Keep;
  auto own = config.tag_attributes.find(d.name);
  // The two marks are accepted only on an img whose data-remote-blocked is exactly "1", and only
  // when the config asks for it.
  const bool marked = config.keep_blocked_image_marks && d.name == "img" &&
                      is_blocked_image_mark(find_attribute(el, kBlockedMark));
  for (unsigned i = 0; i < el.attributes.length; ++i) {
    const auto* attr = static_cast<const GumboAttribute*>(el.attributes.data[i]);
    // Names are compared without their prefix, so an xlink:href would otherwise pass as a plain
    // href.
    if (attr->attr_namespace != GUMBO_ATTR_NAMESPACE_NONE) continue;
    std::string_view name = attr->name;
    bool allowed = config.generic_attributes.contains(name) ||
                   (own != config.tag_attributes.end() && own->second.contains(name)) ||
                   (marked && (name == kBlockedMark || name == kBlockedSource));
    if (!allowed) continue;
    std::string_view value = attr->value;
    // The remembered address of a blocked image meets the same scheme rule as a live src.
    if ((name == "href" || name == "src" || name == kBlockedSource) &&
        !url_allowed(value, config)) {
      continue;
    }
    // The filter sees only attributes that passed the lists above; it may rewrite a value or, by
    // returning nothing, remove the attribute.
    if (config.attribute_filter) {
      auto filtered = config.attribute_filter(d.name, name, value);
      if (!filtered) continue;
      d.attributes.emplace_back(name, std::move(*filtered));
    } else {
      d.attributes.emplace_back(name, value);
    }
  }
  // Neither config below allows rel, so the message's own is gone by now and this one stands
  // alone. It also makes a second pass give the same result.
  if (!config.link_rel.empty() && d.name == "a") d.attributes.emplace_back("rel", config.link_rel);
  return d;
}

std::string clean_once(std::string_view html, const SanitizerConfig& config) {
  GumboTree tree = parse(html, true);
  return serialize_fragment(tree,
                            [&](const GumboNode* node) { return clean_decision(node, config); });
}

// Only the text: the last resort when cleaning does not settle.
std::string text_only(std::string_view html, const SanitizerConfig& config) {
  GumboTree tree = parse(html, true);
  return serialize_fragment(tree, [&](const GumboNode* node) {
    Decision d;
    d.name = element_name(node->v.element);
    // No element is kept, so the result holds only escaped text, still without the contents of
    // script and style.
    d.kind = config.clean_content_tags.contains(d.name) ? Decision::Drop : Decision::Unwrap;
    return d;
  });
}

// ---------------------------------------------------------------------------
// Message CSS

std::string text_content(const GumboNode* element) {
  std::string out;
  std::vector<const GumboNode*> stack{element};
  while (!stack.empty()) {
    const GumboNode* n = stack.back();
    stack.pop_back();
    if (n->type == GUMBO_NODE_TEXT || n->type == GUMBO_NODE_WHITESPACE ||
        n->type == GUMBO_NODE_CDATA) {
      out += n->v.text.text;
    } else if (is_element(n)) {
      const GumboVector& kids = n->v.element.children;
      // Children are pushed last to first, so they are popped in document order.
      for (unsigned i = kids.length; i-- > 0;) {
        stack.push_back(static_cast<const GumboNode*>(kids.data[i]));
      }
    }
  }
  return out;
}

std::string message_css(std::string_view html) {
  // Parsed as a whole document, since a fragment parse would lose the body element whose colours
  // are read below.
  GumboTree doc = parse(html, false);
  std::string css;
  const GumboNode* body = nullptr;
  std::vector<const GumboNode*> stack{doc->document};
  while (!stack.empty()) {
    const GumboNode* n = stack.back();
    stack.pop_back();
    const GumboVector* kids = nullptr;
    if (n->type == GUMBO_NODE_DOCUMENT) {
      kids = &n->v.document.children;
    } else if (n->type == GUMBO_NODE_ELEMENT) {  // template contents are not in the document
      const GumboElement& el = n->v.element;
      kids = &el.children;
      if (el.tag == GUMBO_TAG_STYLE) {
        std::string sheet = filter_style_sheet(text_content(n), 0);
        const GumboAttribute* media = find_attribute(el, "media");
        // A sheet without a media condition applies as it is. One whose condition does not
        // validate is left out entirely, because without the condition it would apply everywhere.
        if (!media || text::trim(media->value).empty()) {
          css += sheet;
        } else if (auto q = validated_prelude(media->value)) {
          css += "@media " + *q + "{" + sheet + "}";
        }
        // The sheet's text has been read already, so its children need no visit.
        continue;
      }
      if (el.tag == GUMBO_TAG_BODY && el.tag_namespace == GUMBO_NAMESPACE_HTML && !body) body = n;
    }
    if (kids) {
      for (unsigned i = kids->length; i-- > 0;) {
        stack.push_back(static_cast<const GumboNode*>(kids->data[i]));
      }
    }
  }
  if (body) {
    std::string decls;
    if (const GumboAttribute* bg = find_attribute(body->v.element, "bgcolor")) {
      if (auto v = filter_css_value(bg->value, 0)) decls += "background-color:" + *v + ";";
    }
    if (const GumboAttribute* style = find_attribute(body->v.element, "style")) {
      // Follows the bgcolor declaration because the later of two equal CSS declarations wins: a
      // background colour in the style attribute overrides the old attribute.
      decls += filter_declarations(style->value);
    }
    if (!decls.empty()) css += "html body{" + decls + "}";
  }
  return css;
}

// ---------------------------------------------------------------------------
// Remote images

bool is_remote_image_url(std::string_view src) {
  auto scheme = url_scheme(src);
  if (!scheme || (*scheme != "http" && *scheme != "https")) return false;
  // A special URL needs a host; "http:" alone does not parse.
  std::string cleaned;
  // url_scheme ignores these characters, so they must go before its length is used to cut the text
  // after the colon.
  for (char c : src) {
    if (c != '\t' && c != '\n' && c != '\r') cleaned += c;
  }
  std::string_view rest = text::trim(cleaned).substr(scheme->size() + 1);
  // Any run of slashes and backslashes, even none, may stand before the host, so "http:host/x"
  // counts as remote too.
  size_t i = rest.find_first_not_of("/\\");
  if (i == std::string_view::npos) return false;
  rest = rest.substr(i);
  size_t at = rest.find_first_of("/\\?#");
  std::string_view authority = rest.substr(0, at);
  size_t cred = authority.rfind('@');
  std::string_view host = cred == std::string_view::npos ? authority : authority.substr(cred + 1);
  size_t port = host.rfind(':');
  // A bracketed IPv6 host has colons of its own, so it is not cut.
  if (port != std::string_view::npos && host.find(']') == std::string_view::npos) {
    host = host.substr(0, port);
  }
  return !host.empty();
}

std::string mark_blocked_tag(std::string_view tag) {
  // Images that come with the message as cid parts load nothing from the network and keep their
  // tag.
  if (text::ifind_ascii(tag, "src=\"cid:") != std::string_view::npos ||
      text::ifind_ascii(tag, "src='cid:") != std::string_view::npos) {
    return std::string(tag);
  }
  std::optional<std::string> value;
  for (char quote : {'"', '\''}) {
    const char needle[] = {'s', 'r', 'c', '=', quote, 0};
    size_t at = text::ifind_ascii(tag, needle);
    if (at == std::string_view::npos) continue;
    // The needle is five bytes long, so the value starts at `at` + 5 and runs to the same kind of
    // quote.
    size_t close = tag.find(quote, at + 5);
    if (close != std::string_view::npos) value = std::string(tag.substr(at + 5, close - at - 5));
    break;
  }
  std::string rest = strip_src_attribute(tag);
  std::string attrs = " data-remote-blocked=\"1\"";
  if (value) {
    std::string escaped;
    // The value is already escaped tag text, so an "&amp;" is not escaped again. Only a double
    // quote, possible in a single-quoted value, would end the new attribute early.
    for (char c : *value) {
      if (c == '"') {
        escaped += "&quot;";
      } else {
        escaped += c;
      }
    }
    attrs += " data-remote-src=\"" + escaped + "\"";
  }
  if (rest.ends_with("/>")) {
    return rest.substr(0, rest.size() - 2) + attrs + (value ? " />" : "/>");
  }
  if (rest.ends_with(">")) return rest.substr(0, rest.size() - 1) + attrs + ">";
  return rest;
}

// Removes ` name="value"` as the serialiser writes it, when it is there.
void erase_attribute(std::string& tag, std::string_view name) {
  // The leading space makes the whole name match, and the next quote is the closing one because
  // the serialiser escapes quotes inside values.
  const std::string start = " " + std::string(name) + "=\"";
  const size_t at = tag.find(start);
  if (at == std::string::npos) return;
  const size_t close = tag.find('"', at + start.size());
  if (close != std::string::npos) tag.erase(at, close + 1 - at);
}

// A tag this function wrote before is left as it is; one that has a source
// again is blocked afresh, from that source.
std::string mark_tag_again(std::string_view tag) {
  std::string unmarked(tag);
  // The old marks must go first: mark_blocked_tag looks for src=" anywhere in the tag and would
  // also find it in data-remote-src.
  erase_attribute(unmarked, kBlockedMark);
  erase_attribute(unmarked, kBlockedSource);
  // With no src left there is nothing new to block, and the tag keeps its marks. A tag with both
  // src b.png and remembered source a.png ends up remembering b.png.
  if (unmarked.find(" src=\"") == std::string::npos) return std::string(tag);
  return mark_blocked_tag(unmarked);
}

struct Cleaned {
  std::string html;
  // With remote images blocked, when there was one to block.
  std::optional<std::string> images_blocked;
};

// One pass is not always stable: unwrapping an element can leave a structure
// that the parser rebuilds differently (a div directly in a p, text directly
// in a table). Clean again until nothing changes; the tree of the settled
// text is the fragment parse that remote-image blocking works on.
Cleaned clean_settled(std::string_view html, const SanitizerConfig& config, bool block_images) {
  auto clean = [&](const GumboNode* node) { return clean_decision(node, config); };
  std::string out = clean_once(html, config);
  // Up to four further passes each compare their output with their input; an equal pair means the
  // text is settled.
  for (int pass = 0; pass < 4; ++pass) {
    GumboTree tree = parse(out, true);
    std::string again = serialize_fragment(tree, clean);
    if (again != out) {
      out = std::move(again);
      continue;
    }
    Cleaned result{std::move(out), std::nullopt};
    // Text and values have their '<' escaped, so "<img" can only be a tag, and messages without
    // one skip the second rendering.
    if (block_images && result.html.find("<img") != std::string::npos) {
      bool blocked = false;
      std::string rewritten = serialize_fragment(tree, [&](const GumboNode* node) {
        Decision d = clean(node);
        if (d.kind != Decision::Keep || d.name != "img") return d;
        auto src = std::find_if(d.attributes.begin(), d.attributes.end(),
                                [](const auto& a) { return a.first == "src"; });
        if (src == d.attributes.end() || !is_remote_image_url(src->second)) return d;
        // Copied before the erase, which invalidates `src`.
        std::string address = src->second;
        std::erase_if(d.attributes, [](const auto& a) { return a.first == "src"; });
        d.attributes.emplace_back("data-remote-blocked", "1");
        d.attributes.emplace_back("data-remote-src", std::move(address));
        blocked = true;
        return d;
      });
      if (blocked) result.images_blocked = std::move(rewritten);
    }
    return result;
  }
  // Text that still changes after the last pass is never returned as markup; it is reduced to its
  // text, which has no images to block.
  return {text_only(out, config), std::nullopt};
}

}  // namespace

// ---------------------------------------------------------------------------

std::optional<std::string> url_scheme(std::string_view url) {
  // As the URL parser does: C0 controls and spaces around the text and every
  // tab and line break inside it do not count.
  size_t b = 0;
  size_t e = url.size();
  while (b < e && static_cast<unsigned char>(url[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(url[e - 1]) <= 0x20) --e;
  std::string s;
  for (size_t i = b; i < e; ++i) {
    if (url[i] != '\t' && url[i] != '\n' && url[i] != '\r') s += url[i];
  }
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  // A scheme starts with a letter, so "/a:b" has none.
  if (s.empty() || !alpha(s[0])) return std::nullopt;
  size_t i = 1;
  while (i < s.size() && (alpha(s[i]) || (s[i] >= '0' && s[i] <= '9') || s[i] == '+' ||
                          s[i] == '-' || s[i] == '.')) {
    ++i;
  }
  // The colon must follow the scheme characters directly: "a/b:c" stops at the slash and is
  // relative, while " Java\tScript:x" gives "javascript".
  if (i >= s.size() || s[i] != ':') return std::nullopt;
  return text::ascii_lower(std::string_view(s).substr(0, i));
}

SanitizerConfig base_sanitizer_config() {
  SanitizerConfig c;
  c.tags = {"p",  "br", "div",        "span",  "a",    "img", "table", "tr",
            "td", "th", "thead",      "tbody", "h1",   "h2",  "h3",    "h4",
            "h5", "h6", "strong",     "b",     "em",   "i",   "u",     "ul",
            "ol", "li", "blockquote", "pre",   "code", "hr",  "font"};
  // No style, class or id here, so nothing in this config needs a CSS filter.
  c.generic_attributes = {"lang", "title"};
  c.tag_attributes = {{"a", {"href", "title"}},
                      {"img", {"src", "alt", "title", "width", "height"}}};
  c.url_schemes = {"http", "https", "mailto", "cid"};
  c.keep_relative_urls = true;
  c.clean_content_tags = {"script", "style"};
  c.link_rel = "noreferrer noopener";
  return c;
}

SanitizerConfig display_sanitizer_config() {
  SanitizerConfig c = base_sanitizer_config();
  for (const char* t :
       {"center", "caption", "col", "colgroup", "tfoot", "small", "sup", "sub", "s", "del"}) {
    c.tags.insert(t);
  }
  for (const char* a : {"class", "id", "style", "align", "dir"}) c.generic_attributes.insert(a);
  c.tag_attributes["table"] = {"width",       "height",      "bgcolor", "border",
                               "cellpadding", "cellspacing", "role"};
  c.tag_attributes["tr"] = {"bgcolor", "valign"};
  c.tag_attributes["td"] = {"width", "height", "bgcolor", "valign", "colspan", "rowspan"};
  c.tag_attributes["th"] = {"width", "height", "bgcolor", "valign", "colspan", "rowspan", "scope"};
  c.tag_attributes["col"] = {"span", "width"};
  c.tag_attributes["font"] = {"face", "color", "size"};
  // This also removes "//host/x.png", which is_remote_image_url would not recognise for want of a
  // scheme.
  c.keep_relative_urls = false;
  // Goes together with allowing style above: without a filter, clean_decision would copy the style
  // text unchanged.
  c.attribute_filter = style_attribute_filter;
  return c;
}

namespace {

// A link must show where it can be clicked: an anchor may not make itself
// transparent or hidden, nor pull itself over the content before it.
bool link_declaration(std::string_view name, std::string_view value) {
  if (name == "opacity" || name == "visibility") return false;
  // Any minus sign in the value refuses the declaration, so "margin-left:-20px" goes, and so does
  // a calc() that subtracts; "margin:0 4px" stays.
  if (name.starts_with("margin") && value.find('-') != std::string_view::npos) return false;
  return true;
}

}  // namespace

std::optional<std::string> style_attribute_filter(std::string_view element,
                                                  std::string_view attribute,
                                                  std::string_view value) {
  if (attribute != "style") return std::string(value);
  std::string filtered =
      element == "a" ? filter_declarations(value, link_declaration) : filter_declarations(value);
  // Nothing left means no attribute at all rather than an empty style="".
  if (filtered.empty()) return std::nullopt;
  return filtered;
}

std::string clean_html(std::string_view html, const SanitizerConfig& config) {
  return clean_settled(html, config, false).html;
}

SanitizedHtml sanitize_html(std::string_view html, bool allow_remote) {
  SanitizedHtml result;
  // Must read the original input: cleaning drops the style elements with their contents and loses
  // the body tag.
  std::string css = message_css(html);
  Cleaned cleaned = clean_settled(html, display_sanitizer_config(), !allow_remote);
  std::string out = std::move(cleaned.html);
  // Set only when at least one image was really rewritten, so the flag stays false for a message
  // without remote images.
  if (cleaned.images_blocked) {
    out = std::move(*cleaned.images_blocked);
    result.remote_images_blocked = true;
  }
  result.html = css.empty() ? std::move(out) : "<style>" + css + "</style>" + out;
  return result;
}

std::string block_remote_images(std::string_view html) {
  SanitizerConfig config = base_sanitizer_config();
  // Lets the function run on its own output: without this the cleaning would strip the marks and
  // the remembered addresses with them.
  config.keep_blocked_image_marks = true;
  std::string s = clean_html(html, config);
  std::string out;
  out.reserve(s.size());
  size_t pos = 0;
  for (;;) {
    size_t at = s.find("<img", pos);
    if (at == std::string::npos) break;
    out.append(s, pos, at - pos);
    // A '>' inside a value is written as a reference, so the first one found ends the tag.
    size_t gt = s.find('>', at);
    size_t end = gt == std::string::npos ? s.size() : gt + 1;
    const std::string_view tag = std::string_view(s).substr(at, end - at);
    // Unlike the display path, this marks every img without a cid source, even one with a relative
    // address or no src.
    out += tag.find(" data-remote-blocked=\"1\"") == std::string_view::npos ? mark_blocked_tag(tag)
                                                                            : mark_tag_again(tag);
    pos = end;
  }
  out.append(s, pos);
  return out;
}

}  // namespace kiv::mail
