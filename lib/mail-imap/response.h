// What the response parser produces: one value per response line (with its
// literals), generic enough for every response we read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::imap {

struct Value {
  enum class Kind { atom, string, nil, list };
  Kind kind = Kind::atom;
  std::string text;  // atom text, or the string's bytes (quoted or literal)
  std::vector<Value> items;

  bool is_atom(std::string_view name) const;  // ignoring ASCII case
  bool is_string_like() const { return kind == Kind::atom || kind == Kind::string; }
};

struct ResponseCode {
  std::string name;  // upper-cased, e.g. "UIDVALIDITY"
  std::vector<Value> args;
};

enum class ResponseKind { tagged, untagged, continuation };

struct Response {
  ResponseKind kind = ResponseKind::untagged;
  std::string tag;     // tagged responses only
  std::string status;  // "OK", "NO", "BAD", "BYE", "PREAUTH"; empty for data
  std::optional<ResponseCode> code;
  std::string text;                // a status line's text, or the continuation's
  std::optional<uint32_t> number;  // "* 3 EXISTS", "* 7 FETCH (...)"
  std::string name;                // upper-cased data name: "FETCH", "LIST", ...
  std::vector<Value> data;         // the values after the name
};

}  // namespace kiv::imap
