#include "mail-core/content/charset.h"

#include <gmime/gmime.h>

#include <iconv.h>
#include <array>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>

#include "base/text.h"

namespace kiv::mail {
namespace {

enum class Codec { kUtf8, kWindows1252, kIconv, kUnknown };

struct Resolved {
  Codec codec;
  const char* iconv_name = nullptr;
};

// Labels as they appear in mail, lower-cased, to the decoder used for them.
// Where a label names a subset that senders routinely exceed, the superset
// decodes it (the same choices web browsers make).
constexpr std::pair<std::string_view, std::string_view> kAliases[] = {
    {"gb2312", "GB18030"},
    {"gbk", "GB18030"},
    {"x-gbk", "GB18030"},
    {"cp936", "GB18030"},
    {"ms936", "GB18030"},
    {"windows-936", "GB18030"},
    {"gb_2312-80", "GB18030"},
    {"gb_2312", "GB18030"},
    {"csgb2312", "GB18030"},
    {"chinese", "GB18030"},
    {"iso-ir-58", "GB18030"},
    {"euc-cn", "GB18030"},
    {"x-euc-cn", "GB18030"},
    {"gb18030", "GB18030"},
    {"big5", "BIG5-HKSCS"},
    {"big5-hkscs", "BIG5-HKSCS"},
    {"cn-big5", "BIG5-HKSCS"},
    {"x-x-big5", "BIG5-HKSCS"},
    {"csbig5", "BIG5-HKSCS"},
    {"cp950", "BIG5-HKSCS"},
    {"shift_jis", "CP932"},
    {"shift-jis", "CP932"},
    {"sjis", "CP932"},
    {"x-sjis", "CP932"},
    {"ms_kanji", "CP932"},
    {"csshiftjis", "CP932"},
    {"windows-31j", "CP932"},
    {"cp932", "CP932"},
    {"ms932", "CP932"},
    {"euc-jp", "EUC-JP-MS"},
    {"x-euc-jp", "EUC-JP-MS"},
    {"iso-2022-jp", "ISO-2022-JP-3"},
    {"csiso2022jp", "ISO-2022-JP-3"},
    {"euc-kr", "UHC"},
    {"ks_c_5601-1987", "UHC"},
    {"ks_c_5601-1989", "UHC"},
    {"ksc5601", "UHC"},
    {"ksc_5601", "UHC"},
    {"korean", "UHC"},
    {"cp949", "UHC"},
    {"windows-949", "UHC"},
    {"x-windows-949", "UHC"},
    {"iso-ir-149", "UHC"},
    {"csksc56011987", "UHC"},
    {"koi8-r", "KOI8-R"},
    {"koi8", "KOI8-R"},
    {"koi", "KOI8-R"},
    {"cskoi8r", "KOI8-R"},
    {"koi8-u", "KOI8-U"},
    {"koi8-ru", "KOI8-U"},
    {"iso-8859-9", "CP1254"},
    {"iso8859-9", "CP1254"},
    {"latin5", "CP1254"},
    {"iso-8859-11", "CP874"},
    {"tis-620", "CP874"},
    {"windows-874", "CP874"},
    {"utf-7", "UTF-7"},
    {"unicode-1-1-utf-7", "UTF-7"},
    {"utf-16", "UTF-16"},
    {"utf-16le", "UTF-16LE"},
    {"utf-16be", "UTF-16BE"},
    {"macintosh", "MACINTOSH"},
    {"x-mac-roman", "MACINTOSH"},
};

constexpr std::string_view kUtf8Labels[] = {"utf-8", "utf8", "unicode-1-1-utf-8", "x-unicode20utf8",
                                            "unicode-2-0-utf-8"};

constexpr std::string_view kWindows1252Labels[] = {
    "windows-1252",    "cp1252",      "x-cp1252", "iso-8859-1", "iso8859-1",      "iso_8859-1",
    "iso_8859-1:1987", "latin1",      "l1",       "iso-ir-100", "cp819",          "ibm819",
    "csisolatin1",     "us-ascii",    "ascii",    "us",         "ansi_x3.4-1968", "iso646-us",
    "csascii",         "iso-8859-15", "latin-1"};

// Labels that say nothing about the bytes.
constexpr std::string_view kNoCharsetLabels[] = {
    "", "x-unknown", "unknown", "unknown-8bit", "x-user-defined", "default", "8bit"};

std::string normalise_label(std::string_view label) {
  std::string out;
  for (char c : label) {
    if (c == '"' || c == '\'' || c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return out;
}

Resolved resolve(std::string_view label) {
  const std::string name = normalise_label(label);
  for (auto l : kNoCharsetLabels)
    if (name == l) return {Codec::kUnknown};
  for (auto l : kUtf8Labels)
    if (name == l) return {Codec::kUtf8};
  for (auto l : kWindows1252Labels)
    if (name == l) return {Codec::kWindows1252};
  for (const auto& [alias, target] : kAliases)
    if (name == alias) return {Codec::kIconv, target.data()};
  // Anything else: whatever iconv knows it as (iso-8859-N, windows-125N, ...).
  return {Codec::kIconv, nullptr};
}

// windows-1252 bytes 0x80..0x9F; the five unassigned ones map to the C1
// control of the same value.
constexpr std::array<char16_t, 32> kWindows1252High = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

std::string decode_windows1252(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 4);
  for (char ch : bytes) {
    const auto b = static_cast<unsigned char>(ch);
    if (b < 0x80) {
      out.push_back(ch);
    } else if (b < 0xA0) {
      kiv::text::append_utf8(out, kWindows1252High[b - 0x80]);
    } else {
      kiv::text::append_utf8(out, b);
    }
  }
  return out;
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Converts with iconv; every unmappable or truncated sequence becomes one
// U+FFFD. Sets `clean` to false when any replacement was needed. Returns
// false when iconv does not know the charset.
// Opening a converter costs far more than a header's worth of converting,
// so each thread keeps the few it used last. Only names that opened are
// kept, and only a handful, so made-up labels cannot grow it. (GMime's own
// cache is not used: it keeps every label it is ever shown.)
class ConverterCache {
 public:
  ~ConverterCache() {
    for (auto& e : entries_)
      if (e.cd != kNone) iconv_close(e.cd);
  }

  iconv_t get(const char* charset) {
    for (auto& e : entries_) {
      if (e.cd != kNone && e.name == charset) {
        iconv(e.cd, nullptr, nullptr, nullptr, nullptr);  // back to the initial state
        return e.cd;
      }
    }
    iconv_t cd = iconv_open("UTF-8", charset);
    if (cd == kNone) return kNone;
    Entry& slot = entries_[next_];
    next_ = (next_ + 1) % entries_.size();
    if (slot.cd != kNone) iconv_close(slot.cd);
    slot = {charset, cd};
    return cd;
  }

 private:
  static inline const iconv_t kNone = reinterpret_cast<iconv_t>(-1);
  struct Entry {
    std::string name;
    iconv_t cd = kNone;
  };
  std::array<Entry, 8> entries_{};
  std::size_t next_ = 0;
};

bool decode_iconv(std::string_view bytes, const char* charset, std::string& out, bool& clean) {
  thread_local ConverterCache cache;
  iconv_t cd = cache.get(charset);
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  clean = true;
  out.assign(bytes.size() * 2 + 16, '\0');
  char* in = const_cast<char*>(bytes.data());
  std::size_t in_left = bytes.size();
  std::size_t used = 0;
  auto step = [&](bool flush) {
    char* dst = out.data() + used;
    std::size_t dst_left = out.size() - used;
    const std::size_t rc = flush ? iconv(cd, nullptr, nullptr, &dst, &dst_left)
                                 : iconv(cd, &in, &in_left, &dst, &dst_left);
    used = out.size() - dst_left;
    return rc != static_cast<std::size_t>(-1);
  };
  while (in_left > 0) {
    if (out.size() - used < 16) out.resize(out.size() * 2);
    if (step(false)) continue;
    if (errno == E2BIG) {
      out.resize(out.size() * 2);
      continue;
    }
    // Unmappable (EILSEQ) or truncated (EINVAL) input: one replacement per
    // skipped byte, then carry on from the initial shift state.
    clean = false;
    if (out.size() - used < kReplacement.size()) out.resize(out.size() * 2);
    out.replace(used, kReplacement.size(), kReplacement);
    used += kReplacement.size();
    ++in;
    --in_left;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  while (!step(true) && errno == E2BIG) out.resize(out.size() * 2);
  out.resize(used);
  return true;
}

}  // namespace

std::string repair_utf8(std::string&& bytes) {
  if (text::is_valid_utf8(bytes)) return std::move(bytes);
  return repair_utf8(std::string_view(bytes));
}

std::string repair_utf8(std::string_view bytes) { return kiv::text::utf8_lossy(bytes); }

std::string decode_unlabelled(std::string_view bytes) {
  if (text::is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  bool clean = false;
  if (decode_iconv(bytes, "GB18030", out, clean) && clean) return out;
  return decode_windows1252(bytes);
}

std::size_t decoded_charset_size(std::string_view bytes, std::string_view charset) {
  const Resolved r = resolve(charset);
  switch (r.codec) {
    case Codec::kUtf8:
    case Codec::kUnknown:
      if (text::is_valid_utf8(bytes)) return bytes.size();
      break;
    case Codec::kWindows1252:
      if (text::is_ascii(bytes)) return bytes.size();
      break;
    case Codec::kIconv:
      break;
  }
  return decode_charset(std::string(bytes), charset).size();
}

std::string decode_charset_view(std::string_view bytes, std::string_view charset) {
  const Resolved r = resolve(charset);
  if (r.codec == Codec::kUtf8 || r.codec == Codec::kUnknown) {
    // Valid UTF-8 is kept as it is in both: copied and checked at once.
    std::string out;
    bool valid = false;
    // The size handed to the writer is not the size asked for in every
    // library version; the length is the input's.
    out.resize_and_overwrite(bytes.size(), [&](char* p, std::size_t) {
      valid = text::copy_valid_utf8(bytes, p);
      return bytes.size();
    });
    if (valid) return out;
  }
  return decode_charset(std::string(bytes), charset);
}

std::string decode_charset(std::string bytes, std::string_view charset) {
  const Resolved r = resolve(charset);
  switch (r.codec) {
    case Codec::kUtf8:
      return repair_utf8(std::move(bytes));
    case Codec::kWindows1252:
      if (text::is_ascii(bytes)) return bytes;
      return decode_windows1252(bytes);
    case Codec::kUnknown:
      if (text::is_valid_utf8(bytes)) return bytes;
      return decode_unlabelled(bytes);
    case Codec::kIconv:
      break;
  }
  // Stateless ASCII-compatible charsets leave pure ASCII unchanged; the
  // 7-bit stateful ones (ISO-2022-*, UTF-7) must still be converted.
  const bool seven_bit_form =
      r.iconv_name != nullptr && (std::string_view(r.iconv_name).starts_with("ISO-2022") ||
                                  std::string_view(r.iconv_name) == "UTF-7");
  const std::string label = normalise_label(charset);
  const bool stateful_label = label.starts_with("iso-2022") || label.starts_with("utf-7") ||
                              label.starts_with("utf-16") || label.starts_with("hz");
  if (!seven_bit_form && !stateful_label && text::is_ascii(bytes)) return bytes;
  std::string out;
  bool clean = false;
  const char* name = r.iconv_name != nullptr ? r.iconv_name : label.c_str();
  if (decode_iconv(bytes, name, out, clean)) return out;
  return decode_unlabelled(bytes);
}

}  // namespace kiv::mail
