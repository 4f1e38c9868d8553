// The vault's cryptography: hex texts, the installation key and AES-256-GCM
// with a 96-bit nonce and a 128-bit tag.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace kiv::keyring {

constexpr size_t kMachineIdSize = 16;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;

// Lowercase, two digits per byte.
std::string hex_encode(std::string_view bytes);
// Pairs of 0-9, a-f, A-F; an odd length or any other character is invalid.
std::optional<std::string> hex_decode(std::string_view text);

// SHA-256 of the machine id followed by the vault label. The buffer is wiped
// when the key goes out of scope.
class VaultKey {
 public:
  explicit VaultKey(std::string_view machine_id);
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
  std::array<unsigned char, 32> bytes_{};
};

}  // namespace kiv::keyring
