#include "kiv-core-keyring/file_vault.h"

#include <openssl/crypto.h>
#include <unistd.h>

#include <algorithm>
#include <utility>
#include <vector>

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

using KeyPtr = std::unique_ptr<VaultKey>;

// The key of a vault whose key lies in "machine-id"; null when there is no
// such file.
Result<KeyPtr> read_key_file(const LockedVault& vault) {
  auto content = read_regular_file(vault, kMachineIdFile);
  if (!content) return std::unexpected(content.error());
  if (!*content) return nullptr;
  std::string& stored = **content;
  Wiped wipe_stored{stored};
  if (!text::is_valid_utf8(stored)) return failed("machine-id corrupt");
  auto machine_id = hex_decode(text::trim(stored));
  if (machine_id) {
    Wiped wipe{*machine_id};
    if (machine_id->size() == kMachineIdSize) return std::make_unique<VaultKey>(*machine_id);
  }
  return failed("machine-id corrupt");
}

Result<KeyPtr> make_key_file(const LockedVault& vault) {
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

bool holds_sealed_values(const VaultEntries& entries) {
  for (const auto& [key, value] : entries) {
    if (value) return true;
  }
  return false;
}

// The additional data a stored value may have been sealed with: the entry
// key for version 2; for version 1 the service, which is the entry key up
// to one of its separators (a service may hold the separator itself).
std::vector<std::string> sealing_data(std::string_view entry, std::string_view value) {
  if (value.starts_with(kSealedV2)) return {std::string(entry)};
  std::vector<std::string> services;
  if (!value.starts_with(kSealedV1)) return services;
  for (size_t at = entry.find('\x1f'); at != std::string_view::npos;
       at = entry.find('\x1f', at + 1)) {
    services.emplace_back(entry.substr(0, at));
  }
  return services;
}

// `value` sealed under `to` when it opens under `from`; nullopt when it does
// not (it was moved already, or it opens under neither key and stays as it
// is, as unreadable as before).
Result<std::optional<std::string>> reseal(std::string_view entry, std::string_view value,
                                          const VaultKey& from, const VaultKey& to) {
  auto bytes = hex_decode(value.substr(std::min(value.size(), kSealedV2.size())));
  if (!bytes || bytes->size() < kNonceSize + kTagSize) return std::nullopt;
  std::string_view raw = *bytes;
  for (const std::string& aad : sealing_data(entry, value)) {
    auto plaintext = from.open(raw.substr(0, kNonceSize), aad, raw.substr(kNonceSize));
    if (!plaintext) continue;
    Wiped wipe{*plaintext};
    auto nonce = random_bytes(kNonceSize);
    if (!nonce) return std::unexpected(nonce.error());
    auto sealed = to.seal(*nonce, entry, *plaintext);
    if (!sealed) return failed("credential encryption failed");
    return std::string(kSealedV2) + hex_encode(*nonce) + hex_encode(*sealed);
  }
  return std::nullopt;
}

// Re-seals every value under the kept key, writes the vault, then removes
// "machine-id". Nothing changes until the write succeeded, and the key file
// goes only after the new file is on disk; a removal that fails is done by
// the next move.
Result<> move_key_to_keyring(const LockedVault& vault, VaultEntries& entries,
                             const VaultKey& key_file, const VaultKey& kept) {
  VaultEntries moved = entries;
  for (auto& [entry, value] : moved) {
    if (!value) continue;
    auto resealed = reseal(entry, *value, key_file, kept);
    if (!resealed) return std::unexpected(resealed.error());
    if (*resealed) value = std::move(**resealed);
  }
  if (auto written = vault_write(vault, moved); !written) return written;
  entries = std::move(moved);
  // The rename must be on disk before the key that opens the old file goes.
  (void)::fsync(vault.dir.get());
  (void)::unlinkat(vault.dir.get(), kMachineIdFile, 0);
  return {};
}

struct SettledKey {
  KeyPtr key;  // null when nothing is sealed and no key was made
  VaultKeyState state;
};

// A new key, kept by the keyring and read back from it before it seals
// anything.
Result<KeyPtr> make_kept_key(VaultKeyKeeper& keeper, const std::filesystem::path& root) {
  auto key = random_bytes(kVaultKeySize);
  if (!key) return std::unexpected(key.error());
  Wiped wipe{*key};
  if (auto kept = keeper.keep(root, *key); !kept) return std::unexpected(kept.error());
  auto again = keeper.find(root);
  if (!again) return std::unexpected(again.error());
  if (again->state != KeptKeyState::Found || again->key != *key) {
    return failed("the keyring did not keep the vault key");
  }
  return VaultKey::from_key_bytes(*key);
}

// Why the key is wanted: to seal or open a value, which may make the first
// key, and where a failing keyring leaves an older vault with its key file;
// or, once at start, to settle where it is kept, which reports that failure.
enum class KeyUse { Value, Settle };

// The key from the keyring, moving the vault's key out of "machine-id"
// first when it is still there. nullopt: no keyring can keep the key, so the
// key file serves as before.
Result<std::optional<SettledKey>> settle_kept_key(const LockedVault& vault, VaultEntries& entries,
                                                  VaultKeyKeeper& keeper,
                                                  const std::filesystem::path& root,
                                                  const KeyPtr& key_file, KeyUse use) {
  // A keyring that fails (a refused unlock, say) leaves an older vault as it
  // is; a later operation moves it.
  const bool keep_key_file = key_file && use == KeyUse::Value;
  auto kept = keeper.find(root);
  if (!kept) {
    if (keep_key_file) return std::nullopt;
    return std::unexpected(kept.error());
  }
  if (kept->state == KeptKeyState::NoKeyring) return std::nullopt;

  KeyPtr key;
  if (kept->state == KeptKeyState::Found) {
    key = VaultKey::from_key_bytes(kept->key);
  } else if (!key_file && holds_sealed_values(entries)) {
    // A new key would seal beside values nothing can open any more.
    return failed("credential key missing from the keyring");
  } else if (!key_file && use == KeyUse::Settle) {
    // Made when the first value is sealed.
    return SettledKey{nullptr, {VaultKeyPlace::Keyring}};
  } else {
    auto made = make_kept_key(keeper, root);
    if (!made) {
      if (keep_key_file) return std::nullopt;
      return std::unexpected(made.error());
    }
    key = std::move(*made);
  }
  if (!key_file) return SettledKey{std::move(key), {VaultKeyPlace::Keyring}};
  if (auto moved = move_key_to_keyring(vault, entries, *key_file, *key); !moved) {
    if (keep_key_file) return std::nullopt;
    return std::unexpected(moved.error());
  }
  return SettledKey{std::move(key), {VaultKeyPlace::Keyring, true}};
}

// Where the vault's key is and the key itself (null when nothing is sealed
// and no key is made yet: only sealing makes the first one).
Result<SettledKey> settle_vault_key(const LockedVault& vault, VaultEntries& entries,
                                    VaultKeyKeeper* keeper, const std::filesystem::path& root,
                                    KeyUse use) {
  auto key_file = read_key_file(vault);
  if (!key_file) return std::unexpected(key_file.error());
  if (keeper) {
    auto kept = settle_kept_key(vault, entries, *keeper, root, *key_file, use);
    if (!kept) return std::unexpected(kept.error());
    if (*kept) return std::move(**kept);
  }
  const VaultKeyState key_file_state{VaultKeyPlace::KeyFile};
  if (*key_file) return SettledKey{std::move(*key_file), key_file_state};
  // A new machine id would make every sealed value undecryptable.
  if (holds_sealed_values(entries)) {
    return failed(keeper ? "credential key unavailable without the keyring"
                         : "credential key file missing");
  }
  if (use == KeyUse::Settle) return SettledKey{nullptr, key_file_state};
  auto made = make_key_file(vault);
  if (!made) return std::unexpected(made.error());
  return SettledKey{std::move(*made), key_file_state};
}

// The cipher for sealing or opening one value; may move the vault's key into
// the keyring first, rewriting `entries` and the file.
Result<KeyPtr> vault_cipher(const LockedVault& vault, VaultEntries& entries, VaultKeyKeeper* keeper,
                            const std::filesystem::path& root) {
  auto settled = settle_vault_key(vault, entries, keeper, root, KeyUse::Value);
  if (!settled) return std::unexpected(settled.error());
  return std::move(settled->key);
}

struct KeySource {
  VaultKeyKeeper* keeper;
  const std::filesystem::path& root;
};

Result<std::string> vault_seal(const LockedVault& vault, VaultEntries& entries,
                               const KeySource& source, std::string_view service,
                               std::string_view account, std::string_view secret) {
  auto nonce = random_bytes(kNonceSize);
  if (!nonce) return std::unexpected(nonce.error());
  std::string aad = entry_key(service, account);
  auto key = vault_cipher(vault, entries, source.keeper, source.root);
  if (!key) return std::unexpected(key.error());
  auto sealed = (*key)->seal(*nonce, aad, secret);
  if (!sealed) return failed("credential encryption failed");
  return std::string(kSealedV2) + hex_encode(*nonce) + hex_encode(*sealed);
}

// The additional data and the raw bytes of a stored value.
struct SealedParts {
  std::string aad;
  std::string bytes;
};

Result<SealedParts> sealed_parts(std::string_view service, std::string_view account,
                                 std::string_view value) {
  SealedParts parts;
  if (value.starts_with(kSealedV2)) {
    parts.aad = entry_key(service, account);
  } else if (value.starts_with(kSealedV1)) {
    // Older values were bound to the service only.
    parts.aad = std::string(service);
  } else {
    return failed("unknown credential format");
  }
  auto bytes = hex_decode(value.substr(kSealedV2.size()));
  if (!bytes || bytes->size() < kNonceSize + kTagSize) {
    return failed("credential ciphertext corrupt");
  }
  parts.bytes = std::move(*bytes);
  return parts;
}

Result<std::string> vault_open(const LockedVault& vault, VaultEntries& entries,
                               const KeySource& source, std::string_view service,
                               std::string_view account) {
  const std::string key_of_entry = entry_key(service, account);
  if (auto checked = sealed_parts(service, account, *entries.at(key_of_entry)); !checked) {
    return std::unexpected(checked.error());
  }
  auto key = vault_cipher(vault, entries, source.keeper, source.root);
  if (!key) return std::unexpected(key.error());
  // Taken again: a move of the key has re-sealed it.
  auto parts = sealed_parts(service, account, *entries.at(key_of_entry));
  if (!parts) return std::unexpected(parts.error());
  std::string_view raw = parts->bytes;
  auto plaintext = (*key)->open(raw.substr(0, kNonceSize), parts->aad, raw.substr(kNonceSize));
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
                                 std::unique_ptr<CredentialStore> fallback,
                                 std::unique_ptr<VaultKeyKeeper> key_keeper)
    : root_(std::move(root)), fallback_(std::move(fallback)), key_keeper_(std::move(key_keeper)) {}

std::expected<void, CredentialError> CredentialVault::set(std::string_view service,
                                                          std::string_view account,
                                                          std::string_view secret) {
  if (auto checked = check_texts({service, account, secret}); !checked) return checked;
  auto vault = vault_lock(root_);
  if (!vault) return std::unexpected(vault.error());
  auto entries = vault_read(*vault);
  if (!entries) return std::unexpected(entries.error());
  auto sealed = vault_seal(*vault, *entries, {key_keeper_.get(), root_}, service, account, secret);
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
    auto secret = vault_open(*vault, *entries, {key_keeper_.get(), root_}, service, account);
    if (!secret) return std::unexpected(secret.error());
    return std::optional<std::string>(std::move(*secret));
  }

  // No record yet: take over what the platform keyring holds, still under
  // the lock so that no other process records the pair meanwhile.
  auto legacy = fallback_->get(service, account);
  if (!legacy) {
    // No Secret Service to ask (no session bus, none on it): nothing can be
    // taken over now, which is no failure of the vault. Nothing is recorded,
    // so a keyring that answers later is still asked.
    if (legacy.error().kind == CredentialErrorKind::Unavailable) return std::nullopt;
    return std::unexpected(legacy.error());
  }
  if (!*legacy) {
    (*entries)[key] = std::nullopt;
    if (auto written = vault_write(*vault, *entries); !written) {
      return std::unexpected(written.error());
    }
    return std::nullopt;
  }
  if (!text::is_valid_utf8(**legacy)) return failed("credential encoding invalid");
  auto sealed =
      vault_seal(*vault, *entries, {key_keeper_.get(), root_}, service, account, **legacy);
  if (!sealed) return std::unexpected(sealed.error());
  (*entries)[key] = std::move(*sealed);
  if (auto written = vault_write(*vault, *entries); !written) {
    return std::unexpected(written.error());
  }
  return legacy;
}

std::expected<VaultKeyState, CredentialError> CredentialVault::settle_key() {
  auto vault = vault_lock(root_);
  if (!vault) return std::unexpected(vault.error());
  auto entries = vault_read(*vault);
  if (!entries) return std::unexpected(entries.error());
  auto settled = settle_vault_key(*vault, *entries, key_keeper_.get(), root_, KeyUse::Settle);
  if (!settled) return std::unexpected(settled.error());
  return settled->state;
}

namespace {

Result<std::unique_ptr<CredentialVault>> open_vault() {
  auto base = platform::app_data_dir();
  if (!base) {
    if (base.error() == platform::AppDataError::NotAbsolute) {
      return failed("credential root must be absolute");
    }
    return failed("APPDATA unavailable");
  }
  return std::make_unique<CredentialVault>(*base / "kiv/credentials",
                                           std::make_unique<PlatformKeyring>(),
                                           std::make_unique<SecretServiceKeyKeeper>());
}

}  // namespace

std::expected<std::unique_ptr<CredentialStore>, CredentialError> open_credential_store() {
  auto vault = open_vault();
  if (!vault) return std::unexpected(vault.error());
  return std::move(*vault);
}

std::expected<VaultKeyState, CredentialError> settle_credential_vault_key() {
  auto vault = open_vault();
  if (!vault) return std::unexpected(vault.error());
  return (*vault)->settle_key();
}

}  // namespace kiv::keyring
