/*
 * Converts bytes to hex and back, and encrypts and authenticates texts with AES-256-GCM under a
 * key whose buffer is wiped on destruction. The key is either hashed from the machine id and a
 * fixed label or copied from existing bytes; sealing and opening then only read it, each with its
 * own OpenSSL context. Opening succeeds only with the key, nonce and additional data used for
 * sealing. The nonce is not part of the sealed output, so the caller has to keep it, and must not
 * use one twice under the same key, because GCM then loses its protection.
 */
#include "kiv-core-keyring/vault_cipher.h"

#include <algorithm>
#include <limits>
#include <memory>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "base/digest.h"
#include "base/text.h"

namespace kiv::keyring {
namespace {

// Mixed into the key so that the machine id alone is not the key. It is the
// same in every installation; the machine id is the per-installation secret.
constexpr std::string_view kVaultLabel = "kiv-vault-key-v2";
static_assert(kVaultLabel.size() == 16);

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

CipherContext new_context() { return CipherContext(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free); }

const unsigned char* bytes_of(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

// The EVP update calls take lengths as int, so a longer text has to be refused before the casts
// below could change its size.
bool fits_int(std::string_view text) {
  return text.size() <= static_cast<size_t>(std::numeric_limits<int>::max());
}

}  // namespace

std::string hex_encode(std::string_view bytes) {
  return digest::to_hex(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

std::optional<std::string> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::string bytes;
  bytes.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int high = text::hex_value(text[i]);
    int low = text::hex_value(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    // For "4f" the digits are 4 and 15, and (4 << 4) | 15 is 0x4F.
    bytes.push_back(static_cast<char>((high << 4) | low));
  }
  return bytes;
}

VaultKey::VaultKey(std::string_view machine_id) {
  std::string input;
  // Reserving the full size keeps the appends from reallocating, which would leave a copy of the
  // machine id in freed memory that the wipe below cannot reach.
  input.reserve(machine_id.size() + kVaultLabel.size());
  // The order and the label are part of the key: changing either makes values sealed earlier
  // impossible to open.
  input.append(machine_id).append(kVaultLabel);
  digest::Sha256 key = digest::sha256(input);
  std::copy(key.begin(), key.end(), bytes_.begin());
  OPENSSL_cleanse(key.data(), key.size());
  OPENSSL_cleanse(input.data(), input.size());
}

std::unique_ptr<VaultKey> VaultKey::from_key_bytes(std::string_view key) {
  std::unique_ptr<VaultKey> made(new VaultKey());
  std::copy_n(key.begin(), std::min(key.size(), made->bytes_.size()), made->bytes_.begin());
  return made;
}

VaultKey::~VaultKey() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

std::optional<std::string> VaultKey::seal(std::string_view nonce, std::string_view aad,
                                          std::string_view plaintext) const {
  CipherContext context = new_context();
  if (!context || nonce.size() != kNonceSize || !fits_int(aad) || !fits_int(plaintext)) {
    return std::nullopt;
  }
  EVP_CIPHER_CTX* ctx = context.get();
  // GCM ciphertext is as long as its plaintext, so 5 bytes of text give 21 bytes of output with
  // the tag at offset 5.
  std::string out(plaintext.size() + kTagSize, '\0');
  auto* out_bytes = reinterpret_cast<unsigned char*>(out.data());
  int length = 0;
  int final_length = 0;
  // The order matters: the null output pointer marks the additional data, which must precede the
  // plaintext, and the tag exists only after the final call.
  if (EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, bytes_.data(), bytes_of(nonce)) != 1 ||
      EVP_EncryptUpdate(ctx, nullptr, &length, bytes_of(aad), static_cast<int>(aad.size())) != 1 ||
      EVP_EncryptUpdate(ctx, out_bytes, &length, bytes_of(plaintext),
                        static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx, out_bytes + length, &final_length) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                          out_bytes + plaintext.size()) != 1) {
    OPENSSL_cleanse(out.data(), out.size());
    return std::nullopt;
  }
  return out;
}

std::optional<std::string> VaultKey::open(std::string_view nonce, std::string_view aad,
                                          std::string_view ciphertext_and_tag) const {
  CipherContext context = new_context();
  // The minimum size keeps the subtraction below from wrapping around; exactly kTagSize bytes is a
  // sealed empty text.
  if (!context || nonce.size() != kNonceSize || ciphertext_and_tag.size() < kTagSize ||
      !fits_int(aad) || !fits_int(ciphertext_and_tag)) {
    return std::nullopt;
  }
  EVP_CIPHER_CTX* ctx = context.get();
  std::string_view ciphertext = ciphertext_and_tag.substr(0, ciphertext_and_tag.size() - kTagSize);
  std::string tag(ciphertext_and_tag.substr(ciphertext.size()));
  std::string out(ciphertext.size(), '\0');
  auto* out_bytes = reinterpret_cast<unsigned char*>(out.data());
  int length = 0;
  int final_length = 0;
  // The update writes plaintext before anything is verified; the final call compares the tag,
  // which therefore has to be set before it.
  if (EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, bytes_.data(), bytes_of(nonce)) != 1 ||
      EVP_DecryptUpdate(ctx, nullptr, &length, bytes_of(aad), static_cast<int>(aad.size())) != 1 ||
      EVP_DecryptUpdate(ctx, out_bytes, &length, bytes_of(ciphertext),
                        static_cast<int>(ciphertext.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx, out_bytes + length, &final_length) != 1) {
    // Unauthenticated plaintext never leaves this function.
    OPENSSL_cleanse(out.data(), out.size());
    return std::nullopt;
  }
  return out;
}

}  // namespace kiv::keyring
