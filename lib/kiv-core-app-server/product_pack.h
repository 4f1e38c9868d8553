// The built-in product packs: prompt layers, contract names and the manifest
// whose "sha256:" digest covers a canonical JSON form of the whole pack.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "kiv-core-app-server/product_failure.h"

namespace kiv::core {

enum class ProductProfile { noda, mail };
std::string_view profile_name(ProductProfile profile);

inline constexpr std::string_view kCoreContract = "product-stdio/v2";
inline constexpr std::string_view kToolContract = "product-host-tools/v2";

struct ProductPackManifest {
  ProductProfile profile = ProductProfile::mail;
  std::string pack_id;
  std::string version;
  std::string content_sha256;
  std::string core_contract;
  std::string tool_contract;
  bool operator==(const ProductPackManifest&) const = default;
};

struct ProductBinding {
  std::string contract;
  ProductProfile profile = ProductProfile::mail;
  ProductPackManifest pack;
  bool operator==(const ProductBinding&) const = default;
};

struct ProductPack {
  std::string pack_id;
  std::string version;
  std::string content_sha256;
  std::string core_contract;
  std::string tool_contract;
  ProductProfile profile = ProductProfile::mail;
  std::string l0;
  std::string l1;
  std::string text_l1;

  ProductPackManifest manifest() const;
};

// The display overlay schema, byte for byte; only its digest is used.
extern const std::string_view kOverlaySchemaText;

// The JSON text whose SHA-256 is the pack's content digest.
std::string canonical_pack_content(ProductProfile profile, std::string_view l0, std::string_view l1,
                                   std::string_view text_l1,
                                   std::string_view overlay_schema = kOverlaySchemaText);

std::expected<ProductPack, PackError> build_product_pack(ProductProfile profile,
                                                         std::string_view l1,
                                                         std::string_view text_l1);
std::expected<ProductPack, PackError> pack_for_profile(ProductProfile profile);

// The core's own binding: contract, mail profile, the mail pack's manifest.
ProductBinding binding_for_pack(const ProductPack& pack);

}  // namespace kiv::core
