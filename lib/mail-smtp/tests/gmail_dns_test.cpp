/*
 * Tests how a DNS-over-HTTPS reply in JSON becomes a list of IPv4 addresses for Gmail's SMTP host,
 * one layer at a time. select_gmail_answer_address judges a single record, resolve_gmail_smtp
 * judges a whole reply body, and lookup_gmail_smtp fetches such a body over HTTPS first. The
 * helpers reply() and a() build bodies for the last two layers, and the integration tests serve
 * them from an HttpsFake.
 */
#include "mail-smtp/gmail_dns.h"

#include <gtest/gtest.h>

#include <atomic>

#include "mail-smtp/tests/https_fake.h"

namespace kiv::smtp {
namespace {

// Decoding and fetching share this one error, so a caller can't tell a bad body from a failed
// request.
const MailError kFailed = MailError::network("Gmail SMTP address resolution failed");

// The answers text goes into the array as it is, so callers join several records with commas
// themselves. Doubled braces are fmt's escape for literal ones.
std::string reply(std::string answers, int status = 0, bool tc = false) {
  return fmt::format(R"({{"Status":{},"TC":{},"Answer":[{}]}})", status, tc ? "true" : "false",
                     answers);
}
// Neither name nor data is escaped for JSON, so they must not contain quotes or backslashes. Type
// 1 is an A record.
std::string a(std::string name, std::string data, int type = 1) {
  return fmt::format(R"({{"name":"{}","type":{},"TTL":300,"data":"{}"}})", name, type, data);
}

TEST(GmailDns, AnswerSelection) {
  struct Case {
    DnsAnswer answer;
    // An empty value means the record is passed over. That alone does not fail a reply which also
    // holds a usable record.
    std::optional<std::uint32_t> expected;
  };
  const Case cases[] = {
      {{"smtp.gmail.com.", 1, "142.250.102.108"}, 0x8EFA666C},
      {{"SMTP.GMAIL.COM..", 1, "142.250.102.108"}, 0x8EFA666C},
      {{"smtp.gmail.com", 5, "gmail-smtp-msa.l.google.com."}, std::nullopt},
      {{"gmail-smtp-msa.l.google.com.", 1, "142.250.102.108"}, std::nullopt},
      {{"smtp.gmail.com", 1, "100.64.0.1"}, 0x64400001},
      {{"smtp.gmail.com", 1, "198.18.0.1"}, 0xC6120001},
      {{"smtp.gmail.com", 1, "10.0.0.1"}, std::nullopt},
      {{"smtp.gmail.com", 1, "127.0.0.1"}, std::nullopt},
      {{"smtp.gmail.com", 1, "0.1.2.3"}, std::nullopt},
      {{"smtp.gmail.com", 1, "172.16.5.4"}, std::nullopt},
      {{"smtp.gmail.com", 1, "172.32.5.4"}, 0xAC200504},
      {{"smtp.gmail.com", 1, "192.168.1.1"}, std::nullopt},
      {{"smtp.gmail.com", 1, "169.254.1.1"}, std::nullopt},
      {{"smtp.gmail.com", 1, "192.0.2.1"}, std::nullopt},
      {{"smtp.gmail.com", 1, "198.51.100.1"}, std::nullopt},
      {{"smtp.gmail.com", 1, "203.0.113.1"}, std::nullopt},
      {{"smtp.gmail.com", 1, "224.0.0.1"}, std::nullopt},
      {{"smtp.gmail.com", 1, "255.255.255.255"}, std::nullopt},
      {{"smtp.gmail.com", 1, "142.250.102.01"}, std::nullopt},
      {{"smtp.gmail.com", 1, "142.250.102"}, std::nullopt},
      {{"smtp.gmail.com", 1, "142.250.102.256"}, std::nullopt},
      {{"smtp.gmail.com", 1, " 142.250.102.1"}, std::nullopt},
      {{"smtp.gmail.com", 1, "142.250.102.1.5"}, std::nullopt},
      {{"smtp.gmail.com", 1, "::1"}, std::nullopt},
      {{"smtp.gmail.co", 1, "142.250.102.1"}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer.name + " " + c.answer.data);
    EXPECT_EQ(select_gmail_answer_address(c.answer), c.expected);
  }
}

TEST(GmailDns, ReplyDecoding) {
  auto ok = resolve_gmail_smtp(reply(a("smtp.gmail.com.", "142.250.102.109") + "," +
                                         a("smtp.gmail.com.", "108.177.15.108") + "," +
                                         a("smtp.gmail.com.", "142.250.102.109"),
                                     0));
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (std::vector<std::uint32_t>{0x6CB10F6C, 0x8EFA666D}));
  EXPECT_EQ(format_ipv4(ok->front()), "108.177.15.108");

  // Unknown members are ignored at both levels, and white space may follow the object. Other
  // trailing text is refused, as the " x" case below shows.
  auto extra = resolve_gmail_smtp(
      R"({"Status":0,"TC":false,"RD":true,"Question":[{"name":"smtp.gmail.com.","type":1}],)"
      R"("Answer":[{"name":"smtp.gmail.com.","type":1,"TTL":9,"data":"142.250.102.108","x":{}}],)"
      R"("Comment":"fine"}  )"
      "\n");
  ASSERT_TRUE(extra);

  // This record is usable by itself, so a body that contains it is refused because of whatever
  // else was altered.
  const std::string good = a("smtp.gmail.com", "142.250.102.108");
  // One unusable body per rule: the status must be zero and the reply not truncated, Status may
  // appear only once, and Answer must be an array with at least one usable address. The value
  // 70000 lies beyond 65535, the largest 16-bit number. The last body is well formed, but none of
  // its three addresses may be used.
  const std::string refused[] = {
      reply(good, 3),
      reply(good, 0, true),
      R"({"Status":0,"TC":false})",
      reply(""),
      R"({"Status":0,"TC":false,"Answer":null})",
      R"({"Status":0,"TC":false,"Answer":{}})",
      R"({"Status":0,"Status":0,"TC":false,"Answer":[)" + good + "]}",
      R"({"Status":70000,"TC":false,"Answer":[)" + good + "]}",
      R"({"Status":0,"TC":"no","Answer":[)" + good + "]}",
      R"({"TC":false,"Answer":[)" + good + "]}",
      R"({"Status":0,"TC":false,"Answer":[{"name":"smtp.gmail.com","data":"142.250.102.108"}]})",
      R"({"Status":0,"TC":false,"Answer":[{"name":"smtp.gmail.com","type":70000,"data":"1.2.3.4"}]})",
      reply(good) + " x",
      "[0,false]",
      reply(a("smtp.gmail.com", "10.0.0.1") + "," + a("smtp.gmail.com", "127.0.0.1") + "," +
            a("smtp.gmail.com", "0.1.2.3")),
  };
  for (const std::string& body : refused) {
    SCOPED_TRACE(body);
    auto r = resolve_gmail_smtp(body);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), kFailed);
  }
}

class GmailDohIntegration : public ::testing::Test {
 protected:
  // Call this after fake.start(): the origin contains the port, which is still 0 until the server
  // is bound.
  GmailDirectOptions options(const testing::HttpsFake& fake) {
    GmailDirectOptions o;
    o.resolver_origin = fake.origin();
    o.ca_file = fake.ca_file();
    o.lookup_limit = std::chrono::milliseconds(2000);
    return o;
  }
};

TEST_F(GmailDohIntegration, QueryAndBodyLimit) {
  testing::HttpsFake fake;
  std::string query;
  // The handler runs on the server's thread while the test changes the size between two lookups,
  // hence the atomic.
  std::atomic<std::size_t> size{0};
  fake.server().Get("/resolve", [&](const httplib::Request& req, httplib::Response& res) {
    query = req.target;
    std::string body = reply(a("smtp.gmail.com.", "142.250.102.108"));
    body.resize(size.load(), ' ');  // white space after the object is allowed
    res.set_content(body, "application/dns-json");
  });
  fake.start();
  // The limit is inclusive: a body of exactly kDohMaxBody bytes passes. One more space leaves the
  // JSON just as valid, so the second lookup can fail only on length.
  size = kDohMaxBody;
  auto ok = lookup_gmail_smtp(options(fake));
  ASSERT_TRUE(ok) << ok.error().detail;
  EXPECT_EQ(query, "/resolve?name=smtp.gmail.com&type=A&edns_client_subnet=0.0.0.0%2F0");
  size = kDohMaxBody + 1;
  EXPECT_EQ(lookup_gmail_smtp(options(fake)).error(), kFailed);
}

TEST_F(GmailDohIntegration, RedirectsAndErrorsAreLookupFailures) {
  testing::HttpsFake fake;
  fake.server().Get("/resolve", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "/elsewhere");
  });
  std::atomic<int> followed{0};
  fake.server().Get("/elsewhere", [&](const httplib::Request&, httplib::Response& res) {
    ++followed;
    // A usable answer waits behind the redirect, so a client that followed it would succeed and
    // the test would notice.
    res.set_content(reply(a("smtp.gmail.com.", "142.250.102.108")), "application/json");
  });
  fake.start();
  EXPECT_EQ(lookup_gmail_smtp(options(fake)).error(), kFailed);
  EXPECT_EQ(followed, 0);
  // Only HTTPS: the same server asked over plain HTTP is never reached.
  GmailDirectOptions plain = options(fake);
  // Host and port are those of the running server; only the scheme differs.
  plain.resolver_origin = "http://127.0.0.1:" + std::to_string(fake.port());
  EXPECT_EQ(lookup_gmail_smtp(plain).error(), kFailed);
  // A CA that did not sign the server's certificate.
  GmailDirectOptions untrusted = options(fake);
  untrusted.ca_file = "/etc/ssl/certs/ca-certificates.crt";
  EXPECT_EQ(lookup_gmail_smtp(untrusted).error(), kFailed);
}

}  // namespace
}  // namespace kiv::smtp
