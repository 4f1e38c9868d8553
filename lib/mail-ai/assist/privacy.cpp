/*
 * Keeps a bounded, mutex-guarded list of short log lines and strips private data from a line
 * before it goes in. Data enters at record_privacy_event, which runs the detail through
 * redact_privacy_text and hands the finished entry to PrivacyLog::push. The token and address
 * passes share split_pieces, which cuts text into words with their trailing white space, so what
 * they leave alone comes out byte for byte. The last pass works on decoded characters instead,
 * because it looks back over the text before a number.
 */
#include "mail-ai/assist/privacy.h"

#include <algorithm>
#include <array>

#include "base/text.h"
#include "base/time.h"

namespace kiv::ai {
namespace {

constexpr std::string_view kRedacted = "[redacted]";

// A run of non-white-space characters and the one white-space character
// that ended it (empty at the end of the text).
struct Piece {
  std::string_view word;
  std::string_view tail;
};

// Joining word and tail of the pieces in order gives back the input. A second white-space
// character in a row makes a piece with an empty word: "a", two spaces, "b" become {a, space},
// {empty, space}, {b, empty}.
std::vector<Piece> split_pieces(std::string_view text) {
  std::vector<Piece> pieces;
  std::size_t start = 0, pos = 0;
  while (pos < text.size()) {
    const std::size_t at = pos;
    auto c = text::next_char(text, pos);
    if (c && text::is_white_space(*c)) {
      pieces.push_back({text.substr(start, at - start), text.substr(at, pos - at)});
      start = pos;
    }
  }
  if (start < text.size()) pieces.push_back({text.substr(start), {}});
  return pieces;
}

bool is_ascii_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// Printable ASCII other than letters, digits and space, "_" and "-" kept.
bool is_strippable(char c) {
  return c > ' ' && c < 0x7F && !is_ascii_alnum(c) && c != '_' && c != '-';
}

// Peels quotes, brackets and the like from both ends, so "(sk-abc)," is judged as "sk-abc".
// Punctuation inside the word stays.
std::string_view punctuation_core(std::string_view word) {
  while (!word.empty() && is_strippable(word.front())) word.remove_prefix(1);
  while (!word.empty() && is_strippable(word.back())) word.remove_suffix(1);
  return word;
}

// Expects a core without outer punctuation. The "sk-" is looked for anywhere, so "key=sk-..."
// matches too, while the other prefixes must open the core; the last rule takes 32 or more hex
// digits.
bool key_like(std::string_view core) {
  if (core.find("sk-") != std::string_view::npos) return true;
  if (core.starts_with("Bearer") || core.starts_with("bearer")) return true;
  if (core.size() >= 21 && core.starts_with("xox")) return true;
  return core.size() >= 32 && std::all_of(core.begin(), core.end(), is_hex);
}

std::string redact_tokens(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool bearer = false;
  for (const Piece& p : split_pieces(text)) {
    // An empty word leaves the bearer flag set, so extra spaces between "Bearer" and its
    // credential do not let the credential through.
    if (p.word.empty()) {
      out += p.tail;
      continue;
    }
    // The word after "bearer" goes whatever it looks like, and the flag falls so that one word is
    // taken: "Bearer abc def" becomes "Bearer [redacted] def".
    if (bearer) {
      bearer = false;
      out.append(kRedacted).append(p.tail);
      continue;
    }
    const std::string_view core = punctuation_core(p.word);
    if (text::equals_ignore_ascii_case(core, "bearer")) {
      bearer = true;
      out.append(p.word).append(p.tail);
    } else if (core.size() > 11 && key_like(core)) {
      out.append(kRedacted).append(p.tail);
    } else {
      out.append(p.word).append(p.tail);
    }
  }
  return out;
}

bool masked_domain(std::string_view domain) {
  // Also turns away an empty domain, which the front() and back() calls below rely on.
  if (domain.find('.') == std::string_view::npos) return false;
  if (domain.front() == '.' || domain.back() == '.') return false;
  return std::all_of(domain.begin(), domain.end(),
                     [](char c) { return is_ascii_alnum(c) || c == '-' || c == '.'; });
}

std::string mask_addresses(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const Piece& p : split_pieces(text)) {
    const std::string_view w = p.word;
    auto first = std::find_if(w.begin(), w.end(), is_ascii_alnum);
    if (first == w.end()) {
      out.append(w).append(p.tail);
      continue;
    }
    // base() of the reverse iterator points one past the last match, which makes `to` an exclusive
    // end.
    auto last = std::find_if(w.rbegin(), w.rend(), is_ascii_alnum).base();
    const std::size_t from = static_cast<std::size_t>(first - w.begin());
    const std::size_t to = static_cast<std::size_t>(last - w.begin());
    const std::string_view core = w.substr(from, to - from);
    // The first "@" splits the core; a second one would fall into the domain, which masked_domain
    // refuses.
    const std::size_t at = core.find('@');
    if (at == std::string_view::npos || at == 0 || !masked_domain(core.substr(at + 1))) {
      out.append(w).append(p.tail);
      continue;
    }
    out.append(w.substr(0, from))
        .append(1, core.front())
        .append("***@")
        .append(core.substr(at + 1))
        .append(w.substr(to))
        .append(p.tail);
  }
  return out;
}

// Written in lower case because they are compared with a context whose ASCII letters were lowered.
constexpr std::array<std::u32string_view, 6> kCodeWords = {U"验证码", U"校验码", U"动态码",
                                                           U"短信码", U"otp",    U"code"};

// Works on code points so that the look-back counts characters rather than bytes. Sequences that
// next_char cannot decode are left out of the result.
std::string mask_codes_and_phones(std::string_view text) {
  std::u32string chars;
  for (std::size_t pos = 0; pos < text.size();) {
    if (auto c = text::next_char(text, pos)) chars.push_back(*c);
  }
  std::string out;
  out.reserve(text.size());
  auto append_range = [&](std::size_t from, std::size_t to) {
    for (std::size_t k = from; k < to; ++k) text::append_utf8(out, chars[k]);
  };
  std::size_t i = 0;
  while (i < chars.size()) {
    std::size_t start = i;
    bool plus = false;
    // A plus counts as part of the number only when a digit follows it; this check also keeps
    // chars[start] in range.
    if (chars[i] == U'+' && i + 1 < chars.size() && is_ascii_digit(chars[i + 1])) {
      start = i + 1;
      plus = true;
    }
    if (!is_ascii_digit(chars[start])) {
      text::append_utf8(out, chars[i]);
      ++i;
      continue;
    }
    std::size_t end = start;
    while (end < chars.size() && is_ascii_digit(chars[end])) ++end;
    // The run is measured to its full length before a case is chosen, so eleven digits inside a
    // longer number are not taken for a phone number.
    const std::size_t run = end - start;
    // Up to 24 characters before the number, or its plus: for i = 30 these are characters 6 to 29,
    // for i = 5 the first five. They come from the unmasked input.
    std::u32string context(chars.substr(i >= 24 ? i - 24 : 0, i >= 24 ? 24 : i));
    for (char32_t& c : context)
      if (c >= U'A' && c <= U'Z') c = c - U'A' + U'a';
    const bool keyword = std::any_of(kCodeWords.begin(), kCodeWords.end(), [&](auto w) {
      return context.find(w) != std::u32string::npos;
    });
    // Tested before the phone shapes, so a number of eight digits after a plus is starred in full
    // when a code word precedes it: "code 123456" becomes "code ******".
    if (run >= 4 && run <= 8 && keyword) {
      out.append(run, '*');
    } else if ((!plus && run == 11 && chars[start] == U'1' && chars[start + 1] >= U'3' &&
                chars[start + 1] <= U'9') ||
               (plus && run >= 8 && run <= 15)) {
      if (plus) out += '+';
      append_range(start, start + 3);
      out += "****";
      append_range(end - 4, end);
    } else {
      append_range(i, end);
    }
    i = end;
  }
  return out;
}

}  // namespace

// Stores the entry as given, without redacting it. Dropping the oldest before appending keeps the
// size at kMaxEntries or below.
void PrivacyLog::push(PrivacyLogEntry entry) {
  std::lock_guard lock(mutex_);
  if (poisoned_) return;
  if (entries_.size() >= kMaxEntries) entries_.pop_front();
  entries_.push_back(std::move(entry));
}

// Returns a copy, so the caller reads it without holding the mutex.
std::vector<PrivacyLogEntry> PrivacyLog::entries() const {
  std::lock_guard lock(mutex_);
  return {entries_.begin(), entries_.end()};
}

// Nothing here clears the flag again; entries already stored stay readable.
void PrivacyLog::poison() {
  std::lock_guard lock(mutex_);
  poisoned_ = true;
}

void push_shared_log_entry(PrivacyLog& log, PrivacyLogEntry entry) { log.push(std::move(entry)); }

// The calls run from the inside out. Tokens go first because a later pass could break their shape:
// a 32-digit hex key with some digits starred would no longer be all hex.
std::string redact_privacy_text(std::string_view text) {
  return mask_codes_and_phones(mask_addresses(redact_tokens(text)));
}

// The redaction is finished before push takes the mutex, so the lock is held just for the append.
void record_privacy_event(PrivacyLog& log, std::uint8_t kind, std::string_view operation,
                          std::uint64_t count, std::string detail) {
  const std::int64_t now = time::unix_seconds_now();
  PrivacyLogEntry entry{.operation = std::string(operation),
                        .detail = redact_privacy_text(detail),
                        .recorded_at = now > 0 ? static_cast<std::uint64_t>(now) : 0,
                        .count = count,
                        .flag = true,
                        .kind = kind};
  detail.clear();
  push_shared_log_entry(log, std::move(entry));
}

}  // namespace kiv::ai
