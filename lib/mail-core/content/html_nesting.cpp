#include "mail-core/content/html_nesting.h"

#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/text.h"

namespace kiv::mail {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
enum Flag : uint32_t {
  kVoid = 1 << 0,        // no end tag, or never pushed in body (html, head, body)
  kRawText = 1 << 1,     // text up to its own end tag (outside svg and math)
  kFormatting = 1 << 2,  // goes on the list of active formatting elements
  kMarker = 1 << 3,      // puts a marker on that list
  kHeading = 1 << 4,
  kSpecial = 1 << 5,
  kClosesP = 1 << 6,
  kTablePart = 1 << 7,  // ignored outside a table
  kScope = 1 << 8,      // bounds the default scope
  kForeign = 1 << 9,
  kReopens = 1 << 10,  // a special element that reopens formatting elements first
};

uint32_t flags_of(std::string_view name) {
  static const std::unordered_map<std::string_view, uint32_t> table = [] {
    std::unordered_map<std::string_view, uint32_t> t;
    auto add = [&](std::initializer_list<std::string_view> names, uint32_t flag) {
      for (auto n : names) t[n] |= flag;
    };
    add({"area",   "base",  "basefont", "bgsound", "br",     "col",  "embed", "frame",
         "hr",     "image", "img",      "input",   "keygen", "link", "meta",  "param",
         "source", "track", "wbr",      "html",    "head",   "body"},
        kVoid);
    add({"script", "style", "textarea", "title", "xmp", "iframe", "noembed", "noframes"}, kRawText);
    add({"a", "b", "big", "code", "em", "font", "i", "nobr", "s", "small", "strike", "strong", "tt",
         "u"},
        kFormatting);
    add({"applet", "caption", "marquee", "object", "template", "td", "th"}, kMarker);
    add({"h1", "h2", "h3", "h4", "h5", "h6"}, kHeading | kSpecial | kClosesP);
    add({"address",  "applet",     "area",     "article",    "aside",  "base",      "basefont",
         "bgsound",  "blockquote", "body",     "br",         "button", "caption",   "center",
         "col",      "colgroup",   "dd",       "details",    "dir",    "div",       "dl",
         "dt",       "embed",      "fieldset", "figcaption", "figure", "footer",    "form",
         "frame",    "frameset",   "head",     "header",     "hgroup", "hr",        "html",
         "iframe",   "img",        "input",    "keygen",     "li",     "link",      "listing",
         "main",     "marquee",    "menu",     "meta",       "nav",    "noembed",   "noframes",
         "noscript", "object",     "ol",       "p",          "param",  "plaintext", "pre",
         "script",   "section",    "select",   "source",     "style",  "summary",   "table",
         "tbody",    "td",         "template", "textarea",   "tfoot",  "th",        "thead",
         "title",    "tr",         "track",    "ul",         "wbr",    "xmp"},
        kSpecial);
    add({"applet", "marquee", "object", "area", "br", "embed", "img", "keygen", "wbr", "input",
         "select", "xmp", "button"},
        kReopens);
    add({"address", "article", "aside",   "blockquote", "center",     "details", "dialog",
         "dir",     "div",     "dl",      "fieldset",   "figcaption", "figure",  "footer",
         "form",    "header",  "hgroup",  "hr",         "li",         "dd",      "dt",
         "listing", "main",    "menu",    "nav",        "ol",         "p",       "plaintext",
         "pre",     "section", "summary", "table",      "ul",         "xmp"},
        kClosesP);
    add({"caption", "col", "colgroup", "tbody", "td", "tfoot", "th", "thead", "tr"}, kTablePart);
    add({"applet", "caption", "html", "table", "td", "th", "marquee", "object", "template", "svg",
         "math"},
        kScope);
    add({"svg", "math"}, kForeign);
    return t;
  }();
  auto it = table.find(name);
  return it == table.end() ? 0 : it->second;
}

// Names the model asks for by identity; interned first, in this order.
enum Id : int {
  P,
  LI,
  DD,
  DT,
  TD,
  TH,
  TR,
  TBODY,
  THEAD,
  TFOOT,
  TABLE,
  OPTION,
  OPTGROUP,
  BUTTON,
  A,
  HR,
  OL,
  UL,
  HTML,
  TEMPLATE,
  ADDRESS,
  DIV,
  kFixedIds
};
constexpr std::string_view kFixedNames[] = {
    "p",      "li",       "dd",     "dt", "td", "th", "tr", "tbody", "thead",    "tfoot",   "table",
    "option", "optgroup", "button", "a",  "hr", "ol", "ul", "html",  "template", "address", "div"};
static_assert(std::size(kFixedNames) == kFixedIds);

enum class Scope { Default, Button, ListItem, Table };

// The tree builder's state as far as depth goes: the open elements and the
// active formatting elements, which the builder opens again after they were
// closed implicitly and so count towards the depth while they wait. Reopening
// is also what a document of formatting elements closed by paragraphs uses
// to make the tree builder create elements out of proportion to its size:
// past a budget of reopened elements, formatting elements are closed
// explicitly (with end tags written into the text) instead of waiting.
class Model {
 public:
  explicit Model(size_t cap) : cap_(cap) {
    for (auto n : kFixedNames) intern(n);
  }

  int intern(std::string_view name) {
    auto [it, fresh] = ids_.try_emplace(std::string(name), static_cast<int>(names_.size()));
    if (fresh) {
      names_.emplace_back(name);
      flags_.push_back(flags_of(name));
      open_count_.push_back(0);
      dropped_.push_back(0);
    }
    return it->second;
  }

  uint32_t flags(int id) const { return flags_[static_cast<size_t>(id)]; }
  bool has(int id, uint32_t flag) const { return (flags(id) & flag) != 0; }

  // False when the start tag must go.
  bool start(int id, std::string_view attributes, bool self_closing) {
    reopen_budget_ += kReopensPerToken;
    if (has(id, kVoid)) {
      if (id == HR) close_p();
      if (reopens(id)) reconstruct();
      return true;
    }
    if (foreign_ > 0 && self_closing) return true;
    if (has(id, kTablePart) && open(TABLE) == 0) return true;  // ignored outside tables
    close_implied(id);
    if (stack_.size() + off_stack_ >= cap_) {
      ++dropped_[static_cast<size_t>(id)];
      return false;
    }
    if (reopens(id)) reconstruct();
    Open o{id, -1};
    if (has(id, kFormatting)) {
      o.entry = add_formatting(id, attributes);
    } else if (has(id, kMarker)) {
      list_.push_back({-1, std::string(), -1, true, false});
    }
    push(o);
    return true;
  }

  // A raw-text element opens and closes around its text: it never nests.
  void raw_text(int id) {
    close_implied(id);
    if (reopens(id)) reconstruct();
  }

  // False when the end tag belongs to a start tag that went.
  bool end(int id) {
    reopen_budget_ += kReopensPerToken;
    size_t& dropped = dropped_[static_cast<size_t>(id)];
    if (dropped > 0) {
      --dropped;
      return false;
    }
    if (has(id, kVoid)) return true;
    if (id == P) {
      close_p();
    } else if (has(id, kFormatting)) {
      end_formatting(id);
    } else if (has(id, kTablePart) || id == TABLE) {
      pop_to(find(Scope::Table, [&](int n) { return n == id; }));
    } else if (has(id, kHeading)) {
      if (headings_open_ > 0) pop_to(find(Scope::Default, [&](int n) { return has(n, kHeading); }));
    } else if (has(id, kSpecial)) {
      Scope scope = id == LI ? Scope::ListItem : Scope::Default;
      pop_to(find(scope, [&](int n) { return n == id; }));
    } else {
      end_ordinary(id);
    }
    return true;
  }

  void text() {
    reopen_budget_ += kReopensPerToken;
    reconstruct();
  }

  bool foreign() const { return foreign_ > 0; }

  // End tags the model closed elements with, to go in front of the token.
  std::string take_pending() { return std::exchange(pending_, std::string()); }

 private:
  struct Open {
    int id;
    int entry;  // its active formatting entry, or -1
  };
  struct Entry {
    int id;
    std::string attributes;
    int serial;
    bool marker;
    bool open;
  };
  static constexpr size_t kNone = static_cast<size_t>(-1);
  static constexpr size_t kReopensPerToken = 8;

  // Block-level start tags do not reopen formatting elements; the elements
  // inside them do.
  bool reopens(int id) const { return !has(id, kSpecial) || has(id, kReopens); }

  int open(int id) const { return open_count_[static_cast<size_t>(id)]; }

  void push(const Open& o) {
    ++open_count_[static_cast<size_t>(o.id)];
    if (has(o.id, kForeign)) ++foreign_;
    if (has(o.id, kHeading)) ++headings_open_;
    stack_.push_back(o);
  }

  bool bounds(Scope scope, int id) const {
    if (scope == Scope::Table) return id == HTML || id == TABLE || id == TEMPLATE;
    if (has(id, kScope)) return true;
    if (scope == Scope::Button) return id == BUTTON;
    if (scope == Scope::ListItem) return id == OL || id == UL;
    return false;
  }

  template <typename Match>
  size_t find(Scope scope, Match match) const {
    for (size_t i = stack_.size(); i-- > 0;) {
      if (match(stack_[i].id)) return i;
      if (bounds(scope, stack_[i].id)) break;
    }
    return kNone;
  }

  size_t entry_index(int serial) const {
    if (serial < 0) return kNone;
    for (size_t i = list_.size(); i-- > 0;) {
      if (list_[i].serial == serial && !list_[i].marker) return i;
    }
    return kNone;
  }

  size_t stack_index(int serial) const {
    for (size_t i = stack_.size(); i-- > 0;) {
      if (stack_[i].entry == serial) return i;
    }
    return kNone;
  }

  void forget(int serial) {
    size_t at = entry_index(serial);
    if (at == kNone) return;
    if (!list_[at].open) --off_stack_;
    list_.erase(list_.begin() + static_cast<std::ptrdiff_t>(at));
  }

  // Bookkeeping for an element that left the stack.
  void closed(const Open& o) {
    --open_count_[static_cast<size_t>(o.id)];
    if (has(o.id, kForeign)) --foreign_;
    if (has(o.id, kHeading)) --headings_open_;
    size_t e = entry_index(o.entry);
    if (e != kNone && list_[e].open) {
      list_[e].open = false;
      ++off_stack_;
    }
    if (has(o.id, kMarker)) {
      while (!list_.empty()) {
        Entry last = std::move(list_.back());
        list_.pop_back();
        if (last.marker) break;
        if (!last.open) --off_stack_;
      }
    }
  }

  void pop_to(size_t index) {
    if (index == kNone) return;
    if (exhausted_) {
      // Close formatting elements explicitly, down to the lowest one.
      size_t lowest = kNone;
      for (size_t i = stack_.size(); i-- > index;) {
        if (entry_index(stack_[i].entry) != kNone) lowest = i;
      }
      while (lowest != kNone && stack_.size() > lowest) {
        Open o = stack_.back();
        stack_.pop_back();
        pending_ += "</" + names_[static_cast<size_t>(o.id)] + ">";
        forget(o.entry);
        closed(o);
      }
    }
    while (stack_.size() > index) {
      Open o = stack_.back();
      stack_.pop_back();
      closed(o);
    }
  }

  void close_p() {
    if (open(P) > 0) pop_to(find(Scope::Button, [](int n) { return n == P; }));
  }

  void close_implied(int id) {
    if (id == LI || id == DD || id == DT) {
      for (size_t i = stack_.size(); i-- > 0;) {
        int n = stack_[i].id;
        bool same = id == LI ? n == LI : (n == DD || n == DT);
        if (same) {
          pop_to(i);
          break;
        }
        if (has(n, kSpecial) && n != ADDRESS && n != DIV && n != P) break;
      }
    }
    if (has(id, kClosesP)) close_p();
    if (has(id, kHeading) && !stack_.empty() && has(stack_.back().id, kHeading)) {
      pop_to(stack_.size() - 1);
    }
    if (id == TD || id == TH) {
      pop_to(find(Scope::Table, [](int n) { return n == TD || n == TH; }));
    } else if (id == TR) {
      pop_to(find(Scope::Table, [](int n) { return n == TR; }));
    } else if (id == TBODY || id == THEAD || id == TFOOT) {
      pop_to(find(Scope::Table, [](int n) { return n == TBODY || n == THEAD || n == TFOOT; }));
    } else if (id == TABLE) {
      // A table straight inside a table (not in a cell) closes the first.
      for (size_t i = stack_.size(); i-- > 0;) {
        int n = stack_[i].id;
        if (n == TABLE) {
          pop_to(i);
          break;
        }
        if (n != TR && n != TBODY && n != THEAD && n != TFOOT) break;
      }
    } else if (id == OPTION || id == OPTGROUP) {
      if (!stack_.empty() && stack_.back().id == OPTION) pop_to(stack_.size() - 1);
      if (id == OPTGROUP && !stack_.empty() && stack_.back().id == OPTGROUP) {
        pop_to(stack_.size() - 1);
      }
    } else if (id == BUTTON) {
      if (open(BUTTON) > 0) pop_to(find(Scope::Default, [](int n) { return n == BUTTON; }));
    } else if (id == A) {
      for (size_t i = list_.size(); i-- > 0 && !list_[i].marker;) {
        if (list_[i].id == A) {
          end_formatting(A);
          break;
        }
      }
    }
  }

  void reconstruct() {
    if (off_stack_ == 0) return;
    size_t from = list_.size();
    while (from > 0 && !list_[from - 1].marker) --from;
    if (!exhausted_) {
      size_t waiting = 0;
      for (size_t i = from; i < list_.size(); ++i) waiting += list_[i].open ? 0 : 1;
      reopened_ += waiting;
      if (reopened_ > reopen_budget_) exhausted_ = true;
    }
    if (exhausted_) {
      // An end tag takes a waiting entry off the list, unless a later entry
      // of the same name would take it.
      for (size_t i = list_.size(); i-- > from;) {
        if (list_[i].open) continue;
        bool shadowed = false;
        for (size_t j = i + 1; j < list_.size() && !shadowed; ++j) {
          shadowed = list_[j].id == list_[i].id;
        }
        if (shadowed) continue;
        pending_ += "</" + names_[static_cast<size_t>(list_[i].id)] + ">";
        --off_stack_;
        list_.erase(list_.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
    for (size_t i = from; i < list_.size(); ++i) {
      if (list_[i].open) continue;
      list_[i].open = true;
      --off_stack_;
      push({list_[i].id, list_[i].serial});
    }
  }

  int add_formatting(int id, std::string_view attributes) {
    // At most three equal entries after the last marker; the earliest goes.
    size_t equal = 0;
    size_t earliest = kNone;
    for (size_t i = list_.size(); i-- > 0 && !list_[i].marker;) {
      if (list_[i].id == id && list_[i].attributes == attributes) {
        ++equal;
        earliest = i;
      }
    }
    if (equal >= 3) forget(list_[earliest].serial);
    int serial = next_serial_++;
    list_.push_back({id, std::string(attributes), serial, false, true});
    return serial;
  }

  // The adoption agency, as far as the open elements go: the formatting
  // element moves below each furthest block, at most eight times, and closes
  // when none is left above it.
  void end_formatting(int id) {
    size_t e = kNone;
    for (size_t i = list_.size(); i-- > 0 && !list_[i].marker;) {
      if (list_[i].id == id) {
        e = i;
        break;
      }
    }
    if (e == kNone) {
      end_ordinary(id);
      return;
    }
    const int serial = list_[e].serial;
    size_t at = stack_index(serial);
    if (at == kNone) {
      forget(serial);
      return;
    }
    for (size_t i = stack_.size(); i-- > at + 1;) {
      if (bounds(Scope::Default, stack_[i].id)) return;  // not in scope: ignored
    }
    for (int round = 0; round < 8; ++round) {
      at = stack_index(serial);
      size_t block = at + 1;
      while (block < stack_.size() && !has(stack_[block].id, kSpecial)) ++block;
      if (block == stack_.size()) {
        forget(serial);
        pop_to(at);
        return;
      }
      // Plain elements between it and the furthest block are closed.
      for (size_t i = block; i-- > at + 1;) {
        if (stack_[i].entry < 0) {
          Open o = stack_[i];
          stack_.erase(stack_.begin() + static_cast<std::ptrdiff_t>(i));
          closed(o);
          --block;
        }
      }
      Open moved = stack_[at];
      stack_.erase(stack_.begin() + static_cast<std::ptrdiff_t>(at));
      stack_.insert(stack_.begin() + static_cast<std::ptrdiff_t>(block), moved);
    }
  }

  void end_ordinary(int id) {
    if (open(id) == 0) return;
    for (size_t i = stack_.size(); i-- > 0;) {
      if (stack_[i].id == id) {
        pop_to(i);
        return;
      }
      if (has(stack_[i].id, kSpecial)) return;
    }
  }

  size_t cap_;
  // Ordinary mail reopens a few elements now and then; a budget that grows
  // with every token leaves it alone and keeps the builder's work linear.
  size_t reopen_budget_ = 2048;
  size_t reopened_ = 0;
  bool exhausted_ = false;
  std::unordered_map<std::string, int> ids_;
  std::vector<std::string> names_;
  std::vector<uint32_t> flags_;
  std::vector<int> open_count_;
  std::vector<size_t> dropped_;
  std::vector<Open> stack_;
  std::vector<Entry> list_;
  size_t off_stack_ = 0;
  int next_serial_ = 0;
  int foreign_ = 0;
  int headings_open_ = 0;
  std::string pending_;
};

// Tag and attribute scanning as the tokenizer reads them: a quoted value may
// hold ">". Returns the position after the tag, or npos when the text ends
// inside it (the tokenizer then emits nothing).
size_t tag_end(std::string_view s, size_t p, bool& self_closing) {
  const size_t n = s.size();
  for (;;) {
    while (p < n && is_space(s[p])) ++p;
    if (p >= n) return std::string_view::npos;
    if (s[p] == '>') return p + 1;
    if (s[p] == '/') {
      if (p + 1 < n && s[p + 1] == '>') {
        self_closing = true;
        return p + 2;
      }
      ++p;
      continue;
    }
    ++p;  // the first character of a name may be "="
    while (p < n && !is_space(s[p]) && s[p] != '/' && s[p] != '>' && s[p] != '=') ++p;
    while (p < n && is_space(s[p])) ++p;
    if (p >= n || s[p] != '=') continue;
    ++p;
    while (p < n && is_space(s[p])) ++p;
    if (p >= n) return std::string_view::npos;
    if (s[p] == '"' || s[p] == '\'') {
      size_t close = s.find(s[p], p + 1);
      if (close == std::string_view::npos) return std::string_view::npos;
      p = close + 1;
    } else {
      while (p < n && !is_space(s[p]) && s[p] != '>') ++p;
    }
  }
}

// After "<!--": the position after the comment.
size_t comment_end(std::string_view s, size_t p) {
  if (s.substr(p, 1) == ">") return p + 1;
  if (s.substr(p, 2) == "->") return p + 2;
  for (size_t k = s.find("--", p); k != std::string_view::npos; k = s.find("--", k + 1)) {
    if (s.substr(k + 2, 1) == ">") return k + 3;
    if (s.substr(k + 2, 2) == "!>") return k + 4;
  }
  return s.size();
}

// The start of the end tag that closes a raw-text element, or the end.
size_t raw_text_end(std::string_view s, size_t p, std::string_view name) {
  for (size_t k = s.find("</", p); k != std::string_view::npos; k = s.find("</", k + 2)) {
    size_t after = k + 2 + name.size();
    if (after > s.size()) break;
    bool same = true;
    for (size_t j = 0; j < name.size() && same; ++j)
      same = text::ascii_lower_char(s[k + 2 + j]) == name[j];
    if (same && (after == s.size() || is_space(s[after]) || s[after] == '/' || s[after] == '>')) {
      return k;
    }
  }
  return s.size();
}

}  // namespace

std::optional<std::string> cap_html_nesting(std::string_view html, size_t max_depth) {
  Model model(max_depth);
  std::string out;
  size_t copied = 0;
  bool edited = false;
  // Replaces html[begin, end) with `with` in the output.
  auto splice = [&](size_t begin, size_t end, std::string_view with) {
    if (!edited) out.reserve(html.size() + html.size() / 8);
    edited = true;
    out.append(html.substr(copied, begin - copied));
    out.append(with);
    copied = end;
  };
  auto flush = [&](size_t at) {
    std::string pending = model.take_pending();
    if (!pending.empty()) splice(at, at, pending);
  };
  const size_t n = html.size();
  size_t i = 0;
  while (i < n) {
    size_t lt = html.find('<', i);
    if (lt == std::string_view::npos) {
      model.text();
      flush(i);
      break;
    }
    if (lt > i) {
      model.text();
      flush(i);
    }
    i = lt;
    if (i + 1 >= n) break;
    const char c = html[i + 1];
    if (c == '!' || c == '?' || (c == '/' && i + 2 < n && !is_alpha(html[i + 2]))) {
      if (html.substr(i, 4) == "<!--") {
        i = comment_end(html, i + 4);
      } else if (model.foreign() && html.substr(i, 9) == "<![CDATA[") {
        size_t close = html.find("]]>", i + 9);
        i = close == std::string_view::npos ? n : close + 3;
      } else if (html.substr(i, 3) == "</>") {
        i += 3;
      } else {  // a doctype or a bogus comment
        size_t gt = html.find('>', i + 2);
        i = gt == std::string_view::npos ? n : gt + 1;
      }
      continue;
    }
    const bool closing = c == '/';
    size_t p = i + (closing ? 2 : 1);
    if (p >= n || !is_alpha(html[p])) {  // a "<" of the text
      model.text();
      flush(i);
      i = p;
      continue;
    }
    const size_t name_start = p;
    while (p < n && !is_space(html[p]) && html[p] != '/' && html[p] != '>') ++p;
    std::string name(html.substr(name_start, p - name_start));
    for (char& ch : name) ch = text::ascii_lower_char(ch);
    const size_t attributes = p;
    bool self_closing = false;
    size_t end = tag_end(html, p, self_closing);
    if (end == std::string_view::npos) break;  // the tokenizer drops it
    const int id = model.intern(name);
    bool keep = true;
    if (closing) {
      keep = model.end(id);
    } else if (!model.foreign() && (model.has(id, kRawText) || name == "plaintext")) {
      model.raw_text(id);
      flush(i);
      if (name == "plaintext") break;  // the rest is text
      i = raw_text_end(html, end, name);
      continue;
    } else {
      keep = model.start(id, html.substr(attributes, end - attributes), self_closing);
    }
    flush(i);
    if (!keep) splice(i, end, "");
    i = end;
  }
  if (!edited) return std::nullopt;
  out.append(html.substr(copied));
  return out;
}

}  // namespace kiv::mail
