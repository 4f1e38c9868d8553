// The vault's key in a real GNOME Keyring on a private session bus: a new
// vault's values open only with the keyring, an older vault moves its key
// there at start without losing a value, and after that no file under the
// data directory lets anyone read a secret, even processes that race the move.
#include <libsecret/secret.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "kiv-core-keyring/file_vault.h"
#include "kiv-core-keyring/platform_keyring.h"
#include "kiv-core-keyring/tests/fake_keyring.h"
#include "kiv-core-keyring/tests/files_only_reader.h"
#include "kiv-core-keyring/tests/racing_writers.h"
#include "kiv-core-keyring/tests/secret_service_session.h"
#include "platform/tests/scoped_env.h"
#include "tests/support/servers/temp_dir.h"

namespace kiv::keyring::vault_key_integration {
namespace {

namespace fs = std::filesystem;
using testing::FakeKeyring;
using testing::FakeKeyringState;
using testing::got;
using testing::secrets_readable_from_files;

const std::vector<std::pair<std::string, std::string>> kSecrets = {
    {"acct-1", "imap password"},
    {"ai.assistant.openai", "sk-provider-key \xe5\xaf\x86"},
    {"kiv-session", R"({"access":"token-a","refresh":"token-r"})"},
};

// The vault as a build without the keyring wrote it: its key in "machine-id".
void write_older_vault(const fs::path& data) {
  CredentialVault older(data / "kiv/credentials",
                        std::make_unique<FakeKeyring>(std::make_shared<FakeKeyringState>()));
  for (const auto& [account, secret] : kSecrets) {
    ASSERT_TRUE(older.set("com.zembrik.mail", account, secret));
  }
  ASSERT_TRUE(fs::exists(data / "kiv/credentials/machine-id"));
}

std::set<std::string> all_secrets() {
  std::set<std::string> all;
  for (const auto& [account, secret] : kSecrets) all.insert(secret);
  return all;
}

void expect_every_secret(CredentialStore& store) {
  for (const auto& [account, secret] : kSecrets) {
    EXPECT_EQ(got(store.get("com.zembrik.mail", account)), secret) << account;
  }
}

// Stores every secret through the program's store and reads each back.
void store_every_secret() {
  auto store = open_credential_store();
  ASSERT_TRUE(store);
  for (const auto& [account, secret] : kSecrets) {
    ASSERT_TRUE((*store)->set("com.zembrik.mail", account, secret));
  }
  expect_every_secret(**store);
}

// The labels of the key items the keyring holds for the vault at `root`.
std::vector<std::string> key_item_labels(const fs::path& root) {
  std::vector<std::string> labels;
  SecretService* service =
      secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, nullptr);
  if (service == nullptr) return labels;
  GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attributes, const_cast<char*>("xdg:schema"),
                      const_cast<char*>("org.kiv.Mail.VaultKey"));
  const std::string vault = root.string();
  g_hash_table_insert(attributes, const_cast<char*>("vault"), const_cast<char*>(vault.c_str()));
  GList* items =
      secret_service_search_sync(service, nullptr, attributes, SECRET_SEARCH_ALL, nullptr, nullptr);
  for (GList* item = items; item != nullptr; item = item->next) {
    gchar* label = secret_item_get_label(SECRET_ITEM(item->data));
    labels.emplace_back(label != nullptr ? label : "");
    g_free(label);
  }
  g_list_free_full(items, g_object_unref);
  g_hash_table_unref(attributes);
  g_object_unref(service);
  return labels;
}

class VaultKeyIntegration : public testing::SecretServiceSuite<> {
 protected:
  static fs::path data_dir(const char* name) { return session_dir() / name; }
};

TEST_F(VaultKeyIntegration, ANewVaultOpensOnlyWithTheKeyring) {
  const fs::path data = data_dir("fresh-data");
  kiv::testing::ScopedEnv xdg("XDG_DATA_HOME", data.c_str());
  auto settled = settle_credential_vault_key();
  ASSERT_TRUE(settled) << settled.error().message;
  EXPECT_EQ(settled->place, VaultKeyPlace::Keyring);
  EXPECT_FALSE(settled->moved);

  store_every_secret();
  EXPECT_FALSE(fs::exists(data / "kiv/credentials/machine-id"));
  EXPECT_EQ(key_item_labels(data / "kiv/credentials"),
            std::vector<std::string>{"KIV Mail credential vault key"});

  EXPECT_TRUE(secrets_readable_from_files(data).empty());
  CredentialVault files_only(data / "kiv/credentials",
                             std::make_unique<FakeKeyring>(std::make_shared<FakeKeyringState>()));
  EXPECT_EQ(got(files_only.get("com.zembrik.mail", "acct-1")),
            "<error: credential key file missing>");
}

TEST_F(VaultKeyIntegration, AnOlderVaultMovesItsKeyAtStartAndItsFilesOpenNothingAfter) {
  const fs::path data = data_dir("older-data");
  write_older_vault(data);
  // What the short script read out of every older vault.
  EXPECT_EQ(secrets_readable_from_files(data), all_secrets());

  kiv::testing::ScopedEnv xdg("XDG_DATA_HOME", data.c_str());
  auto settled = settle_credential_vault_key();
  ASSERT_TRUE(settled) << settled.error().message;
  EXPECT_EQ(settled->place, VaultKeyPlace::Keyring);
  EXPECT_TRUE(settled->moved);
  EXPECT_FALSE(fs::exists(data / "kiv/credentials/machine-id"));

  EXPECT_TRUE(secrets_readable_from_files(data).empty());
  auto store = open_credential_store();
  ASSERT_TRUE(store);
  expect_every_secret(**store);
  EXPECT_FALSE(settle_credential_vault_key()->moved);
}

// Without a keyring that can keep the key, the vault keeps its key file as
// before: no session bus at all, or a bus where GNOME Keyring starts on
// demand but has no login keyring (it is never asked to make one, which
// would prompt the user).
void expect_the_key_file_serves(const fs::path& data) {
  kiv::testing::ScopedEnv xdg("XDG_DATA_HOME", data.c_str());
  auto settled = settle_credential_vault_key();
  ASSERT_TRUE(settled) << settled.error().message;
  EXPECT_EQ(settled->place, VaultKeyPlace::KeyFile);
  store_every_secret();
  EXPECT_TRUE(fs::exists(data / "kiv/credentials/machine-id"));
  EXPECT_EQ(settle_credential_vault_key()->place, VaultKeyPlace::KeyFile);
}

TEST(VaultKeyOffline, WithoutASessionBusTheKeyFileServes) {
  kiv::testing::TempDir temp = *kiv::testing::TempDir::create();
  kiv::testing::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS",
                              ("unix:path=" + (temp.path() / "no-bus").string()).c_str());
  expect_the_key_file_serves(temp.path() / "data");
}

TEST(VaultKeyNoLoginKeyringIntegration, AKeyringWithoutALastingCollectionIsNoKeyring) {
  auto session = testing::SecretServiceSession::start({.login_keyring = false});
  ASSERT_TRUE(session) << session.error();
  // The Secret Service answers (D-Bus started GNOME Keyring for it).
  EXPECT_EQ(got(PlatformKeyring().get("com.zembrik.mail", "never")), "<absent>");
  expect_the_key_file_serves(session->dir() / "data");
  EXPECT_TRUE(key_item_labels(session->dir() / "data/kiv/credentials").empty());
}

// A locked keyring is not made to prompt for a key the vault does not have
// yet (in a real session the user would see an unlock prompt for nothing):
// the key file serves until the keyring is unlocked.
TEST(VaultKeyLockedKeyringIntegration, ALockedKeyringIsNotAskedToKeepANewKey) {
  auto session = testing::SecretServiceSession::start();
  ASSERT_TRUE(session) << session.error();
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, nullptr);
  ASSERT_NE(service, nullptr);
  SecretCollection* login = secret_collection_for_alias_sync(
      service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, nullptr);
  ASSERT_NE(login, nullptr);
  GList* objects = g_list_append(nullptr, login);
  EXPECT_GT(secret_service_lock_sync(service, objects, nullptr, nullptr, nullptr), 0);
  g_list_free(objects);
  EXPECT_TRUE(secret_collection_get_locked(login));
  g_object_unref(login);
  g_object_unref(service);
  expect_the_key_file_serves(session->dir() / "data");
}

// This suite forks before it makes any GLib call, so that each child talks
// to the keyring over a connection of its own.
class VaultKeyRaceIntegration : public testing::SecretServiceSuite<{.connect = false}> {};

// Processes that start at once on an older vault, half of them with the
// keyring (each moves the key or finds it moved) and half without (they use
// the key file while it is there and fail after): every value is still
// there, so is every write that was answered as done, and no file opens any.
TEST_F(VaultKeyRaceIntegration, ProcessesRacingTheMoveLoseNothing) {
  const fs::path data = session_dir() / "race-data";
  write_older_vault(data);
  kiv::testing::ScopedEnv xdg("XDG_DATA_HOME", data.c_str());
  const std::string bus = ::getenv("DBUS_SESSION_BUS_ADDRESS");
  const std::string no_bus = "unix:path=" + (session_dir() / "no-bus").string();

  constexpr int kProcesses = 6;
  constexpr int kWrites = 4;
  const auto outcome = testing::race_writers(
      kProcesses, kWrites,
      [&](int p) -> std::unique_ptr<CredentialStore> {
        const bool with_keyring = p % 2 == 0;
        ::setenv("DBUS_SESSION_BUS_ADDRESS", (with_keyring ? bus : no_bus).c_str(), 1);
        if (with_keyring && !settle_credential_vault_key()) return nullptr;
        auto store = open_credential_store();
        return store ? std::move(*store) : nullptr;
      },
      [](CredentialStore& store, int p) {
        return p % 2 != 0 || got(store.get("com.zembrik.mail", "acct-1")) == "imap password";
      });
  EXPECT_EQ(outcome.failed_children, 0);

  ASSERT_TRUE(testing::SecretServiceSession::connect());
  auto store = open_credential_store();
  ASSERT_TRUE(store);
  expect_every_secret(**store);
  EXPECT_GE(outcome.answered.size(), static_cast<size_t>(kProcesses / 2 * kWrites));
  for (const std::string& name : outcome.answered) {
    EXPECT_EQ(got((*store)->get("com.zembrik.mail", name)), name + "-secret");
  }
  EXPECT_FALSE(fs::exists(data / "kiv/credentials/machine-id"));
  EXPECT_TRUE(secrets_readable_from_files(data).empty());
}

}  // namespace
}  // namespace kiv::keyring::vault_key_integration
