// The AI back end's blocking secret port: a failure reaches the caller in the
// port's own texts and keeps its kind, while the credential store's reason
// (a D-Bus text, a corrupt vault) goes to the log.
#include "app/secrets.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "kiv-core-keyring/file_vault.h"
#include "tests/support/servers/temp_dir.h"

namespace kiv::app::secrets_tests {
namespace {

namespace fs = std::filesystem;
using keyring::CredentialError;
using keyring::CredentialErrorKind;
using keyring::CredentialStore;

// Drives the blocking secret port against three credential stores that fail in different ways, and
// compares both outputs of each failure: the error handed to the caller and the text written to
// stderr. Every case supplies an opener, which the port uses to reach its store. The calls get,
// set and remove run in that fixed order, because the expected log is one string with a line for
// each call in sequence.
constexpr const char* kAutolaunch = "Cannot autolaunch D-Bus without X11 $DISPLAY";

// A store whose every call fails the way the platform keyring does without
// a session bus.
class UnreachableKeyring final : public CredentialStore {
 public:
  std::expected<void, CredentialError> set(std::string_view, std::string_view,
                                           std::string_view) override {
    return failure();
  }
  std::expected<std::optional<std::string>, CredentialError> get(std::string_view,
                                                                 std::string_view) override {
    return failure();
  }
  std::expected<void, CredentialError> remove(std::string_view, std::string_view) override {
    return failure();
  }

 private:
  // std::unexpected holds the error alone, so one helper converts to the void results of set and
  // remove as well as the optional result of get.
  static std::unexpected<CredentialError> failure() {
    return std::unexpected(CredentialError{CredentialErrorKind::Unavailable, kAutolaunch});
  }
};

TEST(BlockingSecretStoreTexts, FailuresCarryThePortsTextsAndTheLogTheReason) {
  struct Case {
    const char* name;
    keyring::CredentialStoreOpener opener;
    CredentialErrorKind kind;
    std::string reason;
  };
  kiv::testing::TempDir temp = *kiv::testing::TempDir::create();
  const fs::path root = temp.path() / "kiv/credentials";
  fs::create_directories(root);
  fs::permissions(root, fs::perms::owner_all);
  // The text stops inside its first key and cannot parse as JSON, which is what makes the vault
  // case corrupt.
  ASSERT_TRUE(kiv::testing::write_file(root / "credentials.enc", "{\"entr"));
  const Case cases[] = {
      {"no session bus",
       [] {
         return std::expected<std::unique_ptr<CredentialStore>, CredentialError>(
             std::make_unique<UnreachableKeyring>());
       },
       CredentialErrorKind::Unavailable, kAutolaunch},
      {"store cannot be opened",
       [] {
         return std::expected<std::unique_ptr<CredentialStore>, CredentialError>(std::unexpected(
             CredentialError{CredentialErrorKind::Failed, "credential root must be absolute"}));
       },
       CredentialErrorKind::Failed, "credential root must be absolute"},
      {"corrupt vault",
       [root] {
         // The vault sits on a keyring that fails too, yet the case expects Failed and the vault's
         // own reason: corruption must not be hidden behind the inner store's Unavailable.
         return std::expected<std::unique_ptr<CredentialStore>, CredentialError>(
             std::make_unique<keyring::CredentialVault>(root,
                                                        std::make_unique<UnreachableKeyring>()));
       },
       CredentialErrorKind::Failed, "credential vault corrupt"},
  };
  for (const Case& c : cases) {
    BlockingSecretStore port("com.zembrik.mail", c.opener);
    ::testing::internal::CaptureStderr();
    auto got = port.get("ai.assistant.openai");
    auto set = port.set("ai.assistant.openai", "sk-key");
    auto removed = port.remove("ai.assistant.openai");
    // The capture ends before the ASSERTs, which can leave the test early, and before the next
    // case, since gtest allows one stderr capture at a time.
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(got) << c.name;
    ASSERT_FALSE(set) << c.name;
    ASSERT_FALSE(removed) << c.name;
    EXPECT_EQ(got.error().message, "credential unavailable; sign in again") << c.name;
    EXPECT_EQ(set.error().message, "credential save failed") << c.name;
    EXPECT_EQ(removed.error().message, "credential removal failed") << c.name;
    EXPECT_EQ(got.error().kind, c.kind) << c.name;
    // Comparing the whole capture, not searching it, also fails on a repeated or extra line.
    EXPECT_EQ(log, "[credentials] credential unavailable; sign in again: " + c.reason +
                       "\n[credentials] credential save failed: " + c.reason +
                       "\n[credentials] credential removal failed: " + c.reason + "\n")
        << c.name;
    // sk-key is the value given to set; a failed save must not print it.
    EXPECT_EQ(log.find("sk-key"), std::string::npos) << c.name;
  }
}

}  // namespace
}  // namespace kiv::app::secrets_tests
