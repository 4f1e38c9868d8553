#include "kiv-core-keyring/platform_keyring.h"

#include <libsecret/secret.h>

#include <memory>
#include <string>

#include "base/text.h"

namespace kiv::keyring {
namespace {

template <typename T = void>
using KeyringResult = std::expected<T, CredentialError>;

constexpr const char* kSchemaName = "org.kiv.Mail.Credential";

const SecretSchema* credential_schema() {
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = kSchemaName;
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0].name = "service";
    s.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    s.attributes[1].name = "account";
    s.attributes[1].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    return s;
  }();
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
  std::unique_ptr<GHashTable, HashTableUnref> attributes;
  std::string label;
};

KeyringResult<Entry> build_entry(std::string_view service, std::string_view account) {
  // D-Bus strings are UTF-8 without NUL; anything else would abort in GDBus.
  for (std::string_view attribute : {service, account}) {
    if (!text::is_valid_utf8(attribute) || attribute.find('\0') != std::string_view::npos) {
      return error(CredentialErrorKind::Unavailable, "credential attribute is not valid text");
    }
  }
  GError* raw_error = nullptr;
  // libsecret keeps one shared proxy per process; the first call sets it up.
  ServicePtr proxy(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &raw_error));
  ErrorPtr failure(raw_error);
  if (!proxy) return from_gerror(CredentialErrorKind::Unavailable, failure);

  Entry entry{std::move(proxy),
              std::unique_ptr<GHashTable, HashTableUnref>(
                  g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free)),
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
  std::unique_ptr<SecretValue, ValueUnref> value(
      secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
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
  std::unique_ptr<SecretValue, ValueUnref> value(secret_service_lookup_sync(
      entry->service.get(), credential_schema(), entry->attributes.get(), nullptr, &raw_error));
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

}  // namespace kiv::keyring
