// The two compact writers and the number forms.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "base/json.h"
#include "base/text.h"

namespace kiv::json {

namespace {

// Shortest round-trip digits of a finite, non-zero |d|, and the decimal
// exponent `point` such that the value is 0.DIGITS x 10^point.
struct Shortest {
  char digits[32];
  int count = 0;
  int point = 0;
};

Shortest shortest(double d) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(d), std::chars_format::scientific);
  Shortest s;
  const char* p = buf;
  for (; p < r.ptr && *p != 'e'; ++p)
    if (*p != '.') s.digits[s.count++] = *p;
  int exponent = 0;
  if (p < r.ptr) std::from_chars(p + 1 + (p[1] == '+'), r.ptr, exponent);
  s.point = exponent + 1;
  return s;
}

void append_digits(std::string& out, const Shortest& s, int from, int to) {
  for (int i = from; i < to; ++i) out += i < s.count ? s.digits[i] : '0';
}

void append_double(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  if (std::signbit(d)) out += '-';
  if (d == 0) {
    out += "0.0";
    return;
  }
  Shortest s = shortest(d);
  int length = s.count;
  int kk = s.point;
  int k = kk - length;
  if (k >= 0 && kk <= 16) {
    append_digits(out, s, 0, kk);
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    append_digits(out, s, 0, kk);
    out += '.';
    append_digits(out, s, kk, length);
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-kk), '0');
    append_digits(out, s, 0, length);
  } else {
    out += s.digits[0];
    if (length > 1) {
      out += '.';
      append_digits(out, s, 1, length);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
}

template <class Int>
void append_integer(std::string& out, Int v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

template <bool Sorted>
void append_value(std::string& out, const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
      out += "null";
      return;
    case Value::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case Value::value_t::number_integer:
      append_integer(out, v.get<int64_t>());
      return;
    case Value::value_t::number_unsigned:
      append_integer(out, v.get<uint64_t>());
      return;
    case Value::value_t::number_float:
      append_double(out, v.get<double>());
      return;
    case Value::value_t::string:
      append_string(out, v.get_ref<const std::string&>());
      return;
    case Value::value_t::array: {
      out += '[';
      bool first = true;
      for (const Value& item : v.get_ref<const Value::array_t&>()) {
        if (!first) out += ',';
        first = false;
        append_value<Sorted>(out, item);
      }
      out += ']';
      return;
    }
    case Value::value_t::object: {
      const auto& object = v.get_ref<const Value::object_t&>();
      out += '{';
      if constexpr (Sorted) {
        // Small objects sort on the stack; most records have a handful of members.
        using Member = const Value::object_t::value_type*;
        Member small[32];
        std::vector<Member> large;
        Member* members = small;
        if (object.size() > std::size(small)) {
          large.resize(object.size());
          members = large.data();
        }
        size_t n = 0;
        for (const auto& m : object) members[n++] = &m;
        std::sort(members, members + n, [](Member a, Member b) { return a->first < b->first; });
        for (size_t i = 0; i < n; ++i) {
          if (i) out += ',';
          append_string(out, members[i]->first);
          out += ':';
          append_value<Sorted>(out, members[i]->second);
        }
      } else {
        bool first = true;
        for (const auto& [k, item] : object) {
          if (!first) out += ',';
          first = false;
          append_string(out, k);
          out += ':';
          append_value<Sorted>(out, item);
        }
      }
      out += '}';
      return;
    }
    case Value::value_t::binary:
    case Value::value_t::discarded:
      out += "null";
      return;
  }
}

}  // namespace

void append_string(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out += '"';
  size_t run = 0;  // start of the bytes not yet copied
  size_t i = 0;
  auto flush = [&] { out.append(s.data() + run, i - run); };
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      size_t n = text::utf8_sequence_length(s.substr(i));
      if (n > 0) {
        i += n;
        continue;
      }
      flush();
      out += "\xEF\xBF\xBD";
      i += text::utf8_invalid_length(s.substr(i));
      run = i;
      continue;
    }
    flush();
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += "\\u00";
        out += hex[c >> 4];
        out += hex[c & 0xf];
    }
    ++i;
    run = i;
  }
  flush();
  out += '"';
}

void append_ordered(std::string& out, const Value& value) { append_value<false>(out, value); }

void append_sorted_compact(std::string& out, const Value& value) { append_value<true>(out, value); }

std::string write_ordered(const Value& value) {
  std::string out;
  out.reserve(128);
  append_ordered(out, value);
  return out;
}

std::string write_sorted_compact(const Value& value) {
  std::string out;
  out.reserve(128);
  append_sorted_compact(out, value);
  return out;
}

std::string format_double(double value) {
  std::string out;
  append_double(out, value);
  return out;
}

std::string format_double_display(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  std::string out;
  if (std::signbit(value)) out += '-';
  if (value == 0) return out + "0";
  Shortest s = shortest(value);
  if (s.point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-s.point), '0');
    append_digits(out, s, 0, s.count);
  } else if (s.point >= s.count) {
    append_digits(out, s, 0, s.point);
  } else {
    append_digits(out, s, 0, s.point);
    out += '.';
    append_digits(out, s, s.point, s.count);
  }
  return out;
}

}  // namespace kiv::json
