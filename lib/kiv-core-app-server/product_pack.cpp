/*
 * Assembles the pack of each product from the built-in texts and gives it a content digest. The
 * digest is taken over a canonical JSON form of the texts, identifiers and contracts, so a change
 * to one of them shows in the manifest. `pack_for_profile` builds and caches a pack, and
 * `binding_for_pack` wraps its manifest into the binding that the handshake compares.
 */
#include "kiv-core-app-server/product_pack.h"

#include "base/digest.h"
#include "base/json.h"
#include "base/text.h"
#include "kiv-core-app-server/pack_texts.h"

namespace kiv::core {

namespace {

std::string sha256_text(std::string_view bytes) { return "sha256:" + digest::sha256_hex(bytes); }

}  // namespace

std::string_view profile_name(ProductProfile profile) {
  return profile == ProductProfile::mail ? "mail" : "noda";
}

ProductPackManifest ProductPack::manifest() const {
  // Filled by position, and five of the members are strings, so a swapped pair would still
  // compile.
  return ProductPackManifest{profile,        pack_id,       version,
                             content_sha256, core_contract, tool_contract};
}

std::string canonical_pack_content(ProductProfile profile, std::string_view l0, std::string_view l1,
                                   std::string_view text_l1, std::string_view overlay_schema) {
  bool mail = profile == ProductProfile::mail;
  json::Value content = json::Value::object();
  content["profile"] = std::string(profile_name(profile));
  // Id and version appear again in `build_product_pack`; change both places together, or the
  // digest will cover values other than those the manifest shows.
  content["pack_id"] = mail ? "kiv.mail.bootstrap" : "kiv.noda.bootstrap";
  content["version"] = mail ? "7" : "6";
  content["core_contract"] = std::string(kCoreContract);
  content["tool_contract"] = std::string(kToolContract);
  content["l0"] = std::string(l0);
  content["l1"] = std::string(l1);
  // The schema enters as its own digest, not as text.
  content["overlay_schema_sha256"] = sha256_text(overlay_schema);
  // The noda digest does not cover the text layer separately; its pack uses one prompt for both
  // layers, so `l1` already covers it.
  if (mail) content["text_l1"] = std::string(text_l1);
  // Sorted keys and compact output make the bytes, and so the digest, independent of the order of
  // the assignments above.
  return json::write_sorted_compact(content);
}

std::expected<ProductPack, PackError> build_product_pack(ProductProfile profile,
                                                         std::string_view l1,
                                                         std::string_view text_l1) {
  // A blank layer is refused before a digest is made.
  if (text::is_blank(pack_texts::l0) || text::is_blank(l1) || text::is_blank(text_l1))
    return std::unexpected(PackError::InvalidPack);
  bool mail = profile == ProductProfile::mail;
  ProductPack pack;
  pack.pack_id = mail ? "kiv.mail.bootstrap" : "kiv.noda.bootstrap";
  pack.version = mail ? "7" : "6";
  pack.content_sha256 = sha256_text(canonical_pack_content(profile, pack_texts::l0, l1, text_l1));
  pack.core_contract = std::string(kCoreContract);
  pack.tool_contract = std::string(kToolContract);
  pack.profile = profile;
  pack.l0 = std::string(pack_texts::l0);
  pack.l1 = std::string(l1);
  pack.text_l1 = std::string(text_l1);
  return pack;
}

std::expected<ProductPack, PackError> pack_for_profile(ProductProfile profile) {
  // The built-in texts are part of the program: a profile's pack and its
  // digest are built once a process (at its first use, thread-safe) and
  // handed out as copies; the callers still check what they are given.
  if (profile == ProductProfile::mail) {
    // Holds the whole expected value, so a build error is kept too and returned at each later
    // call.
    static const auto mail =
        build_product_pack(profile, pack_texts::mail_tool_prompt, pack_texts::mail_text_prompt);
    return mail;
  }
  static const auto noda =
      build_product_pack(profile, pack_texts::noda_prompt, pack_texts::noda_prompt);
  return noda;
}

ProductBinding binding_for_pack(const ProductPack& pack) {
  // Both profiles in the binding come from the same pack and therefore agree.
  return ProductBinding{std::string(kCoreContract), pack.profile, pack.manifest()};
}

}  // namespace kiv::core
