// Recorded server answers as parsed responses, for the fold tests.
#pragma once

#include <gtest/gtest.h>

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "mail-imap/command.h"
#include "mail-imap/parser.h"

namespace kiv::imap::testing {

// Every response of `bytes`; a tagged completion at the end is dropped, so
// the result is what a command's untagged data would be.
inline std::vector<Response> untagged_of(std::string_view bytes) {
  ResponseParser parser;
  parser.feed(bytes);
  std::vector<Response> out;
  while (true) {
    auto r = parser.next();
    EXPECT_TRUE(r) << (r ? "" : r.error().text);
    if (!r || !*r) break;
    if ((*r)->kind == ResponseKind::untagged) out.push_back(std::move(**r));
  }
  EXPECT_EQ(parser.buffered(), 0u) << bytes;
  return out;
}

// A built command's wire text; a refused build fails the test.
inline std::string text_of(const std::expected<Command, ImapError>& c) {
  EXPECT_TRUE(c);
  return c ? c->joined() : std::string();
}

}  // namespace kiv::imap::testing
