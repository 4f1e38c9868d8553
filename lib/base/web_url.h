// URLs as the WHATWG URL Standard reads them, for absolute URLs without a
// base: special schemes (http, https, ws, wss, ftp) in full — blanks and
// tabs dropped, "\" read as "/", hosts percent-decoded, IDNA-mapped and
// read as IPv4 when they end in a number, default ports dropped, dot
// segments resolved, the standard's percent-encode sets. Other schemes are
// kept opaque after a valid scheme (nothing here needs their parts).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kiv::url {

enum class HostKind { None, Domain, Ipv4, Ipv6 };

struct WebUrl {
  std::string scheme;  // lower case, without ":"
  std::string username;
  std::string password;
  HostKind host_kind = HostKind::None;
  std::string host;                     // serialised: domain in ASCII, "a.b.c.d", "[v6]"
  std::optional<uint16_t> port;         // none when absent or the scheme's default
  std::string path;                     // "/..." for special schemes; opaque text otherwise
  std::optional<std::string> query;     // without "?"
  std::optional<std::string> fragment;  // without "#"; "" for a bare "#"
  bool special = false;

  // The scheme's default port when none is written (443, 80, 21), else the port.
  std::optional<uint16_t> port_or_default() const;
  // The serialisation ("href").
  std::string href() const;
};

// nullopt when the text is no absolute URL.
std::optional<WebUrl> parse(std::string_view input);

// The default port of a special scheme.
std::optional<uint16_t> default_port(std::string_view scheme);

// The host of a special URL: percent-decoded, mapped to ASCII (IDNA),
// checked for forbidden code points, then read as IPv4 when it ends in a
// number; "[...]" as IPv6. nullopt: the host does not parse.
std::optional<std::string> parse_host(std::string_view input);

// The Standard's IPv6 serialisation: lower-case hex pieces, the first
// longest run of two or more zero pieces compressed to "::".
std::string serialize_ipv6(const std::array<uint16_t, 8>& pieces);

}  // namespace kiv::url
