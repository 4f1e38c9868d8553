// The vault's key where a keyring keeps it: made there, moved there from an
// older vault's "machine-id" without losing a value, and never again made
// beside the vault once the keyring holds it. The keyring is a stand-in here;
// vault_key_integration_test.cpp runs the same against GNOME Keyring.
#include <filesystem>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "kiv-core-keyring/file_vault.h"
#include "kiv-core-keyring/tests/fake_key_keeper.h"
#include "kiv-core-keyring/tests/fake_keyring.h"
#include "kiv-core-keyring/tests/files_only_reader.h"
#include "kiv-core-keyring/tests/racing_writers.h"
#include "kiv-core-keyring/vault_cipher.h"
#include "kiv-core-keyring/vault_file.h"
#include "tests/support/servers/temp_dir.h"

namespace kiv::keyring::vault_key_tests {
namespace {

namespace fs = std::filesystem;
using testing::FakeKeyKeeper;
using testing::FakeKeyKeeperState;
using testing::FakeKeyring;
using testing::FakeKeyringState;
using testing::got;
using testing::secrets_readable_from_files;

// Stored in the key file as these 32 digits of text; decoded, they are the 16 bytes the old key is
// built from.
constexpr const char* kMachineIdHex = "000102030405060708090a0b0c0d0e0f";

std::string file_text(const fs::path& path) { return kiv::testing::read_file(path).value_or(""); }

std::string seal_with(const VaultKey& key, std::string_view prefix, std::string_view aad,
                      std::string_view secret) {
  // The nonce is fixed and written in front of the sealed bytes, both in hex, so a reader can
  // split the value again without other data.
  std::string nonce(kNonceSize, '\x33');
  return std::string(prefix) + hex_encode(nonce) + hex_encode(*key.seal(nonce, aad, secret));
}

class VaultKeyTest : public ::testing::Test {
 protected:
  fs::path root() const { return temp_.path() / "kiv/credentials"; }
  fs::path file(const char* name) const { return root() / name; }
  // Each call makes a new vault over the same files and the shared fake states. A test step
  // therefore acts like a newly started program: what it knows of earlier steps comes from the
  // files, keyring_ or keeper_.
  std::unique_ptr<CredentialVault> vault() const {
    return std::make_unique<CredentialVault>(root(), std::make_unique<FakeKeyring>(keyring_),
                                             std::make_unique<FakeKeyKeeper>(keeper_));
  }
  // The files alone, as a vault without any keyring reads them.
  std::unique_ptr<CredentialVault> files_only() const {
    return std::make_unique<CredentialVault>(root(), std::make_unique<FakeKeyring>(keyring_));
  }
  VaultEntries entries() const {
    // A file that is missing or does not parse gives no entries: the failed read becomes an empty
    // text, which parse_vault_file refuses.
    return parse_vault_file(file_text(file("credentials.enc"))).value_or(VaultEntries{});
  }
  // An older vault: its key in "machine-id", values of both versions, an
  // absence and a value that no key opens.
  void prepare_old_vault() {
    fs::create_directories(root());
    fs::permissions(root(), fs::perms::owner_all);
    ASSERT_TRUE(kiv::testing::write_file(file("machine-id"), kMachineIdHex));
    VaultKey old_key(*hex_decode(kMachineIdHex));
    // The associated data differs by version: "enc:v2:" binds a value to its whole entry key,
    // "enc:v1:" only to the service, here "mail". The damaged value is 60 valid hex digits, or 30
    // bytes, so it is the opening that has to fail and not the decoding.
    VaultEntries old{
        {entry_key("mail", "acct-1"),
         seal_with(old_key, "enc:v2:", entry_key("mail", "acct-1"), "password one")},
        {entry_key("mail", "acct-2"), seal_with(old_key, "enc:v1:", "mail", "old password two")},
        {entry_key("ai", "provider"),
         seal_with(old_key, "enc:v2:", entry_key("ai", "provider"), "sk-key \xe5\xaf\x86")},
        {entry_key("mail", "deleted"), std::nullopt},
        {entry_key("mail", "damaged"), "enc:v2:" + std::string(60, 'a')},
    };
    ASSERT_TRUE(kiv::testing::write_file(file("credentials.enc"), write_vault_file(old)));
  }
  // These gets can themselves move the key when the keyring is usable. A check on the files as
  // they were before must come ahead of this call.
  void expect_old_secrets(CredentialVault& vault) const {
    EXPECT_EQ(got(vault.get("mail", "acct-1")), "password one");
    EXPECT_EQ(got(vault.get("mail", "acct-2")), "old password two");
    EXPECT_EQ(got(vault.get("ai", "provider")), "sk-key \xe5\xaf\x86");
    EXPECT_EQ(got(vault.get("mail", "deleted")), "<absent>");
    EXPECT_EQ(got(vault.get("mail", "damaged")), "<error: credential decryption failed>");
  }

  kiv::testing::TempDir temp_ = *kiv::testing::TempDir::create();
  std::shared_ptr<FakeKeyringState> keyring_ = std::make_shared<FakeKeyringState>();
  std::shared_ptr<FakeKeyKeeperState> keeper_ = std::make_shared<FakeKeyKeeperState>();
};

TEST_F(VaultKeyTest, AFreshVaultKeepsANewRandomKeyInTheKeyringAndNoneBesideIt) {
  // Reading an absent entry from an empty vault must not make a key, which the count in the next
  // line confirms.
  EXPECT_EQ(got(vault()->get("mail", "never")), "<absent>");
  EXPECT_EQ(keeper_->keeps, 0) << "no key is made before a value is sealed";
  ASSERT_TRUE(vault()->set("mail", "acct", "s3cret"));
  ASSERT_TRUE(keeper_->key);
  EXPECT_EQ(keeper_->key->size(), kVaultKeySize);
  EXPECT_FALSE(fs::exists(file("machine-id")));

  ASSERT_TRUE(vault()->set("mail", "other", "two"));
  EXPECT_EQ(keeper_->keeps, 1) << "one key for the vault";
  EXPECT_EQ(got(vault()->get("mail", "acct")), "s3cret");
  EXPECT_EQ(got(vault()->get("mail", "other")), "two");
  // The value is sealed with the kept key itself.
  auto raw = hex_decode(entries().at(entry_key("mail", "acct"))->substr(7));
  // After the seven characters of "enc:v2:" the value is hex: first kNonceSize bytes of nonce,
  // then the sealed bytes. The entry key is the associated data.
  EXPECT_EQ(
      VaultKey::from_key_bytes(*keeper_->key)
          ->open(raw->substr(0, kNonceSize), entry_key("mail", "acct"), raw->substr(kNonceSize)),
      "s3cret");

  EXPECT_TRUE(secrets_readable_from_files(temp_.path()).empty());
  EXPECT_EQ(got(files_only()->get("mail", "acct")), "<error: credential key file missing>");
  // Nor does a vault without the keyring make a key file beside the values.
  EXPECT_FALSE(files_only()->set("mail", "third", "x"));
  // A key file made here would open none of the values already sealed under the kept key and would
  // leave the vault with two keys.
  EXPECT_FALSE(fs::exists(file("machine-id")));
}

TEST_F(VaultKeyTest, AnOlderVaultMovesItsKeyIntoTheKeyringWithoutLosingAValue) {
  prepare_old_vault();
  const VaultEntries before = entries();
  // Three secrets out of five entries: the deleted one has no value and the damaged one does not
  // open.
  EXPECT_EQ(secrets_readable_from_files(temp_.path()),
            (std::set<std::string>{"password one", "old password two", "sk-key \xe5\xaf\x86"}))
      << "the files alone open an older vault";

  auto settled = vault()->settle_key();
  ASSERT_TRUE(settled) << settled.error().message;
  EXPECT_EQ(settled->place, VaultKeyPlace::Keyring);
  EXPECT_TRUE(settled->moved);
  EXPECT_FALSE(fs::exists(file("machine-id")));
  ASSERT_TRUE(keeper_->key);

  const VaultEntries after = entries();
  ASSERT_EQ(after.size(), before.size());
  for (const char* account : {"acct-1", "acct-2"}) {
    // "acct-2" began as "enc:v1:", so the move also brings it to the newer form. Both values must
    // differ from before, since they are now sealed under the kept key.
    const std::string& value = *after.at(entry_key("mail", account));
    EXPECT_TRUE(value.starts_with("enc:v2:")) << account;
    EXPECT_NE(value, *before.at(entry_key("mail", account))) << account;
  }
  EXPECT_EQ(after.at(entry_key("mail", "deleted")), std::nullopt);
  EXPECT_EQ(after.at(entry_key("mail", "damaged")), before.at(entry_key("mail", "damaged")))
      << "a value no key opens stays as it was";

  EXPECT_TRUE(secrets_readable_from_files(temp_.path()).empty());
  expect_old_secrets(*vault());
  EXPECT_EQ(keeper_->keeps, 1);

  // moved speaks of this call alone: the key is in the keyring already, so a second settling
  // succeeds and reports no move.
  auto again = vault()->settle_key();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->place, VaultKeyPlace::Keyring);
  EXPECT_FALSE(again->moved);
}

TEST_F(VaultKeyTest, TheFirstOperationThatNeedsTheKeyMovesIt) {
  struct Case {
    const char* name;
    std::function<void(CredentialVault&)> operation;
  };
  const Case cases[] = {
      {"get", [](CredentialVault& v) { EXPECT_EQ(got(v.get("mail", "acct-1")), "password one"); }},
      {"set", [](CredentialVault& v) { EXPECT_TRUE(v.set("mail", "new", "n")); }},
      {"take-over",
       [this](CredentialVault& v) {
         // The entry is in keyring_ and not in the vault's file, so this get has to take it over,
         // which needs the vault's key just as a set does.
         keyring_->items[{"mail", "legacy"}] = "from the keyring";
         EXPECT_EQ(got(v.get("mail", "legacy")), "from the keyring");
       }},
  };
  for (const Case& c : cases) {
    // Every case starts from an old vault with no key kept, so that its own operation has to make
    // the key and move the values.
    fs::remove_all(root());
    keeper_->key.reset();
    prepare_old_vault();
    // What needs no key leaves the key file alone.
    ASSERT_TRUE(vault()->remove("mail", "gone"));
    EXPECT_TRUE(fs::exists(file("machine-id"))) << c.name;
    c.operation(*vault());
    // Checked before expect_old_secrets, whose gets would move the key as well and hide an
    // operation that did not.
    EXPECT_FALSE(fs::exists(file("machine-id"))) << c.name;
    expect_old_secrets(*vault());
    EXPECT_TRUE(secrets_readable_from_files(temp_.path()).empty()) << c.name;
  }
}

TEST_F(VaultKeyTest, AMoveThatStoppedBeforeTheKeyFileWentIsFinished) {
  prepare_old_vault();
  ASSERT_TRUE(vault()->settle_key());
  // Taken after the move, when the values are already sealed under the kept key.
  const VaultEntries moved = entries();
  // As a crash after the rewrite and before the removal leaves it.
  ASSERT_TRUE(kiv::testing::write_file(file("machine-id"), kMachineIdHex));

  // The first get that needs the key finds the kept one and finishes the move by removing the key
  // file that was left.
  expect_old_secrets(*vault());
  EXPECT_FALSE(fs::exists(file("machine-id")));
  EXPECT_EQ(entries(), moved) << "values under the kept key are left as they are";

  // A key kept before a crash that came before the rewrite is used as it is.
  fs::remove_all(root());
  // keeper_->key is still set from the first part, so old values and an old key file now stand
  // beside a key that is already kept.
  prepare_old_vault();
  // Counts from zero again: the move must use the key it finds and keep no second one.
  keeper_->keeps = 0;
  ASSERT_TRUE(vault()->settle_key());
  EXPECT_EQ(keeper_->keeps, 0);
  expect_old_secrets(*vault());
}

TEST_F(VaultKeyTest, WithoutAKeyringTheKeyFileServesAsBefore) {
  keeper_->has_keyring = false;
  // Having no keyring is not an error: settling succeeds and names the key file as the place.
  auto settled = vault()->settle_key();
  ASSERT_TRUE(settled);
  EXPECT_EQ(settled->place, VaultKeyPlace::KeyFile);
  ASSERT_TRUE(vault()->set("mail", "acct", "s"));
  EXPECT_TRUE(fs::exists(file("machine-id")));
  EXPECT_EQ(got(vault()->get("mail", "acct")), "s");
  // The key file alone is enough to open the value, which is what the later move ends.
  EXPECT_EQ(got(files_only()->get("mail", "acct")), "s");
  EXPECT_EQ(vault()->settle_key()->place, VaultKeyPlace::KeyFile);

  // A keyring that answers later takes the key over.
  keeper_->has_keyring = true;
  auto moved = vault()->settle_key();
  ASSERT_TRUE(moved);
  EXPECT_TRUE(moved->moved);
  EXPECT_EQ(got(vault()->get("mail", "acct")), "s");
  EXPECT_FALSE(fs::exists(file("machine-id")));

  // Once it has, a process without the keyring opens nothing and seals nothing.
  keeper_->has_keyring = false;
  // The keeper is there but reports no keyring, so the message differs from the missing key file
  // that files_only() meets.
  EXPECT_EQ(got(vault()->get("mail", "acct")),
            "<error: credential key unavailable without the keyring>");
  EXPECT_FALSE(vault()->set("mail", "acct", "replaced"));
  EXPECT_FALSE(vault()->settle_key());
  EXPECT_FALSE(fs::exists(file("machine-id")));
  keeper_->has_keyring = true;
  // Still the old value: the refused set changed nothing in the vault.
  EXPECT_EQ(got(vault()->get("mail", "acct")), "s");
}

TEST_F(VaultKeyTest, AFailingKeyringLeavesAnOlderVaultReadableAndUnchanged) {
  prepare_old_vault();
  const std::string before = file_text(file("credentials.enc"));
  const CredentialError refused{CredentialErrorKind::Failed,
                                "Cannot create an item in a locked collection"};

  // The keyring cannot say whether it holds a key. The key file is still there and opens every
  // value, so reads go on without it.
  keeper_->find_failure = refused;
  expect_old_secrets(*vault());
  // Unlike an absent keyring, a failing one makes settling an error and is not answered with
  // KeyFile.
  EXPECT_FALSE(vault()->settle_key());
  keeper_->find_failure.reset();

  // Now the search works and finds no key, but keeping a new one fails. No value may be sealed
  // under a key that was not kept.
  keeper_->keep_failure = refused;
  expect_old_secrets(*vault());
  keeper_->keep_failure.reset();

  // Compared after both failures, so neither attempt may have rewritten a value, not even in part.
  EXPECT_EQ(file_text(file("credentials.enc")), before);
  EXPECT_TRUE(fs::exists(file("machine-id")));
  // With the failures cleared the same vault moves as usual; a failed attempt leaves nothing that
  // stands in the way.
  ASSERT_TRUE(vault()->settle_key());
  expect_old_secrets(*vault());
}

TEST_F(VaultKeyTest, AKeyTheKeyringCannotGiveIsNeverReplaced) {
  ASSERT_TRUE(vault()->set("mail", "acct", "s"));
  const std::string before = file_text(file("credentials.enc"));
  const std::string key = *keeper_->key;

  // Refused or lost: answered, and no new key is sealed beside the values.
  keeper_->find_failure = CredentialError{CredentialErrorKind::Failed, "prompt dismissed"};
  // The keyring's own message reaches the caller.
  EXPECT_EQ(got(vault()->get("mail", "acct")), "<error: prompt dismissed>");
  EXPECT_FALSE(vault()->set("mail", "other", "x"));
  keeper_->find_failure.reset();
  // Now the keyring answers but holds no key. The vault must tell this from a new vault, where a
  // set would make one, because sealed values already exist.
  keeper_->key.reset();
  EXPECT_EQ(got(vault()->get("mail", "acct")), "<error: credential key missing from the keyring>");
  EXPECT_FALSE(vault()->set("mail", "other", "x"));
  EXPECT_FALSE(vault()->settle_key());
  // Still the single key from the first set: none of the refused operations handed a new one to
  // the keyring.
  EXPECT_EQ(keeper_->keeps, 1);
  EXPECT_EQ(file_text(file("credentials.enc")), before);
  EXPECT_FALSE(fs::exists(file("machine-id")));

  // Once the same key is back the value opens again, which works only because nothing was sealed
  // over it meanwhile.
  keeper_->key = key;
  EXPECT_EQ(got(vault()->get("mail", "acct")), "s");

  // A keyring that does not give back the key it was handed is not used.
  fs::remove_all(root());
  keeper_->key.reset();
  // The keeper will hold these bytes in place of the key it is given.
  keeper_->kept_instead = std::string(kVaultKeySize, '\x07');
  // The set must notice the difference before it seals anything; otherwise the value would be
  // under a key that nobody holds.
  auto refused = vault()->set("mail", "acct", "s");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "the keyring did not keep the vault key");
  EXPECT_FALSE(fs::exists(file("credentials.enc")));
}

// Processes of one vault, some with the keyring and some without, racing an
// older vault's move: every value stays readable, every write that was
// answered as done is there, and no key file is left.
TEST_F(VaultKeyTest, AMoveRacingOtherProcessesLosesNothing) {
  prepare_old_vault();
  const fs::path kept = temp_.path() / "kept-key";
  // The processes do not share the memory behind keeper_, so those with a keyring meet through the
  // file at kept. The others get a keeper that reports no keyring.
  auto child_vault = [&](bool with_keyring) {
    std::unique_ptr<VaultKeyKeeper> keeper;
    if (with_keyring) {
      keeper = std::make_unique<testing::FileKeyKeeper>(kept);
    } else {
      auto none = std::make_shared<FakeKeyKeeperState>();
      none->has_keyring = false;
      keeper = std::make_unique<FakeKeyKeeper>(none);
    }
    return std::make_unique<CredentialVault>(
        root(), std::make_unique<FakeKeyring>(std::make_shared<FakeKeyringState>()),
        std::move(keeper));
  };
  constexpr int kProcesses = 6;
  constexpr int kWrites = 5;
  const auto outcome = testing::race_writers(
      kProcesses, kWrites,
      [&](int p) -> std::unique_ptr<CredentialStore> {
        auto vault = child_vault(p % 2 == 0);
        // Even numbers settle the key first and count as failed if they cannot; odd numbers go
        // straight to writing with whatever key file is there.
        if (p % 2 == 0 && !vault->settle_key()) return nullptr;
        return vault;
      },
      [](CredentialStore& store, int p) {
        // Odd numbers are let off this read, since without the keyring they can open nothing once
        // the move is done.
        return p % 2 != 0 || got(store.get("mail", "acct-1")) == "password one";
      });
  EXPECT_EQ(outcome.failed_children, 0);

  auto reader = child_vault(true);
  expect_old_secrets(*reader);
  // The three processes with the keyring must have all their writes answered, 3 * 5 = 15. How many
  // of the others succeed depends on when the move happens, so this is a lower bound.
  EXPECT_GE(outcome.answered.size(), static_cast<size_t>(kProcesses / 2 * kWrites));
  for (const std::string& name : outcome.answered) {
    // race_writers stores its entries under a service of its own, apart from the old entries under
    // "mail", and each secret follows from its name.
    EXPECT_EQ(got(reader->get("com.zembrik.mail", name)), name + "-secret");
  }
  EXPECT_FALSE(fs::exists(file("machine-id")));
  EXPECT_TRUE(secrets_readable_from_files(root()).empty());
}

}  // namespace
}  // namespace kiv::keyring::vault_key_tests
