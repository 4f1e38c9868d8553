/*
 * Compares digest, Base64 and UUID functions with fixed expected strings, and uses round trips or
 * shape checks where the output is random or too varied to list. The digest tests feed the same
 * bytes through one-shot calls and through a stream, so the two paths check each other. The Base64
 * tests cover both alphabets with and without padding, then texts that must be refused. The UUID
 * tests cover name-based and random identifiers and the accepted text forms; one of them forks a
 * child, because the system call filter it installs would otherwise stay on the test process.
 */
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <set>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/digest.h"
#include "base/uuid.h"

namespace kiv {
namespace {

TEST(Digest, KnownVectors) {
  EXPECT_EQ(digest::sha1_hex(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(digest::sha1_hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(digest::sha256_hex(""),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(digest::sha256_hex("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Splitting "abc" into "a" and "bc" must not change the digest, so the stream has to carry a
  // partial block from one update to the next.
  digest::Sha256Stream stream;
  stream.update("a");
  stream.update("bc");
  EXPECT_EQ(digest::to_hex(stream.finish()), digest::sha256_hex("abc"));
  // Each byte gives two lower-case digits: 0x00 must come out as "00" and not be shortened to "0".
  EXPECT_EQ(digest::to_hex(std::array<uint8_t, 3>{0x00, 0xAB, 0xFF}), "00abff");
}

// The published two-block and million-byte vectors, the stream fed in
// pieces that straddle the 64-byte blocks, and a stream that starts afresh
// after each result.
TEST(Digest, MultiBlockVectorsAndStreamPieces) {
  // These 56 bytes fill less than one 64-byte block, but the 0x80 marker and the 8-byte length
  // bring them to 65, so the padding spills into a second block.
  const std::string two_blocks = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  const std::string million(1'000'000, 'a');
  EXPECT_EQ(digest::sha1_hex(two_blocks), "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
  EXPECT_EQ(digest::sha1_hex(million), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
  EXPECT_EQ(digest::sha256_hex(two_blocks),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  EXPECT_EQ(digest::sha256_hex(million),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  digest::Sha256Stream stream;
  // Pieces run 1, 7, 49, 343, then 2401 % 997 = 407. Since 997 is prime and the start is not a
  // multiple of it, the size never becomes 0, which would stall the loop. The offset moves by the
  // piece just fed before the next size is computed, and substr shortens the last piece.
  for (std::size_t at = 0, piece = 1; at < million.size(); at += piece, piece = piece * 7 % 997) {
    stream.update(std::string_view(million).substr(at, piece));
  }
  EXPECT_EQ(digest::to_hex(stream.finish()), digest::sha256_hex(million));
  stream.update(two_blocks);
  EXPECT_EQ(digest::to_hex(stream.finish()), digest::sha256_hex(two_blocks));
  EXPECT_EQ(digest::to_hex(stream.finish()), digest::sha256_hex(""));
}

// The published FNV-1a 64 vectors ("fo" keeps its leading zero); bytes
// above 0x7f count unsigned.
TEST(Digest, Fnv1a64PublishedVectors) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "cbf29ce484222325"},       {"a", "af63dc4c8601ec8c"},  {"b", "af63df4c8601f1a5"},
      {"c", "af63de4c8601eff2"},      {"fo", "08985907b541d342"}, {"foo", "dcb27518fed9d577"},
      {"foobar", "85944171f73967e8"},
  };
  for (const auto& [text, hex] : cases) EXPECT_EQ(digest::fnv1a64_hex(text), hex) << text;
  EXPECT_EQ(digest::fnv1a64(""), 0xcbf29ce484222325ULL);
  // One round worked by hand: xor the byte into the offset basis, then multiply modulo 2^64. A
  // sign-extended 0xff would flip the upper bits as well and give another result.
  EXPECT_EQ(digest::fnv1a64("\xff"), (0xcbf29ce484222325ULL ^ 0xffULL) * 0x100000001b3ULL);
}

TEST(Base64, EncodeForms) {
  struct Case {
    std::string bytes, standard, url_unpadded;
  };
  // The bytes FB FF BF split into the six-bit values 62, 63, 62, 63, the two values on which the
  // alphabets differ: "+/" against "-_". The lengths 1, 2 and 3 give two, one and no padding
  // signs.
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xFB\xFF\xBF", "+/+/", "-_-_"},
      {"\xFB\xFF", "+/8=", "-_8"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64::encode(c.bytes), c.standard);
    EXPECT_EQ(base64::encode(c.bytes, base64::Alphabet::url, base64::Padding::without),
              c.url_unpadded);
    // Neither decode names a padding rule, so the default has to take the padded and the bare form
    // alike.
    EXPECT_EQ(*base64::decode(c.standard), c.bytes);
    EXPECT_EQ(*base64::decode(c.url_unpadded, base64::Alphabet::url), c.bytes);
  }
  // Choosing the URL alphabet alone does not drop the padding; that takes the separate argument.
  EXPECT_EQ(base64::encode("f", base64::Alphabet::url), "Zg==");
}

// Every byte value at every offset of a group, for each remainder length:
// the encoded length is exact and decoding gives back the same bytes.
TEST(Base64, RoundTripsEveryByteAtEveryLength) {
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  for (std::size_t length : {0u, 1u, 2u, 3u, 4u, 5u, 255u, 256u, 257u, 768u}) {
    std::string bytes;
    // Stepping by 7, which shares no factor with 256, visits each byte value once in 256 steps. At
    // length 768, as 3 and 256 share no factor either, each value lands once on each of the three
    // offsets in a group.
    for (std::size_t i = 0; i < length; ++i) bytes += all[(i * 7 + length) % 256];
    SCOPED_TRACE(length);
    const std::string padded = base64::encode(bytes);
    // Rounds up to whole groups of three: length 4 gives 6 / 3 * 4 = 8 characters.
    EXPECT_EQ(padded.size(), (length + 2) / 3 * 4);
    EXPECT_EQ(*base64::decode(padded, base64::Alphabet::standard, base64::Padding::with), bytes);
    const std::string bare = base64::encode(bytes, base64::Alphabet::url, base64::Padding::without);
    // Rounds up to whole characters: length 4 gives 18 / 3 = 6, the padded 8 less two signs.
    EXPECT_EQ(bare.size(), (length * 4 + 2) / 3);
    EXPECT_EQ(bare.find('='), std::string::npos);
    EXPECT_EQ(*base64::decode(bare, base64::Alphabet::url, base64::Padding::without), bytes);
  }
}

TEST(Base64, DecodeRefusals) {
  using base64::Alphabet;
  using base64::Padding;
  // Optional padding still means all or none, so "Zg=" fails. A lone "Z" holds six bits, less than
  // a byte. "Zh==" fails because h is 33, whose low four bits belong to no byte and must be zero;
  // "Zg==" with g as 32 is the one accepted spelling of "f".
  const std::tuple<std::string, Alphabet, Padding> bad[] = {
      {"Zg", Alphabet::standard, Padding::with},
      {"Zg==", Alphabet::standard, Padding::without},
      {"Zg=", Alphabet::standard, Padding::optional},
      {"Z===", Alphabet::standard, Padding::optional},
      {"Z", Alphabet::standard, Padding::optional},
      {"-_8=", Alphabet::standard, Padding::optional},
      {"+/8=", Alphabet::url, Padding::optional},
      {"Zm 9v", Alphabet::standard, Padding::optional},
      {"Zh==", Alphabet::standard, Padding::optional},
      {"Zg==Zg==", Alphabet::standard, Padding::optional},
  };
  for (const auto& [text, alphabet, padding] : bad)
    EXPECT_FALSE(base64::decode(text, alphabet, padding)) << text;
}

TEST(Uuid, NameBasedWithOwnPrefix) {
  using namespace std::string_literals;
  // The s suffix keeps the trailing NUL as part of the prefix; a plain C string would end before
  // it and the expected identifier would differ.
  const std::string prefix = "kiv-managed-idempotency-v1\0"s;
  EXPECT_EQ(uuid::from_sha1(prefix + "abc"), "c60ed8a1-8762-593d-8185-2419d4898a3e");
  std::string empty = uuid::from_sha1(prefix);
  EXPECT_EQ(empty.size(), 36u);
  // Index 14 opens the third group (8 + 1 + 4 + 1) and holds the version digit.
  EXPECT_EQ(empty[14], '5');
  EXPECT_NE(uuid::from_sha1(prefix + "ABC"), uuid::from_sha1(prefix + "abc"));
  EXPECT_EQ(uuid::from_sha1(prefix + std::string(100, 'k')).size(), 36u);
}

TEST(Uuid, StandardV5AndV4Shape) {
  // The DNS namespace of the UUID standard as raw bytes in text order.
  const uuid::Bytes dns = {0x6b, 0xa7, 0xb8, 0x10, 0x9d, 0xad, 0x11, 0xd1,
                           0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};
  EXPECT_EQ(uuid::v5(dns, "www.example.com"), "2ed6657d-e927-568b-95e1-2665a8aea6a2");
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    std::string id = uuid::v4();
    ASSERT_EQ(id.size(), 36u);
    EXPECT_EQ(id[8], '-');
    EXPECT_EQ(id[13], '-');
    EXPECT_EQ(id[14], '4');
    EXPECT_EQ(id[18], '-');
    // The first digit of the fourth group carries the variant: top bits 10 leave just 8, 9, a or
    // b.
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
    EXPECT_EQ(id[23], '-');
    EXPECT_EQ(id.find_first_of("ABCDEF"), std::string::npos);
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 50u);
}

// Where getrandom(2) is missing (a seccomp filter answers ENOSYS in a
// child), v4() reads /dev/urandom: still version 4, and not repeated.
TEST(Uuid, V4WithoutGetrandom) {
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Loads the system call number; on getrandom it falls through to the ENOSYS answer, otherwise
    // it skips one instruction to the allowing return.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_getrandom, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    // An unprivileged process may install a filter only after giving up new privileges, so this
    // order matters. The exit codes 2, 3 and 4 tell the parent which step failed.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
      ::_exit(2);
    }
    std::uint8_t probe = 0;
    // Proves that the filter is in force; without this the test could pass through the ordinary
    // getrandom path.
    if (::getrandom(&probe, 1, 0) >= 0 || errno != ENOSYS) ::_exit(3);
    const std::string ids = uuid::v4() + uuid::v4();
    ::_exit(::write(out[1], ids.data(), ids.size()) == ssize_t(ids.size()) ? 0 : 4);
  }
  ::close(out[1]);
  // Two identifiers of 36 characters. The parent has closed its own write end, so if the child
  // dies early the read returns 0 and the loop ends instead of blocking.
  std::string ids(72, '\0');
  std::size_t got = 0;
  for (ssize_t n; got < ids.size() && (n = ::read(out[0], ids.data() + got, ids.size() - got)) > 0;)
    got += std::size_t(n);
  ::close(out[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // The child's exit status is checked before the byte count, so a failed setup is reported as
  // such and not as a short read.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ASSERT_EQ(got, ids.size());
  const std::string first = ids.substr(0, 36), second = ids.substr(36);
  for (const auto& id : {first, second}) {
    ASSERT_TRUE(uuid::parse(id)) << id;
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
  }
  EXPECT_NE(first, second);
}

TEST(Uuid, TextFormsReadToTheLowerCaseHyphenatedForm) {
  const std::string canonical = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
  const struct {
    const char* text;
    bool ok;
  } cases[] = {
      {"6ba7b810-9dad-11d1-80b4-00c04fd430c8", true},
      {"6BA7B810-9DAD-11D1-80B4-00C04FD430C8", true},
      {"6ba7b8109dad11d180b400c04fd430c8", true},
      {"{6ba7b810-9dad-11d1-80b4-00c04fd430c8}", true},
      {"urn:uuid:6ba7b810-9dad-11d1-80b4-00C04FD430C8", true},
      {"", false},
      {"6ba7b810-9dad-11d1-80b4-00c04fd430c", false},    // one digit short
      {"6ba7b810-9dad-11d1-80b4-00c04fd430c8a", false},  // one too many
      {"6ba7b8109-dad-11d1-80b4-00c04fd430c8", false},   // hyphen out of place
      {"6ba7b810-9dad-11d1-80b4-00c04fd430cg", false},
      {"{6ba7b8109dad11d180b400c04fd430c8}", false},
      {"{6ba7b810-9dad-11d1-80b4-00c04fd430c8", false},
      {"URN:UUID:6ba7b810-9dad-11d1-80b4-00c04fd430c8", false},
      {" 6ba7b810-9dad-11d1-80b4-00c04fd430c8", false},
      {"6ba7b810-9dad-11d1-80b4+00c04fd430c8", false},
  };
  // Accepted spellings must all format to the same text, so letter case, braces, the urn prefix
  // and missing hyphens leave no trace in the parsed value.
  for (const auto& c : cases) {
    auto read = uuid::parse(c.text);
    EXPECT_EQ(read.has_value(), c.ok) << c.text;
    if (read) {
      EXPECT_EQ(uuid::format(*read), canonical) << c.text;
    }
  }
}

}  // namespace
}  // namespace kiv
