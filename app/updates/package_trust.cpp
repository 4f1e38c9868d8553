/*
 * Decides whether a detached signature over a package comes from one of the given Ed25519 keys.
 * Each base64 line is turned into an OpenSSL key and tried in order until one verifies. The trust
 * settings sit in one process-wide slot without a lock, so any replacement must be over before
 * other threads read them.
 */
#include "app/updates/package_trust.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>

#include "base/base64.h"

namespace kiv::updates {
namespace {

PackageTrust& trust_slot() {
  static PackageTrust trust = built_in_package_trust();
  return trust;
}

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct ContextFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

Key read_public_key(std::string_view line) {
  auto der = base64::decode(line);
  if (!der) return nullptr;
  const auto* p = reinterpret_cast<const unsigned char*>(der->data());
  Key key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der->size())));
  // d2i_PUBKEY moves p past the bytes it consumed, so a valid key followed by extra bytes is
  // refused.
  const bool whole = key && p == reinterpret_cast<const unsigned char*>(der->data()) + der->size();
  if (!whole || !EVP_PKEY_is_a(key.get(), "ED25519")) return nullptr;
  return key;
}

bool verifies_with(EVP_PKEY* key, std::span<const unsigned char> bytes,
                   std::string_view signature) {
  std::unique_ptr<EVP_MD_CTX, ContextFree> ctx(EVP_MD_CTX_new());
  // Ed25519 does its own hashing, so the digest argument must be null and the message is verified
  // in one call.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key) != 1) return false;
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                          signature.size(), bytes.data(), bytes.size()) == 1;
}

}  // namespace

const PackageTrust& package_trust() { return trust_slot(); }

void set_package_trust(PackageTrust trust) { trust_slot() = std::move(trust); }

std::string signature_url(const url::WebUrl& package_url) {
  url::WebUrl sig = package_url;
  sig.path += ".sig";
  return sig.href();
}

bool signature_verifies(std::span<const unsigned char> bytes, std::string_view signature,
                        const std::vector<std::string>& keys) {
  if (signature.size() != kSignatureSize) return false;
  for (const auto& line : keys) {
    if (Key key = read_public_key(line); key && verifies_with(key.get(), bytes, signature)) {
      return true;
    }
  }
  // An empty key list also ends here, so without keys no signature is accepted.
  return false;
}

}  // namespace kiv::updates
