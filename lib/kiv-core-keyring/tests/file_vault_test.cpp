/*
 * Drives the vault through real files in a temporary directory, with an in-memory keyring as the
 * fallback, and checks both the answers and the bytes left on disk. The vaults of the fixture get
 * no key keeper, so their key lies in "machine-id", and tests can seal or open values by hand with
 * the same key. Most cases lay out a directory, call the vault, then compare file text, modes and
 * the keyring's call counts. Later tests fork children and start threads to check locking and a
 * write that dies half way. The last one checks where open_credential_store places its vault.
 */
#include "kiv-core-keyring/file_vault.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kiv-core-keyring/tests/fake_keyring.h"
#include "kiv-core-keyring/tests/racing_writers.h"
#include "kiv-core-keyring/vault_cipher.h"
#include "kiv-core-keyring/vault_file.h"
#include "platform/atomic_file.h"
#include "platform/file_lock.h"
#include "platform/tests/scoped_env.h"
#include "tests/support/servers/temp_dir.h"

namespace kiv::keyring {
namespace {

namespace fs = std::filesystem;
using testing::FakeKeyring;
using testing::FakeKeyringState;

// 32 hex digits for the 16 bytes 00 to 0f. The letters are lowercase, so the same key in capitals
// is a different text for the vault to accept.
constexpr const char* kMachineIdHex = "000102030405060708090a0b0c0d0e0f";

// Succeeds only for an error of kind Failed with exactly this text. The kind is compared first, so
// the right words under the wrong kind do not pass.
template <typename T>
::testing::AssertionResult fails_with(const std::expected<T, CredentialError>& result,
                                      std::string_view message) {
  if (result) return ::testing::AssertionFailure() << "succeeded";
  if (result.error().kind != CredentialErrorKind::Failed) {
    return ::testing::AssertionFailure() << "kind Unavailable: " << result.error().message;
  }
  if (result.error().message != message) {
    return ::testing::AssertionFailure() << "message \"" << result.error().message << "\"";
  }
  return ::testing::AssertionSuccess();
}

// A stored value built by hand, the way an older or a damaged vault holds it.
std::string sealed_value(std::string_view prefix, std::string_view aad, std::string_view secret) {
  // The value opens only in a vault whose "machine-id" is this constant, so tests pair it with
  // prepare(kMachineIdHex, ...). The `aad` chooses the binding: the pair's entry key for
  // "enc:v2:", the service name alone for "enc:v1:".
  VaultKey key(*hex_decode(kMachineIdHex));
  std::string nonce(kNonceSize, '\x5a');
  return std::string(prefix) + hex_encode(nonce) + hex_encode(*key.seal(nonce, aad, secret));
}

// A missing file reads as "", the same as an empty one; where the difference matters the tests ask
// fs::exists.
std::string file_text(const fs::path& path) { return kiv::testing::read_file(path).value_or(""); }

using testing::got;

std::string vault_json(const VaultEntries& entries) { return write_vault_file(entries); }

// lstat reports on a link itself instead of its target. The mask drops the file type and keeps the
// permission, set-id and sticky bits, so a private file compares equal to 0600.
mode_t mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

using testing::wait_for_child;

class CredentialVaultTest : public ::testing::Test {
 protected:
  // Two levels below the temporary directory and not created here, so a test that skips prepare
  // also covers the vault making its own directories.
  fs::path root() const { return temp_.path() / "kiv/credentials"; }
  fs::path file(const char* name) const { return root() / name; }
  // Vaults made here share one keyring state, so the counters add up over them. In a forked child
  // the state is a copy, and its changes do not reach the parent.
  std::unique_ptr<CredentialVault> new_vault() const {
    return std::make_unique<CredentialVault>(root(), std::make_unique<FakeKeyring>(keyring_));
  }
  // Prepares the directory as an earlier run would have left it.
  void prepare(std::optional<std::string> machine_id, std::optional<std::string> vault_file) {
    fs::create_directories(root());
    // create_directories leaves the mode to the umask, which usually lets others read; the vault
    // would refuse such a directory.
    fs::permissions(root(), fs::perms::owner_all);
    // nullopt leaves a file that already exists as it is; it does not remove it. Calling prepare
    // again with a text replaces the earlier content, which the table tests rely on.
    if (machine_id) {
      EXPECT_TRUE(kiv::testing::write_file(file("machine-id"), *machine_id));
    }
    if (vault_file) {
      EXPECT_TRUE(kiv::testing::write_file(file("credentials.enc"), *vault_file));
    }
  }

  // The order matters: members are initialised from top to bottom, and new_vault reads temp_ and
  // keyring_, so vault_ must stay last.
  kiv::testing::TempDir temp_ = *kiv::testing::TempDir::create();
  std::shared_ptr<FakeKeyringState> keyring_ = std::make_shared<FakeKeyringState>();
  std::unique_ptr<CredentialVault> vault_ = new_vault();
};

// An absence is stored as null, which needs no sealing, so a plain lookup leaves a vault file but
// no key.
TEST_F(CredentialVaultTest, FreshProfileGetRecordsTheAbsenceAndMakesNoMachineId) {
  auto secret = vault_->get("mail", "alice");
  ASSERT_TRUE(secret) << secret.error().message;
  EXPECT_FALSE(*secret);
  EXPECT_EQ(keyring_->gets, 1);
  EXPECT_TRUE(fs::is_regular_file(file("credentials.lock")));
  EXPECT_FALSE(fs::exists(file("machine-id")));
  EXPECT_EQ(file_text(file("credentials.enc")), R"({"entries":{"mail\u001falice":null}})");

  // The item appears after the null was recorded. The count staying at 1 shows the answer came
  // from the file.
  keyring_->items[{"mail", "alice"}] = "arrived later";
  auto again = vault_->get("mail", "alice");
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again) << "a recorded absence is answered without the keyring";
  EXPECT_EQ(keyring_->gets, 1);
}

TEST_F(CredentialVaultTest, SetSealsWithAFreshMachineIdAndPrivateFiles) {
  const std::string secret = "p\xc3\xa4ss \xe5\xaf\x86\xe7\xa0\x81";  // 13 UTF-8 bytes
  // With a umask of 0 nothing is masked away, so the modes checked below must come from the vault
  // itself. The old umask is put back before the first assertion can leave the test.
  mode_t old_umask = ::umask(0);
  auto stored = vault_->set("mail", "alice", secret);
  ::umask(old_umask);
  ASSERT_TRUE(stored) << stored.error().message;

  std::string machine_id = file_text(file("machine-id"));
  EXPECT_EQ(machine_id.size(), 32u);
  EXPECT_EQ(machine_id.find_first_not_of("0123456789abcdef"), std::string::npos) << machine_id;
  auto entries = parse_vault_file(file_text(file("credentials.enc")));
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 1u);
  const std::string& value = *entries->at(entry_key("mail", "alice"));
  EXPECT_TRUE(value.starts_with("enc:v2:"));
  // 63 is the 7 characters of "enc:v2:" plus 56 hex digits for the 28 bytes of nonce and tag; each
  // secret byte adds two digits. An empty secret would give exactly 63.
  EXPECT_EQ(value.size(), 63 + 2 * secret.size());
  EXPECT_EQ(value.find(hex_encode(secret)), std::string::npos);

  EXPECT_EQ(mode_of(root()), 0700u);
  for (const char* name : {"credentials.lock", "machine-id", "credentials.enc"}) {
    EXPECT_EQ(mode_of(file(name)), 0600u) << name;
  }
  EXPECT_EQ(got(vault_->get("mail", "alice")), secret);
  // set already recorded the pair, so the get above had no reason to ask the keyring.
  EXPECT_EQ(keyring_->gets, 0);
  EXPECT_EQ(keyring_->writes, 0);

  // Same secret again: a fresh nonce, a different stored value, still opens.
  ASSERT_TRUE(vault_->set("mail", "alice", secret));
  // Parsed into a second variable because `value` is a reference into `entries` and must still
  // hold the first sealed text.
  auto after = parse_vault_file(file_text(file("credentials.enc")));
  EXPECT_NE(*after->at(entry_key("mail", "alice")), value);
  EXPECT_EQ(got(vault_->get("mail", "alice")), secret);
  EXPECT_EQ(file_text(file("machine-id")), machine_id);

  // An empty secret is a secret: it comes back as "" and not as the "<absent>" that got prints for
  // a null.
  ASSERT_TRUE(vault_->set("mail", "empty", ""));
  EXPECT_EQ(got(vault_->get("mail", "empty")), "");
}

// The same account under two services, and two accounts under one service, must not overwrite each
// other.
TEST_F(CredentialVaultTest, PairsAreSeparateEntries) {
  ASSERT_TRUE(vault_->set("mail", "acct-1", "one"));
  ASSERT_TRUE(vault_->set("mail", "google-agent:acct-1", "two"));
  ASSERT_TRUE(vault_->set("other", "acct-1", "three"));
  // The separator keeps a.b + c apart from a + b.c.
  ASSERT_TRUE(vault_->set("a.b", "c", "four"));
  EXPECT_EQ(got(vault_->get("mail", "acct-1")), "one");
  EXPECT_EQ(got(vault_->get("mail", "google-agent:acct-1")), "two");
  EXPECT_EQ(got(vault_->get("other", "acct-1")), "three");
  EXPECT_EQ(got(vault_->get("a", "b.c")), "<absent>");
  EXPECT_EQ(got(vault_->get("a.b", "c")), "four");
}

// The first get asks the keyring, seals what it finds and so has to make a "machine-id", although
// nothing was ever set.
TEST_F(CredentialVaultTest, TakesOverAKeyringSecretOnceAndKeepsTheKeyringItem) {
  keyring_->items[{"mail", "bob"}] = "legacy secret";
  EXPECT_EQ(got(vault_->get("mail", "bob")), "legacy secret");
  auto entries = parse_vault_file(file_text(file("credentials.enc")));
  ASSERT_TRUE(entries && entries->at(entry_key("mail", "bob")));
  EXPECT_TRUE(entries->at(entry_key("mail", "bob"))->starts_with("enc:v2:"));
  EXPECT_TRUE(fs::exists(file("machine-id")));

  // With the item gone from the keyring, the second answer can only come from the vault. One get
  // and no writes show that the keyring was asked once and left as it was.
  keyring_->items.clear();
  EXPECT_EQ(got(vault_->get("mail", "bob")), "legacy secret");
  EXPECT_EQ(keyring_->gets, 1);
  EXPECT_EQ(keyring_->writes, 0);
}

// The pair was never in the vault, yet remove must write a null for it. Without that record the
// next get would take the old secret over from the keyring again.
TEST_F(CredentialVaultTest, RemoveRecordsNullThatHidesTheKeyring) {
  keyring_->items[{"mail", "carol"}] = "still in keyring";
  ASSERT_TRUE(vault_->remove("mail", "carol"));
  EXPECT_EQ(file_text(file("credentials.enc")), R"({"entries":{"mail\u001fcarol":null}})");
  EXPECT_EQ(got(vault_->get("mail", "carol")), "<absent>");
  EXPECT_EQ(keyring_->gets, 0);
  EXPECT_EQ(keyring_->writes, 0);
  // The keyring still holds its item, so it is the recorded null that hides it.
  EXPECT_EQ(keyring_->items.size(), 1u);

  // The same must hold when remove replaces a sealed value instead of adding a new record.
  ASSERT_TRUE(vault_->set("mail", "carol", "new"));
  ASSERT_TRUE(vault_->remove("mail", "carol"));
  EXPECT_EQ(got(vault_->get("mail", "carol")), "<absent>");
}

// A Failed fallback is passed on to the caller, an Unavailable one counts as absent. Neither may
// be recorded, because a null written now would hide the secret for good.
TEST_F(CredentialVaultTest, AKeyringFailureIsAnsweredWithItsKindAndRecordsNothing) {
  keyring_->get_failure = CredentialError{CredentialErrorKind::Failed, "prompt dismissed"};
  auto secret = vault_->get("mail", "dave");
  ASSERT_FALSE(secret);
  EXPECT_EQ(secret.error().kind, CredentialErrorKind::Failed);
  EXPECT_EQ(secret.error().message, "prompt dismissed");
  EXPECT_FALSE(fs::exists(file("credentials.enc")));

  // A keyring that cannot be reached at all has nothing to take over.
  keyring_->get_failure = CredentialError{CredentialErrorKind::Unavailable, "no secret service"};
  EXPECT_EQ(got(vault_->get("mail", "dave")), "<absent>");
  EXPECT_FALSE(fs::exists(file("credentials.enc")));

  keyring_->get_failure.reset();
  keyring_->items[{"mail", "dave"}] = "found now";
  EXPECT_EQ(got(vault_->get("mail", "dave")), "found now");
  // One lookup for each of the three gets: the two earlier ones left no record that could have
  // answered.
  EXPECT_EQ(keyring_->gets, 3);
}

TEST_F(CredentialVaultTest, MachineIdRules) {
  // An existing machine id is used and never rewritten.
  prepare(kMachineIdHex, std::nullopt);
  // The value sealed here is opened again by the loop of accepted key texts below, so it must be
  // stored before that loop.
  ASSERT_TRUE(vault_->set("mail", "erin", "s"));
  EXPECT_EQ(file_text(file("machine-id")), kMachineIdHex);
  auto entries = parse_vault_file(file_text(file("credentials.enc")));
  VaultKey key(*hex_decode(kMachineIdHex));
  // substr(7) cuts off "enc:v2:". The decoded rest is the nonce followed by the ciphertext with
  // its tag, opened here without the vault's own get, with the entry key as the bound data.
  auto raw = hex_decode(entries->at(entry_key("mail", "erin"))->substr(7));
  EXPECT_EQ(
      key.open(raw->substr(0, kNonceSize), entry_key("mail", "erin"), raw->substr(kNonceSize)),
      "s");

  // Capitals and surrounding Unicode white space are accepted.
  const std::string accepted[] = {"000102030405060708090A0B0C0D0E0F",
                                  std::string(" \r\n") + kMachineIdHex + "\n",
                                  std::string("\xe3\x80\x80") + kMachineIdHex + "\xc2\xa0"};
  // Each text decodes to the same 16 bytes, so the value sealed above must still open. The third
  // has U+3000 in front and U+00A0 behind. One vault object reads them in turn, which works
  // because no key is cached.
  for (const std::string& machine_id : accepted) {
    EXPECT_TRUE(kiv::testing::write_file(file("machine-id"), machine_id));
    EXPECT_EQ(got(vault_->get("mail", "erin")), "s") << machine_id;
  }
  // In order: nothing, 4 bytes, 17 bytes, digits that are not hex, a blank inside, and a byte that
  // is not UTF-8. The fourth and fifth keep the length of 32, so a length check alone would let
  // them through.
  const std::string corrupt[] = {"",
                                 "00010203",
                                 std::string(kMachineIdHex) + "00",
                                 std::string(kMachineIdHex).replace(0, 2, "zz"),
                                 std::string(kMachineIdHex).replace(10, 1, " "),
                                 std::string("\xff") + kMachineIdHex};
  for (const std::string& machine_id : corrupt) {
    EXPECT_TRUE(kiv::testing::write_file(file("machine-id"), machine_id));
    EXPECT_TRUE(fails_with(vault_->get("mail", "erin"), "machine-id corrupt")) << machine_id;
    // set must fail too. Making a new key in place of a damaged one would leave the values already
    // sealed without a key that opens them.
    EXPECT_TRUE(fails_with(vault_->set("mail", "erin", "x"), "machine-id corrupt")) << machine_id;
  }
}

// A sealed value proves that a key once existed. A new one would not open it, so as long as such a
// value remains the vault reports the missing key instead of making another.
TEST_F(CredentialVaultTest, SealedValuesWithoutMachineIdAreNeverReKeyed) {
  prepare(std::nullopt, vault_json({{entry_key("mail", "frank"),
                                     sealed_value("enc:v2:", entry_key("mail", "frank"), "s")}}));
  EXPECT_TRUE(fails_with(vault_->get("mail", "frank"), "credential key file missing"));
  // Refused although "other" is a new pair: its fresh key would lie beside frank's value, which
  // that key cannot open.
  EXPECT_TRUE(fails_with(vault_->set("mail", "other", "x"), "credential key file missing"));
  EXPECT_FALSE(fs::exists(file("machine-id")));
  // What needs no key still works.
  EXPECT_EQ(got(vault_->get("mail", "unknown")), "<absent>");
  // Replacing the sealed value with null needs no key, and it takes away the last value that
  // depended on the lost one.
  EXPECT_TRUE(vault_->remove("mail", "frank"));
  EXPECT_EQ(got(vault_->get("mail", "frank")), "<absent>");

  // Only nulls left: the next set may make a new machine id.
  ASSERT_TRUE(vault_->set("mail", "frank", "again"));
  EXPECT_TRUE(fs::exists(file("machine-id")));
  EXPECT_EQ(got(vault_->get("mail", "frank")), "again");
}

// Each case stores one hand-made value for the same pair and names the answer or the exact error
// text of a get.
TEST_F(CredentialVaultTest, StoredValueFailures) {
  const std::string key = entry_key("mail", "gina");
  const std::string v2 = sealed_value("enc:v2:", key, "secret");
  std::string tampered = v2;
  // Changes the last hex digit to another valid one, so the text still decodes and it is the tag
  // check that must reject it.
  tampered.back() = tampered.back() == '0' ? '1' : '0';
  struct Case {
    const char* name;
    std::string value;
    std::expected<std::string, std::string> expected;
  };
  // Version 1 is bound to "mail" alone and version 2 to the whole pair, so moving version 1 bytes
  // behind the other prefix breaks decryption. "27 bytes" is one short of the 28 that nonce and
  // tag take, while the empty secret has exactly 28 and opens. "not hex" swaps the first two
  // digits for "zz" and keeps the length.
  const Case cases[] = {
      {"version 2", v2, "secret"},
      {"version 1 bound to the service", sealed_value("enc:v1:", "mail", "old"), "old"},
      {"version 1 bytes behind the v2 prefix",
       "enc:v2:" + sealed_value("enc:v1:", "mail", "old").substr(7),
       std::unexpected("credential decryption failed")},
      {"empty secret", sealed_value("enc:v2:", key, ""), ""},
      {"capital prefix", "ENC:V2:" + v2.substr(7), std::unexpected("unknown credential format")},
      {"no prefix", "secret", std::unexpected("unknown credential format")},
      {"short", "enc:v2", std::unexpected("unknown credential format")},
      {"not hex", "enc:v2:zz" + v2.substr(9), std::unexpected("credential ciphertext corrupt")},
      {"odd hex", v2 + "0", std::unexpected("credential ciphertext corrupt")},
      {"27 bytes", "enc:v2:" + std::string(54, 'a'),
       std::unexpected("credential ciphertext corrupt")},
      {"tampered tag", tampered, std::unexpected("credential decryption failed")},
      {"other pair's value", sealed_value("enc:v2:", entry_key("mail", "x"), "secret"),
       std::unexpected("credential decryption failed")},
      {"not utf-8 inside", sealed_value("enc:v2:", key, "\xff\xfe"),
       std::unexpected("credential encoding invalid")},
  };
  for (const Case& c : cases) {
    // Overwrites the vault file each round, so no case sees the value of the one before it.
    prepare(kMachineIdHex, vault_json({{key, c.value}}));
    auto secret = vault_->get("mail", "gina");
    if (c.expected) {
      EXPECT_EQ(got(secret), *c.expected) << c.name;
    } else {
      EXPECT_TRUE(fails_with(secret, c.expected.error())) << c.name;
    }
    // Opening never rewrites the stored value.
    EXPECT_EQ(file_text(file("credentials.enc")), vault_json({{key, c.value}})) << c.name;
  }
}

// A vault that cannot be parsed must not be taken for an empty one: the next set would then
// replace it and lose the entries it held.
TEST_F(CredentialVaultTest, AnUnreadableVaultFileBlocksEveryOperationAndStaysAsItWas) {
  const std::string good = vault_json(
      {{entry_key("mail", "hank"), sealed_value("enc:v2:", entry_key("mail", "hank"), "s")}});
  // Cutting off just the last byte removes the closing brace. A repeated "entries" member is
  // refused as well, since reading either one could silently drop the other.
  const std::pair<const char*, std::string> cases[] = {
      {"empty", ""},
      {"truncated", good.substr(0, good.size() / 2)},
      {"last byte lost", good.substr(0, good.size() - 1)},
      {"entries twice", R"({"entries":{},"entries":{}})"},
      {"number value", R"({"entries":{"k":5}})"},
      {"garbage", "\x00\x01\x02 not json"},
  };
  for (const auto& [name, content] : cases) {
    prepare(kMachineIdHex, content);
    EXPECT_TRUE(fails_with(vault_->get("mail", "hank"), "credential vault corrupt")) << name;
    // A pair the file may never have held fails too, because with an unreadable file nobody can
    // tell.
    EXPECT_TRUE(fails_with(vault_->get("mail", "new"), "credential vault corrupt")) << name;
    EXPECT_TRUE(fails_with(vault_->set("mail", "hank", "x"), "credential vault corrupt")) << name;
    EXPECT_TRUE(fails_with(vault_->remove("mail", "hank"), "credential vault corrupt")) << name;
    EXPECT_EQ(file_text(file("credentials.enc")), content) << name;
  }
  // The keyring is not asked, so a damaged vault cannot bring back a secret that was removed.
  EXPECT_EQ(keyring_->gets, 0);
}

TEST_F(CredentialVaultTest, OtherMembersAreReadAndDroppedAtTheNextWrite) {
  prepare(kMachineIdHex, R"({"note":"x", "entries": {"mail\u001fivy": null}})");
  EXPECT_EQ(got(vault_->get("mail", "ivy")), "<absent>");
  // Removing an unknown pair still adds a null and rewrites the file. The new text is built from
  // the parsed entries, so "note" has nowhere to survive.
  ASSERT_TRUE(vault_->remove("mail", "jo"));
  auto text = file_text(file("credentials.enc"));
  EXPECT_EQ(text.find("note"), std::string::npos) << text;
  EXPECT_EQ(parse_vault_file(text), (VaultEntries{{entry_key("mail", "ivy"), std::nullopt},
                                                  {entry_key("mail", "jo"), std::nullopt}}));
}

// The link targets hold valid content, so the refusals can only come from the kind of the path and
// not from what is read through it.
TEST_F(CredentialVaultTest, RefusesLinksAndNonFilesInsideTheDirectory) {
  kiv::testing::TempDir elsewhere = *kiv::testing::TempDir::create();
  const std::string good = R"({"entries":{}})";
  EXPECT_TRUE(kiv::testing::write_file(elsewhere.path() / "vault", good));
  EXPECT_TRUE(kiv::testing::write_file(elsewhere.path() / "machine-id", kMachineIdHex));

  prepare(std::nullopt, std::nullopt);
  fs::create_symlink(elsewhere.path() / "vault", file("credentials.enc"));
  EXPECT_TRUE(fails_with(vault_->get("mail", "k"), "credential path is not a regular file"));
  EXPECT_TRUE(fails_with(vault_->set("mail", "k", "s"), "credential path is not a regular file"));
  // The refused set must not have written through the link either.
  EXPECT_EQ(file_text(elsewhere.path() / "vault"), good);
  fs::remove(file("credentials.enc"));

  fs::create_directory(file("credentials.enc"));
  EXPECT_TRUE(fails_with(vault_->remove("mail", "k"), "credential path is not a regular file"));
  fs::remove(file("credentials.enc"));

  // No vault file exists at this point, so set gets as far as the key and meets the link there.
  fs::create_symlink(elsewhere.path() / "machine-id", file("machine-id"));
  EXPECT_TRUE(fails_with(vault_->set("mail", "k", "s"), "credential path is not a regular file"));
  fs::remove(file("machine-id"));

  fs::remove(file("credentials.lock"));
  // The target does not exist. Opening the lock for creation through this link would make a file
  // outside the directory, which the last check rules out.
  fs::create_symlink(elsewhere.path() / "lock", file("credentials.lock"));
  EXPECT_TRUE(fails_with(vault_->get("mail", "k"), "credential lock is not a regular file"));
  EXPECT_FALSE(fs::exists(elsewhere.path() / "lock"));
}

// Four ways the directory can be wrong: a link, a plain file, a mode open to others, another
// owner. The vault reports each and does not repair it.
TEST_F(CredentialVaultTest, RefusesADirectoryThatIsNotPrivateToTheUser) {
  kiv::testing::TempDir elsewhere = *kiv::testing::TempDir::create();
  fs::create_directories(root().parent_path());
  fs::create_directory_symlink(elsewhere.path(), root());
  EXPECT_TRUE(fails_with(vault_->get("mail", "k"), "credential directory is not a directory"));
  fs::remove(root());

  EXPECT_TRUE(kiv::testing::write_file(root(), ""));
  EXPECT_TRUE(fails_with(vault_->get("mail", "k"), "credential directory is not a directory"));
  fs::remove(root());

  fs::create_directory(root());
  // Set explicitly, since the mode create_directory gives depends on the umask.
  fs::permissions(root(), fs::perms(0755));
  EXPECT_TRUE(fails_with(vault_->set("mail", "k", "s"),
                         "credential directory is accessible to other users"));
  // The directory is judged before the lock is taken, so a refused one gets no new file.
  EXPECT_FALSE(fs::exists(file("credentials.lock")));

  fs::permissions(root(), fs::perms(0700));
  // Giving a directory away takes privileges; where chown fails, this part is skipped and the test
  // still passes.
  if (::chown(root().c_str(), 65534, 65534) == 0) {
    EXPECT_TRUE(fails_with(vault_->get("mail", "k"),
                           "credential directory is not owned by the current user"));
  }
}

// One bad byte sequence for each operation: a byte UTF-8 never uses, a lead byte with nothing
// after it, and a lone continuation byte. The missing root shows that the texts are checked before
// anything is created.
TEST_F(CredentialVaultTest, TextsThatAreNotUtf8AreRefused) {
  EXPECT_TRUE(fails_with(vault_->set("mail", "a", "\xff"), "credential text is not valid UTF-8"));
  EXPECT_TRUE(fails_with(vault_->get("\xc3", "a"), "credential text is not valid UTF-8"));
  EXPECT_TRUE(fails_with(vault_->remove("mail", "\x80"), "credential text is not valid UTF-8"));
  EXPECT_FALSE(fs::exists(root()));
}

// Each set reads, changes and rewrites the whole file, so two writers that overlapped without the
// lock would drop each other's entries.
TEST_F(CredentialVaultTest, WritersInSeveralProcessesAndThreadsLoseNothing) {
  constexpr int kProcesses = 3;
  constexpr int kThreads = 3;
  constexpr int kWrites = 8;
  auto account = [](int writer, int i) {
    return "writer" + std::to_string(writer) + "-" + std::to_string(i);
  };
  // The children are forked before the threads start, because fork copies just the calling thread
  // and any lock another thread held would stay locked in the child.
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto vault = new_vault();
      for (int i = 0; i < kWrites; ++i) {
        // _exit ends the child at once and leaves the teardown of the fixture and the test
        // framework to the parent. The status carries the result, since a failed assertion in the
        // child would not reach the parent.
        if (!vault->set("mail", account(p, i), account(p, i) + "-secret")) _exit(1);
      }
      _exit(0);
    }
    children.push_back(child);
  }
  std::vector<std::thread> threads;
  std::atomic<int> thread_failures = 0;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop changes it while the thread runs.
    threads.emplace_back([&, t] {
      auto vault = new_vault();
      for (int i = 0; i < kWrites; ++i) {
        // Threads are numbered after the processes, 3 to 5 behind 0 to 2, so no two writers use
        // the same account.
        int writer = kProcesses + t;
        if (!vault->set("mail", account(writer, i), account(writer, i) + "-secret")) {
          ++thread_failures;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (pid_t child : children) EXPECT_EQ(wait_for_child(child), 0);
  EXPECT_EQ(thread_failures, 0);

  auto entries = parse_vault_file(file_text(file("credentials.enc")));
  ASSERT_TRUE(entries);
  // (3 + 3) * 8 = 48 entries; a lost update would leave fewer.
  EXPECT_EQ(entries->size(), static_cast<size_t>((kProcesses + kThreads) * kWrites));
  for (int writer = 0; writer < kProcesses + kThreads; ++writer) {
    for (int i = 0; i < kWrites; ++i) {
      // Opening the values also shows that the writers agreed on one key. Had two of them made
      // their own "machine-id" in the race for the first set, some values would not open.
      EXPECT_EQ(got(vault_->get("mail", account(writer, i))), account(writer, i) + "-secret");
    }
  }
}

// The parent plays a vault operation in progress: it holds the lock, changes the file and lets go.
// The child's get must wait for that and then read the new state.
TEST_F(CredentialVaultTest, AGetWaitsForTheLockHolderAndSeesItsChange) {
  ASSERT_TRUE(vault_->set("mail", "kim", "before"));
  platform::UniqueFd dir(::open(root().c_str(), O_RDONLY | O_DIRECTORY));
  auto lock = platform::lock_file_exclusive(dir.get(), "credentials.lock");
  ASSERT_TRUE(lock);
  // Held in an optional so that reset can drop the lock at a chosen point, in the child as well as
  // in the parent.
  std::optional<platform::FileLock> held(std::move(*lock));

  int done[2];
  ASSERT_EQ(::pipe(done), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(done[0]);
    // The inherited descriptor shares the parent's lock; only the parent's
    // copy may keep it.
    held.reset();
    auto secret = new_vault()->get("mail", "kim");
    // A get that had read the file before waiting for the lock would see "before" and answer 'n'.
    char answer = secret && *secret == std::optional<std::string>("after") ? 'y' : 'n';
    _exit(::write(done[1], &answer, 1) == 1 ? 0 : 1);
  }
  ::close(done[1]);
  // While the lock is held the child cannot have answered.
  pollfd waiting{done[0], POLLIN, 0};
  // 0 means that 200 ms passed with nothing to read. A child that died early would also end the
  // wait, because the parent has closed its own writing end and the pipe would report a hang-up.
  EXPECT_EQ(::poll(&waiting, 1, 200), 0);

  // Change the vault as the holder, then let the child go.
  VaultEntries entries = *parse_vault_file(file_text(file("credentials.enc")));
  // The vault's own key, read from its file, so that the child's get can open the value sealed
  // here.
  std::string machine_id = *hex_decode(file_text(file("machine-id")));
  VaultKey key(machine_id);
  std::string nonce(kNonceSize, '\x11');
  entries[entry_key("mail", "kim")] =
      "enc:v2:" + hex_encode(nonce) +
      hex_encode(*key.seal(nonce, entry_key("mail", "kim"), "after"));
  // The new file must be in place before the lock is released, or the child could still read the
  // old one.
  ASSERT_TRUE(
      platform::write_file_atomically(dir.get(), "credentials.enc", write_vault_file(entries)));
  held.reset();

  char answer = 0;
  EXPECT_EQ(::read(done[0], &answer, 1), 1);
  EXPECT_EQ(answer, 'y');
  ::close(done[0]);
  EXPECT_EQ(wait_for_child(child), 0);
}

// The temporary file takes the old vault's place only at the rename, so a process that dies before
// it leaves the old file whole.
TEST_F(CredentialVaultTest, ACrashBetweenTheTemporaryFileAndTheReplaceKeepsTheOldVault) {
  ASSERT_TRUE(vault_->set("mail", "lee", "old secret"));
  const std::string before = file_text(file("credentials.enc"));
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The write an operation would make, stopped dead before the rename.
    platform::UniqueFd dir(::open(root().c_str(), O_RDONLY | O_DIRECTORY));
    auto lock = platform::lock_file_exclusive(dir.get(), "credentials.lock");
    // 42 tells the hook's exit from the 0 of a write that ran to its end, so the parent knows the
    // stop really happened.
    platform::AtomicWriteHooks crash{[] { _exit(42); }, {}};
    (void)platform::write_file_atomically(dir.get(), "credentials.enc", R"({"entries":{}})",
                                          &crash);
    _exit(0);
  }
  ASSERT_EQ(wait_for_child(child), 42);
  EXPECT_EQ(file_text(file("credentials.enc")), before);
  // This get also needs the lock the child held when it died; the system releases it with the
  // process, so the call does not hang.
  EXPECT_EQ(got(vault_->get("mail", "lee")), "old secret");
  // Whatever the dead write left behind must not stop the next one.
  ASSERT_TRUE(vault_->set("mail", "lee", "new secret"));
  EXPECT_EQ(got(vault_->get("mail", "lee")), "new secret");
}

TEST(OpenCredentialStore, PlacesTheVaultUnderTheDataDirectoryAndTouchesNothing) {
  kiv::testing::TempDir temp = *kiv::testing::TempDir::create();
  {
    kiv::testing::ScopedEnv xdg("XDG_DATA_HOME", temp.path().c_str());
    auto store = open_credential_store();
    ASSERT_TRUE(store) << store.error().message;
    // The function hands out the base interface, and root() exists only on the vault, so the cast
    // also proves which store was chosen.
    auto* vault = dynamic_cast<CredentialVault*>(store->get());
    ASSERT_NE(vault, nullptr);
    EXPECT_EQ(vault->root(), temp.path() / "kiv/credentials");
    // Even the first level, "kiv", is missing: opening the store works out the path, and the
    // directories wait for the first operation.
    EXPECT_FALSE(fs::exists(temp.path() / "kiv"));
  }
  struct Case {
    const char* xdg;
    const char* home;
    const char* message;
  };
  // A relative XDG_DATA_HOME is an error even with a usable HOME beside it; it is not passed over
  // in favour of HOME. With neither variable there is no data directory to name.
  for (const Case& c : {Case{"relative-data", "/home/u", "credential root must be absolute"},
                        Case{nullptr, nullptr, "APPDATA unavailable"}}) {
    kiv::testing::ScopedEnv xdg("XDG_DATA_HOME", c.xdg);
    kiv::testing::ScopedEnv home("HOME", c.home);
    auto store = open_credential_store();
    EXPECT_TRUE(fails_with(store, c.message));
  }
  // A relative root would have been made below the working directory of the test.
  EXPECT_FALSE(fs::exists("relative-data"));
}

}  // namespace
}  // namespace kiv::keyring
