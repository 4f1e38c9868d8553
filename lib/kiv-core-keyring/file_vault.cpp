#include "kiv-core-keyring/file_vault.h"

#include <openssl/crypto.h>

#include <utility>

#include "base/text.h"
#include "kiv-core-keyring/platform_keyring.h"
#include "kiv-core-keyring/vault_cipher.h"
#include "kiv-core-keyring/vault_file.h"
#include "platform/app_data.h"
#include "platform/atomic_file.h"
#include "platform/file_lock.h"
#include "platform/private_dir.h"
#include "platform/random.h"
#include "platform/read_file.h"

namespace kiv::keyring {
namespace {

constexpr const char* kLockFile = "credentials.lock";
constexpr const char* kMachineIdFile = "machine-id";
constexpr const char* kVaultFile = "credentials.enc";
constexpr std::string_view kSealedV2 = "enc:v2:";
constexpr std::string_view kSealedV1 = "enc:v1:";

template <typename T = void>
using Result = std::expected<T, CredentialError>;

std::unexpected<CredentialError> failed(std::string message) {
  return std::unexpected(CredentialError{CredentialErrorKind::Failed, std::move(message)});
}

// The open directory and the held lock; dropping it releases the lock.
struct LockedVault {
  platform::UniqueFd dir;
  platform::FileLock lock;
};

Result<LockedVault> vault_lock(const std::filesystem::path& root) {
  auto dir = platform::open_private_directory(root);
  if (!dir) {
    switch (dir.error().kind) {
      case platform::PrivateDirErrorKind::NotDirectory:
        return failed("credential directory is not a directory");
      case platform::PrivateDirErrorKind::NotOwned:
        return failed("credential directory is not owned by the current user");
      case platform::PrivateDirErrorKind::OthersHaveAccess:
        return failed("credential directory is accessible to other users");
      case platform::PrivateDirErrorKind::Os:
        break;
    }
    return failed(dir.error().message);
  }
  auto lock = platform::lock_file_exclusive(dir->get(), kLockFile);
  if (!lock) {
    if (lock.error().kind == platform::FileLockErrorKind::NotRegularFile) {
      return failed("credential lock is not a regular file");
    }
    return failed(lock.error().message);
  }
  return LockedVault{std::move(*dir), std::move(*lock)};
}

Result<std::optional<std::string>> read_regular_file(const LockedVault& vault, const char* name) {
  auto content = platform::read_file_at(vault.dir.get(), name);
  if (!content) {
    if (content.error().kind == platform::ReadFileErrorKind::NotRegularFile) {
      return failed("credential path is not a regular file");
    }
    return failed(content.error().message);
  }
  return std::move(*content);
}

Result<> write_file_atomically(const LockedVault& vault, const char* name, std::string_view bytes) {
  auto written = platform::write_file_atomically(vault.dir.get(), name, bytes);
  if (!written) return failed(written.error());
  return {};
}

Result<VaultEntries> vault_read(const LockedVault& vault) {
  auto bytes = read_regular_file(vault, kVaultFile);
  if (!bytes) return std::unexpected(bytes.error());
  if (!*bytes) return VaultEntries{};
  auto entries = parse_vault_file(**bytes);
  // The parser's own text is dropped: it may quote the file's content.
  if (!entries) return failed("credential vault corrupt");
  return std::move(*entries);
}

Result<> vault_write(const LockedVault& vault, const VaultEntries& entries) {
  return write_file_atomically(vault, kVaultFile, write_vault_file(entries));
}

Result<std::string> random_bytes(size_t count) {
  std::string bytes(count, '\0');
  auto filled = platform::fill_random(
      std::span(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size()));
  if (!filled) return failed(filled.error());
  return bytes;
}

// Wipes a secret-bearing buffer when it goes out of scope.
struct Wiped {
  std::string& text;
  ~Wiped() { OPENSSL_cleanse(text.data(), text.size()); }
};

Result<std::unique_ptr<VaultKey>> vault_cipher(const LockedVault& vault,
                                               const VaultEntries& entries) {
  auto content = read_regular_file(vault, kMachineIdFile);
  if (!content) return std::unexpected(content.error());
  if (!*content) {
    for (const auto& [key, value] : entries) {
      // A new machine id would make every sealed value undecryptable.
      if (value) return failed("credential key file missing");
    }
    auto machine_id = random_bytes(kMachineIdSize);
    if (!machine_id) return std::unexpected(machine_id.error());
    Wiped wipe{*machine_id};
    std::string hex = hex_encode(*machine_id);
    Wiped wipe_hex{hex};
    if (auto written = write_file_atomically(vault, kMachineIdFile, hex); !written) {
      return std::unexpected(written.error());
    }
    return std::make_unique<VaultKey>(*machine_id);
  }
  std::string& stored = **content;
  Wiped wipe_stored{stored};
  if (!text::is_valid_utf8(stored)) return failed("machine-id corrupt");
  auto machine_id = hex_decode(text::trim(stored));
  if (!machine_id || machine_id->size() != kMachineIdSize) return failed("machine-id corrupt");
  Wiped wipe{*machine_id};
  return std::make_unique<VaultKey>(*machine_id);
}

Result<std::string> vault_seal(const LockedVault& vault, const VaultEntries& entries,
                               std::string_view service, std::string_view account,
                               std::string_view secret) {
  auto nonce = random_bytes(kNonceSize);
  if (!nonce) return std::unexpected(nonce.error());
  std::string aad = entry_key(service, account);
  auto key = vault_cipher(vault, entries);
  if (!key) return std::unexpected(key.error());
  auto sealed = (*key)->seal(*nonce, aad, secret);
  if (!sealed) return failed("credential encryption failed");
  return std::string(kSealedV2) + hex_encode(*nonce) + hex_encode(*sealed);
}

Result<std::string> vault_open(const LockedVault& vault, const VaultEntries& entries,
                               std::string_view service, std::string_view account,
                               std::string_view value) {
  std::string aad;
  if (value.starts_with(kSealedV2)) {
    aad = entry_key(service, account);
  } else if (value.starts_with(kSealedV1)) {
    // Older values were bound to the service only.
    aad = std::string(service);
  } else {
    return failed("unknown credential format");
  }
  auto bytes = hex_decode(value.substr(kSealedV2.size()));
  if (!bytes || bytes->size() < kNonceSize + kTagSize) {
    return failed("credential ciphertext corrupt");
  }
  auto key = vault_cipher(vault, entries);
  if (!key) return std::unexpected(key.error());
  std::string_view raw = *bytes;
  auto plaintext = (*key)->open(raw.substr(0, kNonceSize), aad, raw.substr(kNonceSize));
  if (!plaintext) return failed("credential decryption failed");
  if (!text::is_valid_utf8(*plaintext)) {
    OPENSSL_cleanse(plaintext->data(), plaintext->size());
    return failed("credential encoding invalid");
  }
  return std::move(*plaintext);
}

// Texts go into JSON and D-Bus, both of which require UTF-8; refusing early
// keeps a bad text from reaching either.
Result<> check_texts(std::initializer_list<std::string_view> texts) {
  for (std::string_view checked : texts) {
    if (!text::is_valid_utf8(checked)) return failed("credential text is not valid UTF-8");
  }
  return {};
}

}  // namespace

CredentialVault::CredentialVault(std::filesystem::path root,
                                 std::unique_ptr<CredentialStore> fallback)
    : root_(std::move(root)), fallback_(std::move(fallback)) {}

std::expected<void, CredentialError> CredentialVault::set(std::string_view service,
                                                          std::string_view account,
                                                          std::string_view secret) {
  if (auto checked = check_texts({service, account, secret}); !checked) return checked;
  auto vault = vault_lock(root_);
  if (!vault) return std::unexpected(vault.error());
  auto entries = vault_read(*vault);
  if (!entries) return std::unexpected(entries.error());
  auto sealed = vault_seal(*vault, *entries, service, account, secret);
  if (!sealed) return std::unexpected(sealed.error());
  (*entries)[entry_key(service, account)] = std::move(*sealed);
  return vault_write(*vault, *entries);
}

std::expected<void, CredentialError> CredentialVault::remove(std::string_view service,
                                                             std::string_view account) {
  if (auto checked = check_texts({service, account}); !checked) return checked;
  auto vault = vault_lock(root_);
  if (!vault) return std::unexpected(vault.error());
  auto entries = vault_read(*vault);
  if (!entries) return std::unexpected(entries.error());
  // A null, not an erased key: it also hides whatever the platform keyring
  // still holds for the pair.
  (*entries)[entry_key(service, account)] = std::nullopt;
  return vault_write(*vault, *entries);
}

std::expected<std::optional<std::string>, CredentialError> CredentialVault::get(
    std::string_view service, std::string_view account) {
  if (auto checked = check_texts({service, account}); !checked) {
    return std::unexpected(checked.error());
  }
  auto vault = vault_lock(root_);
  if (!vault) return std::unexpected(vault.error());
  auto entries = vault_read(*vault);
  if (!entries) return std::unexpected(entries.error());

  std::string key = entry_key(service, account);
  if (auto found = entries->find(key); found != entries->end()) {
    if (!found->second) return std::nullopt;
    auto secret = vault_open(*vault, *entries, service, account, *found->second);
    if (!secret) return std::unexpected(secret.error());
    return std::optional<std::string>(std::move(*secret));
  }

  // No record yet: take over what the platform keyring holds, still under
  // the lock so that no other process records the pair meanwhile.
  auto legacy = fallback_->get(service, account);
  if (!legacy) return std::unexpected(legacy.error());
  if (!*legacy) {
    (*entries)[key] = std::nullopt;
    if (auto written = vault_write(*vault, *entries); !written) {
      return std::unexpected(written.error());
    }
    return std::nullopt;
  }
  if (!text::is_valid_utf8(**legacy)) return failed("credential encoding invalid");
  auto sealed = vault_seal(*vault, *entries, service, account, **legacy);
  if (!sealed) return std::unexpected(sealed.error());
  (*entries)[key] = std::move(*sealed);
  if (auto written = vault_write(*vault, *entries); !written) {
    return std::unexpected(written.error());
  }
  return legacy;
}

std::expected<std::unique_ptr<CredentialStore>, CredentialError> open_credential_store() {
  auto base = platform::app_data_dir();
  if (!base) {
    if (base.error() == platform::AppDataError::NotAbsolute) {
      return failed("credential root must be absolute");
    }
    return failed("APPDATA unavailable");
  }
  return std::make_unique<CredentialVault>(*base / "kiv/credentials",
                                           std::make_unique<PlatformKeyring>());
}

}  // namespace kiv::keyring
