#include "kiv-core-keyring/platform_keyring.h"

#include <filesystem>
#include <memory>

#include <gtest/gtest.h>

#include "kiv-core-keyring/file_vault.h"
#include "kiv-core-keyring/tests/fake_keyring.h"
#include "kiv-core-keyring/tests/secret_service_session.h"
#include "kiv-core-keyring/vault_file.h"
#include "platform/tests/scoped_env.h"
#include "tests/support/servers/temp_dir.h"

namespace kiv::keyring {
namespace {

namespace fs = std::filesystem;

using testing::got;

// Defined before the suite that connects to a real bus: libsecret keeps its
// connection for the life of the process.
TEST(PlatformKeyringOffline, AnUnreachableKeyringIsAFailureNeverAnAbsence) {
  kiv::testing::TempDir temp = *kiv::testing::TempDir::create();
  kiv::testing::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS",
                              ("unix:path=" + (temp.path() / "no-bus").string()).c_str());
  PlatformKeyring keyring;
  auto secret = keyring.get("mail", "alice");
  ASSERT_FALSE(secret);
  EXPECT_EQ(secret.error().kind, CredentialErrorKind::Unavailable);
  EXPECT_FALSE(keyring.remove("mail", "alice"));
  EXPECT_FALSE(keyring.set("mail", "alice", "s"));

  // With no keyring to take anything over from, the vault has nothing for
  // the pair; it records nothing, so it asks again once a keyring answers.
  CredentialVault vault(temp.path() / "vault", std::make_unique<PlatformKeyring>());
  EXPECT_EQ(got(vault.get("mail", "alice")), "<absent>");
  EXPECT_FALSE(fs::exists(temp.path() / "vault/credentials.enc"));
}

class PlatformKeyringIntegration : public testing::SecretServiceSuite<> {
 protected:
  PlatformKeyring keyring_;
};

TEST_F(PlatformKeyringIntegration, StoresReadsAndRemovesItems) {
  EXPECT_EQ(got(keyring_.get("kiv-test", "never-stored")), "<absent>");
  EXPECT_TRUE(keyring_.remove("kiv-test", "never-stored"));

  const std::string secret = "p\xc3\xa4ss \xe5\xaf\x86\xe7\xa0\x81 \xf0\x9f\x94\x91";
  ASSERT_TRUE(keyring_.set("kiv-test", "alice", secret));
  EXPECT_EQ(got(keyring_.get("kiv-test", "alice")), secret);
  ASSERT_TRUE(keyring_.set("kiv-test", "alice", "replaced"));
  EXPECT_EQ(got(keyring_.get("kiv-test", "alice")), "replaced");

  // Attributes, not a joined name, address an item: these stay apart.
  ASSERT_TRUE(keyring_.set("c", "a.b", "first"));
  ASSERT_TRUE(keyring_.set("b.c", "a", "second"));
  EXPECT_EQ(got(keyring_.get("c", "a.b")), "first");
  EXPECT_EQ(got(keyring_.get("b.c", "a")), "second");

  ASSERT_TRUE(keyring_.remove("kiv-test", "alice"));
  EXPECT_EQ(got(keyring_.get("kiv-test", "alice")), "<absent>");
  EXPECT_EQ(got(keyring_.get("c", "a.b")), "first");
}

TEST_F(PlatformKeyringIntegration, TheVaultTakesOverALegacyKeyringSecret) {
  ASSERT_TRUE(keyring_.set("kiv-mail", "acct-1", "legacy password"));
  ASSERT_TRUE(keyring_.set("kiv-mail", "acct-2", "hidden by a delete"));
  kiv::testing::ScopedEnv data("XDG_DATA_HOME", (session_dir() / "app-data").c_str());
  auto store = open_credential_store();
  ASSERT_TRUE(store) << store.error().message;

  EXPECT_EQ(got((*store)->get("kiv-mail", "acct-1")), "legacy password");
  const fs::path vault_file = session_dir() / "app-data/kiv/credentials/credentials.enc";
  auto entries = parse_vault_file(kiv::testing::read_file(vault_file).value_or(""));
  ASSERT_TRUE(entries);
  auto sealed = entries->at(entry_key("kiv-mail", "acct-1"));
  ASSERT_TRUE(sealed);
  EXPECT_TRUE(sealed->starts_with("enc:v2:"));
  // The keyring item stays; the vault answers by itself from now on.
  EXPECT_EQ(got(keyring_.get("kiv-mail", "acct-1")), "legacy password");
  ASSERT_TRUE(keyring_.remove("kiv-mail", "acct-1"));
  EXPECT_EQ(got((*store)->get("kiv-mail", "acct-1")), "legacy password");

  // A pair the keyring lacks is recorded as absent.
  EXPECT_EQ(got((*store)->get("kiv-mail", "acct-3")), "<absent>");
  ASSERT_TRUE(keyring_.set("kiv-mail", "acct-3", "too late"));
  EXPECT_EQ(got((*store)->get("kiv-mail", "acct-3")), "<absent>");

  // Deleting in the vault hides the keyring item without touching it.
  ASSERT_TRUE((*store)->remove("kiv-mail", "acct-2"));
  EXPECT_EQ(got((*store)->get("kiv-mail", "acct-2")), "<absent>");
  EXPECT_EQ(got(keyring_.get("kiv-mail", "acct-2")), "hidden by a delete");
}

}  // namespace
}  // namespace kiv::keyring
