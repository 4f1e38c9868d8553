/*
 * Pins the built-in product packs: text sizes, ids, versions and the digest over their content.
 * `canonical_pack_content` turns a pack's parts into one line of JSON, and the SHA-256 of those
 * bytes, prefixed with "sha256:", is the pack's `content_sha256`. The sizes are exact, so an edit
 * that changes a text's length fails here until the number is updated.
 */
#include "kiv-core-app-server/product_pack.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "base/digest.h"
#include "base/json.h"
#include "kiv-core-app-server/pack_texts.h"

namespace kiv::core {
namespace {

TEST(ProductPack, MailPackTextsAndCanonicalContent) {
  auto pack = pack_for_profile(ProductProfile::mail);
  ASSERT_TRUE(pack.has_value());
  EXPECT_EQ(pack->l0.size(), 501u);
  EXPECT_EQ(pack->l1.size(), 833u);
  EXPECT_EQ(pack->text_l1.size(), 1123u);
  EXPECT_EQ(kOverlaySchemaText.size(), 574u);
  EXPECT_EQ(pack->version, "7");
  EXPECT_EQ(pack->pack_id, "kiv.mail.bootstrap");
  // 7 characters for "sha256:" and 64 hex digits.
  EXPECT_EQ(pack->content_sha256.size(), 71u);
  EXPECT_TRUE(pack->content_sha256.starts_with("sha256:"));

  std::string canonical =
      canonical_pack_content(ProductProfile::mail, pack->l0, pack->l1, pack->text_l1);
  auto doc = json::parse_strict(canonical);
  ASSERT_TRUE(doc.has_value());
  // The digest is taken over bytes, so the key set and its order are both part of it. The overlay
  // schema goes in as its own digest, not as text.
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"core_contract", "l0", "l1", "overlay_schema_sha256",
                                            "pack_id", "profile", "text_l1", "tool_contract",
                                            "version"}));
  EXPECT_EQ(canonical.find('\n'), std::string::npos);
  EXPECT_EQ(pack->content_sha256, "sha256:" + digest::sha256_hex(canonical));
  EXPECT_EQ((*doc)["overlay_schema_sha256"], "sha256:" + digest::sha256_hex(kOverlaySchemaText));
}

TEST(ProductPack, DigestIsTheOneTheBuildComputed) {
  auto pack = pack_for_profile(ProductProfile::mail);
  ASSERT_TRUE(pack.has_value());
  // The build computes the digest from the same texts for the host's pin.
  EXPECT_EQ(pack->content_sha256, pack_texts::mail_content_sha256_at_build);
  // Printed even when the comparison above fails, because EXPECT does not end the test; the log
  // then shows the digest the pack really has.
  std::printf("mail pack content_sha256: %s\n", pack->content_sha256.c_str());
}

TEST(ProductPack, OverlaySchemaIsPartOfTheDigest) {
  auto pack = pack_for_profile(ProductProfile::mail);
  ASSERT_TRUE(pack.has_value());
  std::string schema(kOverlaySchemaText);
  EXPECT_EQ(std::count(schema.begin(), schema.end(), '\n'), 14);
  // Turns 8192 into 9192 in a copy of the schema. Length and all other inputs stay the same, so a
  // different digest can come from the schema alone.
  schema[schema.find("8192")] = '9';
  std::string changed =
      canonical_pack_content(ProductProfile::mail, pack->l0, pack->l1, pack->text_l1, schema);
  EXPECT_NE("sha256:" + digest::sha256_hex(changed), pack->content_sha256);
}

TEST(ProductPack, NodaCanonicalContentHasNoTextLayer) {
  auto pack = pack_for_profile(ProductProfile::noda);
  ASSERT_TRUE(pack.has_value());
  // For this profile the text layer is the same as `l1`, and the canonical content leaves the
  // `text_l1` key out instead of repeating it.
  EXPECT_EQ(pack->text_l1, pack->l1);
  EXPECT_EQ(pack->l1.size(), 708u);
  EXPECT_EQ(pack->version, "6");
  EXPECT_EQ(pack->pack_id, "kiv.noda.bootstrap");
  std::string canonical =
      canonical_pack_content(ProductProfile::noda, pack->l0, pack->l1, pack->text_l1);
  EXPECT_EQ(canonical.find("\"text_l1\""), std::string::npos);
}

TEST(ProductPack, BlankPromptIsRefused) {
  // U+3000 is the ideographic space, three bytes in UTF-8. A blank check that knows just ASCII
  // white space would let it through as a prompt.
  for (std::string_view blank : {"", " \t\n", "\u3000"}) {
    auto pack = build_product_pack(ProductProfile::mail, blank, "x");
    ASSERT_FALSE(pack.has_value());
    EXPECT_EQ(pack_error_text(pack.error()), "product pack rejected: InvalidPack");
  }
  EXPECT_TRUE(build_product_pack(ProductProfile::mail, "x", "y").has_value());
}

}  // namespace
}  // namespace kiv::core
