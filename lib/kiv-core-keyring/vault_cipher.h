// The vault's cryptography: hex texts, the vault key and AES-256-GCM with a
// 96-bit nonce and a 128-bit tag.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kiv::keyring {

constexpr size_t kMachineIdSize = 16;
constexpr size_t kVaultKeySize = 32;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;

// Lowercase, two digits per byte.
std::string hex_encode(std::string_view bytes);
// Pairs of 0-9, a-f, A-F; an odd length or any other character is invalid.
std::optional<std::string> hex_decode(std::string_view text);

// The AES-256 key of the vault: the SHA-256 of the machine id followed by the
// vault label for a vault whose key lies in its key file, or 32 random bytes
// kept in the desktop keyring. The buffer is wiped when the key goes out of
// scope.
class VaultKey {
 public:
  explicit VaultKey(std::string_view machine_id);
  // `key` must be kVaultKeySize bytes.
  static std::unique_ptr<VaultKey> from_key_bytes(std::string_view key);
  VaultKey(const VaultKey&) = delete;
  VaultKey& operator=(const VaultKey&) = delete;
  ~VaultKey();

  // ciphertext followed by the tag; nullopt when the cipher refuses.
  std::optional<std::string> seal(std::string_view nonce, std::string_view aad,
                                  std::string_view plaintext) const;
  // nullopt when the tag does not verify or the cipher refuses.
  std::optional<std::string> open(std::string_view nonce, std::string_view aad,
                                  std::string_view ciphertext_and_tag) const;

 private:
  VaultKey() = default;

  std::array<unsigned char, kVaultKeySize> bytes_{};
};

}  // namespace kiv::keyring
