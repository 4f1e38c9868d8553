/*
 * Pins the rules that decide whether an update is offered and how its state is reported. The tests
 * follow the data from catalogue text to package records, through the choice of one package and
 * the check of its URL, to the status record and its JSON. Most of them are tables that spoil a
 * good input, usually at a single point, so that a changed outcome can be traced to that point. No
 * request is sent; the token test alone works on disk, in a temporary directory.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "app/json_text.h"
#include "app/updates/catalogue.h"
#include "app/updates/update_service.h"
#include "kiv-core-keyring/file_vault.h"
#include "tests/support/servers/temp_dir.h"

namespace kiv::updates {
namespace {

std::string json_of(const UpdateStatus& s) { return *app::write_json_value(status_json(s)); }

TEST(UpdateStatusTest, FreshStatusHasTenKeysInOrderAndNoDigest) {
  UpdateService service;
  UpdateStatus s = status_snapshot(service, "0.3.0");
  // Digest and size get values so that their absence from the JSON below means they are left out
  // on purpose, not dropped for being empty. Comparing the whole text also fixes the order of the
  // keys.
  s.packageSha256 = "ab";
  s.packageSize = 7;
  EXPECT_EQ(
      json_of(s),
      R"({"stage":"idle","currentVersion":"0.3.0","latestVersion":"","releaseNotes":[],)"
      R"("downloadUrl":"","receivedBytes":0,"totalBytes":0,"errorCode":"","channel":"stable",)"
      R"("installMode":"installer"})");
}

TEST(UpdateStatusTest, SettersFollowTheirEdges) {
  UpdateService service;
  // Nothing stored: both setters are dropped.
  set_update_progress(service, UpdateStage::Downloading, 1, 2);
  // With no record stored there is nothing to change, so the snapshot below is a fresh idle one
  // built from the version passed in.
  set_update_error(service, "download_failed");
  EXPECT_EQ(status_snapshot(service, "0.3.0").stage, UpdateStage::Idle);

  struct Case {
    std::optional<std::string> code;
    UpdateStage stage;
    std::string error;
  };
  // The code picks the stage: exactly "cancelled" gives Cancelled, any other text gives Failed,
  // and no code clears the old one without moving the stage. The comparison minds case, so
  // "Cancelled" counts as a failure.
  const Case cases[] = {
      {"cancelled", UpdateStage::Cancelled, "cancelled"},
      {"Cancelled", UpdateStage::Failed, "Cancelled"},
      {"download_failed", UpdateStage::Failed, "download_failed"},
      {std::nullopt, UpdateStage::Downloading, ""},  // cleared, stage kept
  };
  for (const auto& c : cases) {
    UpdateStatus s = new_update_status("0.3.0", UpdateStage::Downloading);
    s.errorCode = "old";
    replace_update_status(service, s);
    set_update_error(service, c.code);
    // The version passed here differs from the stored one on purpose: it only serves when nothing
    // is stored, so 0.3.0 must come back.
    const UpdateStatus got = status_snapshot(service, "9.9.9");
    EXPECT_EQ(got.stage, c.stage) << c.code.value_or("<none>");
    EXPECT_EQ(got.errorCode, c.error);
    EXPECT_EQ(got.currentVersion, "0.3.0");  // the stored record's own
  }
  // Progress keeps a set error code.
  set_update_error(service, "integrity_failed");
  // The last case left the record at Downloading with no code; the error above made it Failed.
  // Progress then moves the stage to Verifying even from there, and leaves the code alone.
  set_update_progress(service, UpdateStage::Verifying, 5, 9);
  const UpdateStatus got = status_snapshot(service, "0.3.0");
  EXPECT_EQ(got.stage, UpdateStage::Verifying);
  EXPECT_EQ(got.receivedBytes, 5u);
  EXPECT_EQ(got.totalBytes, 9u);
  EXPECT_EQ(got.errorCode, "integrity_failed");
}

// Has the right shape for a digest, 64 hex digits, without being the digest of any file; selection
// checks the form only.
const std::string kSha(64, 'a');

// A package that passes every check for the stable channel on linux-amd64 when 0.3.0 is running.
// The cases below start from it, so a new rule in select_update_package has to be met here too, or
// they would fail for the wrong reason.
Package good_package() {
  Package p;
  p.appKey = "kiv-mail";
  p.platform = "linux-amd64";
  p.channel = "stable";
  p.environment = "production";
  p.bundleId = "com.zembrik.mail";
  p.productVersion = "0.4.0";
  p.fileUrl = "https://" + std::string(package_download_host()) + "/kiv-mail_0.4.0.deb";
  p.fileSize = 100;
  p.sha256Hash = kSha;
  p.releaseNotes = {"One", "Two"};
  return p;
}

// The checks run in a fixed order and the first that fails names the code, so this table pins the
// order as well as the rules.
TEST(SelectPackageTest, EachStepDecides) {
  const std::optional<std::string> stable = "stable";
  struct Case {
    const char* name;
    std::string running;
    // Receives the whole list rather than one package, so that a case can also empty it or add a
    // second match.
    std::function<void(std::vector<Package>&)> edit;
    std::string expect;  // a code or a stage name
  };
  const std::string api_host(update_api_origin().substr(8));
  // Two rows are easy to misread. Running 0.5.0-stable.2 has "stable" as its first pre-release
  // part, so it belongs to the channel, and being above 0.4.0 it is current. A package 0.4.0+7
  // counts as newer than 0.4.0: the comparison used here ranks build metadata, which plain SemVer
  // precedence ignores.
  const Case cases[] = {
      {"unparsable running", "0.3", [](auto&) {}, "invalid_metadata"},
      {"unparsable running, empty list", "x", [](auto& l) { l.clear(); }, "invalid_metadata"},
      {"running beta", "0.4.0-beta.1", [](auto&) {}, "environment_mismatch"},
      {"running stable.2 counts as stable", "0.5.0-stable.2", [](auto&) {}, "current"},
      {"empty", "0.3.0", [](auto& l) { l.clear(); }, "unavailable"},
      {"other app key", "0.3.0", [](auto& l) { l[0].appKey = "kiv-other"; }, "unavailable"},
      {"other platform", "0.3.0", [](auto& l) { l[0].platform = "windows-amd64"; }, "unavailable"},
      {"other channel", "0.3.0", [](auto& l) { l[0].channel = "beta"; }, "unavailable"},
      {"two matching", "0.3.0", [](auto& l) { l.push_back(l[0]); }, "invalid_metadata"},
      {"bad version", "0.3.0", [](auto& l) { l[0].productVersion = "v0.4"; }, "invalid_metadata"},
      {"bad url", "0.3.0", [](auto& l) { l[0].fileUrl = "not a url"; }, "invalid_metadata"},
      {"url before environment", "0.3.0",
       [](auto& l) {
         // Both fields are wrong. The environment alone would give environment_mismatch, so
         // invalid_metadata shows that the URL is parsed first.
         l[0].fileUrl = "::";
         l[0].environment = "sandbox";
       },
       "invalid_metadata"},
      {"environment", "0.3.0", [](auto& l) { l[0].environment = "sandbox"; },
       "environment_mismatch"},
      {"bundle", "0.3.0", [](auto& l) { l[0].bundleId = "com.other"; }, "environment_mismatch"},
      {"rc in stable", "0.3.0", [](auto& l) { l[0].productVersion = "2.0.0-rc.1"; },
       "environment_mismatch"},
      {"http", "0.3.0",
       [](auto& l) { l[0].fileUrl = "http://" + std::string(package_download_host()) + "/a.deb"; },
       "invalid_metadata"},
      {"foreign host", "0.3.0", [](auto& l) { l[0].fileUrl = "https://evil.example/a.deb"; },
       "invalid_metadata"},
      {"ip host", "0.3.0", [](auto& l) { l[0].fileUrl = "https://2130706433/a.deb"; },
       "invalid_metadata"},
      {"port 8443", "0.3.0", [&](auto& l) { l[0].fileUrl = "https://" + api_host + ":8443/a.deb"; },
       "invalid_metadata"},
      {"user", "0.3.0", [&](auto& l) { l[0].fileUrl = "https://u@" + api_host + "/a.deb"; },
       "invalid_metadata"},
      {"password", "0.3.0", [&](auto& l) { l[0].fileUrl = "https://:p@" + api_host + "/a.deb"; },
       "invalid_metadata"},
      {"bare #", "0.3.0", [&](auto& l) { l[0].fileUrl = "https://" + api_host + "/a.deb#"; },
       "invalid_metadata"},
      {"size 0", "0.3.0", [](auto& l) { l[0].fileSize = 0; }, "invalid_metadata"},
      {"sha 63", "0.3.0", [](auto& l) { l[0].sha256Hash.pop_back(); }, "invalid_metadata"},
      {"sha 65", "0.3.0", [](auto& l) { l[0].sha256Hash += "a"; }, "invalid_metadata"},
      {"sha g", "0.3.0", [](auto& l) { l[0].sha256Hash[3] = 'g'; }, "invalid_metadata"},
      {"older", "0.5.0", [](auto&) {}, "current"},
      {"same", "0.4.0", [](auto&) {}, "current"},
      {"same plus build", "0.4.0", [](auto& l) { l[0].productVersion = "0.4.0+7"; }, "available"},
      {"newer", "0.3.0", [](auto&) {}, "available"},
  };
  for (const auto& c : cases) {
    // Each case edits its own fresh copy, since the edits are destructive.
    std::vector<Package> list = {good_package()};
    c.edit(list);
    auto got = select_update_package(list, c.running, "linux-amd64", stable);
    // Success becomes the stage name and failure its code. The two sets of names do not overlap in
    // this table, so one column can hold either.
    const std::string outcome = got ? std::string(stage_name(got->stage)) : got.error();
    EXPECT_EQ(outcome, c.expect) << c.name;
  }
}

TEST(SelectPackageTest, APackageLargerThanTheBoundIsRefused) {
  Package p = good_package();
  // The calls in the loop pass no bound, so they also pin the default to this value. The bound
  // itself is still accepted and one byte more is not; ~0ull is the largest size the field can
  // hold.
  const std::uint64_t bound = package_trust().max_package_bytes;
  for (const auto& [size, outcome] : std::vector<std::pair<std::uint64_t, std::string>>{
           {bound, "available"}, {bound + 1, "invalid_metadata"}, {~0ull, "invalid_metadata"}}) {
    p.fileSize = size;
    auto got = select_update_package({p}, "0.3.0", "linux-amd64", "stable");
    EXPECT_EQ(got ? std::string(stage_name(got->stage)) : got.error(), outcome) << size;
  }
  // Here the bound is passed explicitly, and 1001 bytes exceed it by one.
  p.fileSize = 1001;
  auto got = select_update_package({p}, "0.3.0", "linux-amd64", "stable", 1000);
  EXPECT_EQ(got ? std::string("accepted") : got.error(), "invalid_metadata");
}

TEST(SelectPackageTest, TheRecordCarriesTheNormalisedUrlAndTheDigestAsGiven) {
  std::vector<Package> list = {good_package()};
  const std::string host(package_download_host());
  std::string upper_host = host;
  for (auto& ch : upper_host) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // Parsing lower-cases the host and drops :443, the default port of https. The record must carry
  // that cleaned form, not the text of the catalogue.
  list[0].fileUrl = "https://" + upper_host + ":443/kiv-mail_0.4.0.deb";
  // Upper-case digits pass the hex check and are stored as they came, so a later comparison with a
  // lower-case digest has to ignore case.
  list[0].sha256Hash = std::string(64, 'A');
  auto got = select_update_package(list, "0.3.0", "linux-amd64", "stable");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->downloadUrl, "https://" + host + "/kiv-mail_0.4.0.deb");
  EXPECT_EQ(got->packageSha256, std::string(64, 'A'));
  EXPECT_EQ(got->packageSize, 100u);
  EXPECT_EQ(got->totalBytes, 100u);
  EXPECT_EQ(got->receivedBytes, 0u);
  EXPECT_EQ(got->latestVersion, "0.4.0");
  EXPECT_EQ(got->releaseNotes, (std::vector<std::string>{"One", "Two"}));
}

// Covers check_package_url alone, which looks at host, path and query. Scheme, port, user info and
// fragment are checked by select_update_package and have their cases in the table above.
TEST(PackageUrlTest, HostAndPathRulesPerChannel) {
  const std::string api(update_api_origin()), test(update_test_api_origin());
  const std::string pkg = "https://" + std::string(package_download_host());
  const std::string staging = test + "/api/v1/download/versions/";
  struct Case {
    std::optional<std::string> channel;
    std::string url;
    bool ok;
  };
  // The ids without a channel are judged by value: "+12" and "007" are 12 and 7 and pass, 0 does
  // not, and 18446744073709551616 is 2^64, one more than 64 bits hold. The space in "_0 4.deb"
  // turns into %20 when parsed, and "%" is not allowed in a file name. Nothing is required between
  // "_" and ".deb".
  const Case cases[] = {
      {"stable", api + "/anything?x=1", true},
      {"stable", pkg + "/a/b", true},
      {"beta", pkg + "/a.deb", true},
      {"stable", test + "/a.deb", false},
      {"dev", api + "/api/v1/desktop-updates/kiv-mail/dev/versions/9/kiv.deb", true},
      {"dev", api + "/api/v1/desktop-updates/kiv-mail/dev/versions/9/kiv.dmg", false},
      {"dev", api + "/api/v1/desktop-updates/kiv-mail/dev/versions/9/kiv.deb?x", false},
      {"dev", pkg + "/api/v1/desktop-updates/kiv-mail/dev/versions/9/kiv.deb", false},
      {std::nullopt, staging + "+12/file/kiv-mail-dev-staging_0.4.0.deb", true},
      {std::nullopt, staging + "007/file/kiv-mail-dev-staging_0.4.0.deb", true},
      {std::nullopt, staging + "0/file/kiv-mail-dev-staging_0.4.0.deb", false},
      {std::nullopt, staging + "-1/file/kiv-mail-dev-staging_0.4.0.deb", false},
      {std::nullopt, staging + "18446744073709551616/file/kiv-mail-dev-staging_0.4.0.deb", false},
      {std::nullopt, staging + "12/file/kiv-mail-dev-staging_0 4.deb", false},
      {std::nullopt, staging + "12/file/kiv-mail-dev-staging_0.4.0.deb?q", false},
      {std::nullopt, staging + "12/file/kiv-mail-dev-staging_0.4.0.dmg", false},
      {std::nullopt, staging + "12/file/kiv-mail-dev-staging_.deb", true},
      {std::nullopt, staging + "12/file/kiv-mail-dev-stagingX0.4.deb", false},
      {std::nullopt, api + "/api/v1/download/versions/12/file/kiv-mail-dev-staging_0.4.0.deb",
       false},
  };
  for (const auto& c : cases) {
    // Every URL must parse, so that a refusal comes from the channel rule and not from the parser.
    auto u = url::parse(c.url);
    ASSERT_TRUE(u) << c.url;
    EXPECT_EQ(check_package_url(c.channel, *u), c.ok)
        << c.channel.value_or("<none>") << " " << c.url;
  }
}

TEST(CatalogueReaderTest, StrictRecords) {
  // The good record holds an unknown key with nested content, and the wrapper adds another beside
  // "data". Both must be skipped, so the service can add keys without breaking installed programs.
  const std::string pkg =
      R"({"appKey":"kiv-mail","platform":"linux-amd64","channel":"stable","environment":"production",)"
      R"("bundleId":"com.zembrik.mail","productVersion":"0.4.0","fileUrl":"https://x/a.deb",)"
      R"("fileSize":5,"sha256Hash":"ab","releaseNotes":["n"],"extra":{"deep":[1]}})";
  auto wrap = [](const std::string& p) {
    return R"({"data":{"packages":[)" + p + R"(]},"more":1})";
  };
  // Swaps the first place where the text occurs. The text must be present: otherwise find gives
  // npos and replace throws, so a mistyped case cannot pass unnoticed.
  auto with = [&](const std::string& from, const std::string& to) {
    std::string p = pkg;
    p.replace(p.find(from), from.size(), to);
    return wrap(p);
  };
  ASSERT_TRUE(read_catalogue(wrap(pkg)));
  EXPECT_EQ(read_catalogue(wrap(pkg))->front().releaseNotes, std::vector<std::string>{"n"});
  // An empty list is a valid catalogue, unlike a null or missing one in the table below.
  EXPECT_TRUE(read_catalogue(R"({"data":{"packages":[]}})"));
  // Covers wrong number types, null and missing fields, repeated keys, trailing text and arrays in
  // place of records. Each of them must fail the whole catalogue, not just lose one entry.
  const std::string bad[] = {
      with(R"("fileSize":5)", R"("fileSize":-1)"),
      with(R"("fileSize":5)", R"("fileSize":1.5)"),
      with(R"("fileSize":5)", R"("fileSize":"5")"),
      with(R"("releaseNotes":["n"])", R"("releaseNotes":null)"),
      with(R"(,"releaseNotes":["n"])", ""),
      with(R"("appKey":"kiv-mail")", R"("appKey":"kiv-mail","appKey":"kiv-mail")"),
      R"({"data":{"packages":[],"packages":[]}})",
      R"({"data":{"packages":[]}} x)",
      R"({"data":{"packages":null}})",
      R"({"data":[[]]})",
      R"([{"packages":[]}])",
      R"({"data":{}})",
      "",
  };
  for (const auto& b : bad) EXPECT_FALSE(read_catalogue(b)) << b;
}

// Accepts every write but keeps nothing, and never has an entry. Whatever the vault gives back in
// the test below must therefore have been kept by the vault itself.
class EmptyKeyring final : public keyring::CredentialStore {
 public:
  std::expected<void, keyring::CredentialError> set(std::string_view, std::string_view,
                                                    std::string_view) override {
    return {};
  }
  std::expected<std::optional<std::string>, keyring::CredentialError> get(
      std::string_view, std::string_view) override {
    return std::optional<std::string>();
  }
  std::expected<void, keyring::CredentialError> remove(std::string_view,
                                                       std::string_view) override {
    return {};
  }
};

TEST(DevFeedTokenTest, ReadsTheRealVault) {
  auto dir = testing::TempDir::create("kiv-upd-vault");
  ASSERT_TRUE(dir);
  const auto root = dir->path() / "kiv" / "credentials";
  // Builds a new vault over the same directory on each call. A token stored through one instance
  // is read through another, so it has to survive on disk.
  auto opener = [root]()
      -> std::expected<std::unique_ptr<keyring::CredentialStore>, keyring::CredentialError> {
    return std::make_unique<keyring::CredentialVault>(root, std::make_unique<EmptyKeyring>());
  };
  // Other channels read nothing.
  EXPECT_EQ(read_dev_feed_token("stable", opener).value(), std::nullopt);
  EXPECT_EQ(read_dev_feed_token(std::nullopt, opener).value(), std::nullopt);
  // Has to run before the loop, which stores an entry under the same root.
  EXPECT_EQ(read_dev_feed_token("dev", opener).error(), "update_auth_required");  // no entry
  struct Case {
    std::string stored;
    std::optional<std::string> token;
  };
  // Blank text counts as no token, but spaces around a real one are kept. A line break is refused
  // even at the end, because it would close the header field and let the rest start a new one.
  const Case cases[] = {
      {"", std::nullopt},
      {"   ", std::nullopt},
      {" tok en ", " tok en "},  // kept as stored
      {"tok\r\nX-Injected: 1", std::nullopt},
      {"tok\n", std::nullopt},
  };
  for (const auto& c : cases) {
    auto vault = opener();
    ASSERT_TRUE(vault);
    ASSERT_TRUE((*vault)->set(kDevFeedService, kDevFeedAccount, c.stored));
    auto got = read_dev_feed_token("dev", opener);
    if (c.token) {
      ASSERT_TRUE(got) << c.stored;
      EXPECT_EQ(got->value_or("<none>"), *c.token);
    } else {
      ASSERT_FALSE(got) << c.stored;
      EXPECT_EQ(got.error(), "update_auth_required");
    }
  }
}

}  // namespace
}  // namespace kiv::updates
