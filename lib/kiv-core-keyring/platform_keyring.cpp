#include "kiv-core-keyring/platform_keyring.h"

#include <libsecret/secret.h>

#include <openssl/crypto.h>

#include <initializer_list>
#include <memory>
#include <optional>
#include <string>

#include "base/text.h"
#include "kiv-core-keyring/vault_cipher.h"

namespace kiv::keyring {
namespace {

template <typename T = void>
using KeyringResult = std::expected<T, CredentialError>;

constexpr const char* kSchemaName = "org.kiv.Mail.Credential";
constexpr const char* kKeySchemaName = "org.kiv.Mail.VaultKey";
constexpr const char* kKeyLabel = "KIV Mail credential vault key";

// A schema of string attributes, named as given; at most the 32 libsecret has room for.
SecretSchema string_schema(const char* name, std::initializer_list<const char*> attributes) {
  SecretSchema schema{};
  schema.name = name;
  schema.flags = SECRET_SCHEMA_NONE;
  size_t at = 0;
  for (const char* attribute : attributes) {
    schema.attributes[at].name = attribute;
    schema.attributes[at].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    ++at;
  }
  return schema;
}

const SecretSchema* credential_schema() {
  static const SecretSchema schema = string_schema(kSchemaName, {"service", "account"});
  return &schema;
}

const SecretSchema* vault_key_schema() {
  static const SecretSchema schema = string_schema(kKeySchemaName, {"vault"});
  return &schema;
}

struct ErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
struct HashTableUnref {
  void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
struct ObjectUnref {
  void operator()(void* object) const { g_object_unref(object); }
};
struct ValueUnref {
  void operator()(SecretValue* value) const { secret_value_unref(value); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;
using ServicePtr = std::unique_ptr<SecretService, ObjectUnref>;
using CollectionPtr = std::unique_ptr<SecretCollection, ObjectUnref>;
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;
using AttributesPtr = std::unique_ptr<GHashTable, HashTableUnref>;

std::unexpected<CredentialError> error(CredentialErrorKind kind, std::string message) {
  return std::unexpected(CredentialError{kind, std::move(message)});
}

// GLib error texts are libsecret's or D-Bus's own; they never carry the
// secret, which travels only inside SecretValue.
std::unexpected<CredentialError> from_gerror(CredentialErrorKind kind, const ErrorPtr& failure) {
  return error(kind, failure && failure->message ? failure->message : "secret service error");
}

// What the credential item of one pair needs: a Secret Service connection and
// the lookup attributes. Building it fails with Unavailable, like a keyring
// that cannot address the pair.
struct Entry {
  ServicePtr service;
  AttributesPtr attributes;
  std::string label;
};

// D-Bus strings are UTF-8 without NUL; anything else would abort in GDBus.
bool is_attribute_text(std::string_view attribute) {
  return text::is_valid_utf8(attribute) && attribute.find('\0') == std::string_view::npos;
}

// libsecret keeps one shared proxy per process; the first call sets it up.
KeyringResult<ServicePtr> connect_service() {
  GError* raw_error = nullptr;
  ServicePtr proxy(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &raw_error));
  ErrorPtr failure(raw_error);
  if (!proxy) return from_gerror(CredentialErrorKind::Unavailable, failure);
  return proxy;
}

AttributesPtr new_attributes() {
  return AttributesPtr(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
}

KeyringResult<Entry> build_entry(std::string_view service, std::string_view account) {
  for (std::string_view attribute : {service, account}) {
    if (!is_attribute_text(attribute)) {
      return error(CredentialErrorKind::Unavailable, "credential attribute is not valid text");
    }
  }
  auto proxy = connect_service();
  if (!proxy) return std::unexpected(proxy.error());

  Entry entry{std::move(*proxy), new_attributes(),
              std::string(account) + "." + std::string(service)};
  g_hash_table_insert(entry.attributes.get(), g_strdup("service"),
                      g_strndup(service.data(), service.size()));
  g_hash_table_insert(entry.attributes.get(), g_strdup("account"),
                      g_strndup(account.data(), account.size()));
  return entry;
}

}  // namespace

std::expected<void, CredentialError> PlatformKeyring::set(std::string_view service,
                                                          std::string_view account,
                                                          std::string_view secret) {
  auto entry = build_entry(service, account);
  if (!entry) return std::unexpected(entry.error());
  if (!text::is_valid_utf8(secret)) {
    return error(CredentialErrorKind::Failed, "secret is not valid UTF-8 text");
  }
  ValuePtr value(secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
  GError* raw_error = nullptr;
  gboolean stored = secret_service_store_sync(
      entry->service.get(), credential_schema(), entry->attributes.get(), SECRET_COLLECTION_DEFAULT,
      entry->label.c_str(), value.get(), nullptr, &raw_error);
  ErrorPtr failure(raw_error);
  if (!stored) return from_gerror(CredentialErrorKind::Failed, failure);
  return {};
}

std::expected<std::optional<std::string>, CredentialError> PlatformKeyring::get(
    std::string_view service, std::string_view account) {
  auto entry = build_entry(service, account);
  if (!entry) return std::unexpected(entry.error());
  GError* raw_error = nullptr;
  ValuePtr value(secret_service_lookup_sync(entry->service.get(), credential_schema(),
                                            entry->attributes.get(), nullptr, &raw_error));
  ErrorPtr failure(raw_error);
  if (failure) return from_gerror(CredentialErrorKind::Failed, failure);
  // No value and no error: the keyring holds nothing for the pair.
  if (!value) return std::nullopt;
  gsize length = 0;
  const gchar* bytes = secret_value_get(value.get(), &length);
  std::string secret(bytes, length);
  if (!text::is_valid_utf8(secret)) {
    return error(CredentialErrorKind::Failed, "stored secret is not valid UTF-8 text");
  }
  return secret;
}

std::expected<void, CredentialError> PlatformKeyring::remove(std::string_view service,
                                                             std::string_view account) {
  auto entry = build_entry(service, account);
  if (!entry) return std::unexpected(entry.error());
  GError* raw_error = nullptr;
  // FALSE without an error means nothing matched, which is success here.
  secret_service_clear_sync(entry->service.get(), credential_schema(), entry->attributes.get(),
                            nullptr, &raw_error);
  ErrorPtr failure(raw_error);
  if (failure) return from_gerror(CredentialErrorKind::Failed, failure);
  return {};
}

namespace {

// The vault's item: its attributes, and the service that holds it.
struct KeyItem {
  ServicePtr service;
  AttributesPtr attributes;
};

// nullopt when no Secret Service answers or the directory cannot be an
// attribute; the vault then keeps its key in its key file.
std::optional<KeyItem> key_item(const std::filesystem::path& root) {
  const std::string vault = root.string();
  if (!is_attribute_text(vault)) return std::nullopt;
  auto service = connect_service();
  if (!service) return std::nullopt;
  KeyItem item{std::move(*service), new_attributes()};
  g_hash_table_insert(item.attributes.get(), g_strdup("vault"), g_strdup(vault.c_str()));
  return item;
}

struct CollectionFacts {
  std::string path;  // empty when no collection is behind the alias
  bool locked = false;
};

KeyringResult<CollectionFacts> collection_behind(SecretService* service, const char* alias) {
  GError* raw_error = nullptr;
  CollectionPtr collection(secret_collection_for_alias_sync(service, alias, SECRET_COLLECTION_NONE,
                                                            nullptr, &raw_error));
  ErrorPtr failure(raw_error);
  if (failure) return from_gerror(CredentialErrorKind::Failed, failure);
  if (!collection) return CollectionFacts{};
  return CollectionFacts{g_dbus_proxy_get_object_path(G_DBUS_PROXY(collection.get())),
                         secret_collection_get_locked(collection.get()) != FALSE};
}

// Where a new key may be kept: the default collection, unless it is the
// session one or locked (a new key never makes the desktop prompt; it is
// made once the user has unlocked the keyring). Empty when there is no such
// place.
KeyringResult<std::string> lasting_collection(SecretService* service) {
  auto fallback = collection_behind(service, SECRET_COLLECTION_DEFAULT);
  if (!fallback) return std::unexpected(fallback.error());
  if (fallback->path.empty() || fallback->locked) return std::string();
  auto session = collection_behind(service, SECRET_COLLECTION_SESSION);
  if (!session) return std::unexpected(session.error());
  if (session->path == fallback->path) return std::string();
  return fallback->path;
}

}  // namespace

std::expected<KeptKey, CredentialError> SecretServiceKeyKeeper::find(
    const std::filesystem::path& root) {
  auto item = key_item(root);
  if (!item) return KeptKey{};
  GError* raw_error = nullptr;
  // Unlocks the collection when it is locked, which may prompt the user.
  ValuePtr value(secret_service_lookup_sync(item->service.get(), vault_key_schema(),
                                            item->attributes.get(), nullptr, &raw_error));
  ErrorPtr failure(raw_error);
  if (failure) return from_gerror(CredentialErrorKind::Failed, failure);
  if (value) {
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    KeptKey kept{KeptKeyState::Found, {}};
    std::string hex(bytes, length);
    auto key = hex_decode(hex);
    OPENSSL_cleanse(hex.data(), hex.size());
    if (!key || key->size() != kVaultKeySize) {
      if (key) OPENSSL_cleanse(key->data(), key->size());
      return error(CredentialErrorKind::Failed, "vault key in the keyring corrupt");
    }
    kept.key = std::move(*key);
    return kept;
  }
  auto place = lasting_collection(item->service.get());
  if (!place) return std::unexpected(place.error());
  return KeptKey{place->empty() ? KeptKeyState::NoKeyring : KeptKeyState::Missing, {}};
}

std::expected<void, CredentialError> SecretServiceKeyKeeper::keep(const std::filesystem::path& root,
                                                                  std::string_view key) {
  auto item = key_item(root);
  if (!item) return error(CredentialErrorKind::Unavailable, "no Secret Service answers");
  auto place = lasting_collection(item->service.get());
  if (!place) return std::unexpected(place.error());
  if (place->empty())
    return error(CredentialErrorKind::Unavailable, "no lasting keyring collection");
  std::string hex = hex_encode(key);
  ValuePtr value(secret_value_new(hex.data(), static_cast<gssize>(hex.size()), "text/plain"));
  OPENSSL_cleanse(hex.data(), hex.size());
  GError* raw_error = nullptr;
  gboolean stored =
      secret_service_store_sync(item->service.get(), vault_key_schema(), item->attributes.get(),
                                place->c_str(), kKeyLabel, value.get(), nullptr, &raw_error);
  ErrorPtr failure(raw_error);
  if (!stored) return from_gerror(CredentialErrorKind::Failed, failure);
  return {};
}

}  // namespace kiv::keyring
