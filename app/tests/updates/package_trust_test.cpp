// The package's own proof beyond the catalogue: a detached Ed25519
// signature by a built-in key, checked by the verification that decides
// "ready" and the launch.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

#include "app/updates/package_trust.h"
#include "app/updates/update_transfer.h"
#include "base/base64.h"
#include "base/digest.h"
#include "base/web_url.h"
#include "tests/support/servers/temp_dir.h"
#include "tests/support/servers/update_fake.h"

namespace kiv::updates {
namespace {

// A view, not a copy: the string must outlive the span.
std::span<const unsigned char> bytes_of(std::string_view s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

// The base64 public key line of a fresh key of `type` ("ED25519", "X25519").
std::string fresh_public_key(const char* type) {
  // Each call makes a new key, so it never equals the fake's key. Because `der` starts as null,
  // i2d_PUBKEY allocates the buffer itself, which is why OPENSSL_free has to release it.
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, type);
  unsigned char* der = nullptr;
  const int length = i2d_PUBKEY(key, &der);
  std::string line = base64::encode(std::string_view(reinterpret_cast<char*>(der), length));
  OPENSSL_free(der);
  EVP_PKEY_free(key);
  return line;
}

// Comparing the whole list means that an additional key fails the test just as a missing one does.
// The size limit is 256 MiB, 256 * 1,048,576 bytes.
TEST(PackageTrustTest, TheTestTreeTrustsTheFakesKeyAndNothingElse) {
  const PackageTrust trust = built_in_package_trust();
  EXPECT_EQ(trust.signing_keys, std::vector<std::string>{testing::test_package_public_key()});
  EXPECT_EQ(trust.max_package_bytes, 268'435'456u);
  EXPECT_EQ(package_trust().signing_keys, trust.signing_keys);
}

// Each row changes one thing against the first, good one: the bytes, the signature or the list of
// keys. A key that cannot be used must give false like any other mismatch, not an error.
TEST(PackageTrustTest, ASignatureCountsOnlyByATrustedKeyOverTheseBytes) {
  const std::string bytes = "the package's bytes";
  const std::string good = testing::test_package_signature(bytes);
  ASSERT_EQ(good.size(), kSignatureSize);
  const std::string test_key = testing::test_package_public_key();
  // Flips a single bit and keeps the length, so this case gets past a length check and has to fail
  // in the cryptography. The rows with 63 and 65 bytes cover the length.
  std::string flipped = good;
  flipped[10] ^= 0x01;
  struct Case {
    const char* name;
    std::string bytes;
    std::string signature;
    std::vector<std::string> keys;
    bool verifies;
  };
  // The second row shows that a key that does not match does not end the search. The X25519 key is
  // well formed but of a type that cannot sign. The last row decodes the good key, adds one byte
  // and encodes it again, so the base64 is valid and only the key's encoding is too long.
  const Case cases[] = {
      {"the test key over the bytes", bytes, good, {test_key}, true},
      {"the second of two keys", bytes, good, {fresh_public_key("ED25519"), test_key}, true},
      {"other bytes", bytes + "!", good, {test_key}, false},
      {"a changed signature", bytes, flipped, {test_key}, false},
      {"63 bytes", bytes, good.substr(0, 63), {test_key}, false},
      {"65 bytes", bytes, good + "x", {test_key}, false},
      {"empty", bytes, "", {test_key}, false},
      {"another key only", bytes, good, {fresh_public_key("ED25519")}, false},
      {"no key built in", bytes, good, {}, false},
      {"an X25519 key", bytes, good, {fresh_public_key("X25519")}, false},
      {"a line that is no key", bytes, good, {"MCowBQYDK2VwAyEA", "not base64!"}, false},
      {"the key with trailing bytes",
       bytes,
       good,
       {base64::encode(*base64::decode(test_key) + "x")},
       false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(signature_verifies(bytes_of(c.bytes), c.signature, c.keys), c.verifies) << c.name;
  }
}

// The suffix belongs to the path, not to the end of the text: with a query, ".sig" goes before the
// question mark and the query is kept. The escaped space in the second URL must stay escaped.
TEST(PackageTrustTest, TheSignatureSitsBesideThePackage) {
  for (const auto& [package, signature] : std::vector<std::pair<std::string, std::string>>{
           {"https://downloads.kiv.example/kiv-mail_0.4.0.deb",
            "https://downloads.kiv.example/kiv-mail_0.4.0.deb.sig"},
           {"https://downloads.kiv.example/p/kiv%20mail.deb?token=a.b",
            "https://downloads.kiv.example/p/kiv%20mail.deb.sig?token=a.b"},
       }) {
    auto parsed = url::parse(package);
    ASSERT_TRUE(parsed) << package;
    EXPECT_EQ(signature_url(*parsed), signature);
  }
}

// Size and hash in the record are right for every case, so only the signature can decide. A
// missing signature and one over other bytes give the same code; no code at all means that the
// package passed.
TEST(PackageTrustTest, VerificationNeedsTheSignatureOverTheFile) {
  auto dir = testing::TempDir::create("kiv-upd-trust");
  ASSERT_TRUE(dir);
  const std::string bytes(200'000, 'k');
  const auto file = *dir / "package.deb";
  ASSERT_TRUE(testing::write_file(file, bytes));
  UpdateStatus record;
  record.packageSize = bytes.size();
  record.packageSha256 = digest::sha256_hex(bytes);
  struct Case {
    const char* name;
    std::string signature;
    std::optional<std::string> code;
  };
  const Case cases[] = {
      {"signed by the test key", testing::test_package_signature(bytes), std::nullopt},
      {"no signature", "", "integrity_failed"},
      {"a signature of other bytes", testing::test_package_signature("other"), "integrity_failed"},
  };
  for (const auto& c : cases) {
    record.packageSignature = c.signature;
    EXPECT_EQ(verify_update_package(file, record), c.code) << c.name;
  }
}

}  // namespace
}  // namespace kiv::updates
