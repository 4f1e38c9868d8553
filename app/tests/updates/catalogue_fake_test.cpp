/*
 * Runs the update catalogue check against a loopback TLS fake and compares its result with an
 * expected word. The fixture starts the fake and points the process-wide network settings at it;
 * each test then sets the fake's answer, calls outcome() and looks at what the fake recorded. The
 * settings must be in place before a check and are put back to their defaults after each test.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "app/tests/updates/update_fake_support.h"
#include "app/updates/catalogue.h"
#include "app/updates/update_network.h"

namespace kiv::updates {
namespace {

using testing::api_host;
using testing::download_host;

class CatalogueFakeTest : public ::testing::Test {
 protected:
  // Requests for the API host are led to the fake and its CA is trusted. The limit of 3000 ms
  // keeps the stalled case short.
  void SetUp() override {
    started_ = testing::start_update_fake();
    ASSERT_TRUE(started_.fake);
    UpdateNetworkSettings settings;
    settings.connect_to = {started_.fake->connect_to(api_host())};
    settings.ca_file = started_.ca->ca_file;
    settings.catalogue_limit = std::chrono::milliseconds(3000);
    set_update_network_settings(settings);
  }
  void TearDown() override { set_update_network_settings({}); }

  // Folds both ends of a check into one string, the stage's name on success and the error code
  // otherwise, so a table row needs a single expected value.
  std::string outcome() {
    auto got = check_update_catalogue("0.3.0");
    return got ? std::string(stage_name(got->stage)) : got.error();
  }

  testing::StartedFake started_;
};

TEST_F(CatalogueFakeTest, StatusesAndBodiesOverTls) {
  const std::string url = "https://" + download_host() + "/kiv-mail_0.4.0.deb";
  const std::string valid = testing::catalogue_json("0.4.0", url, "package");
  // Spaces after the JSON keep it valid, so the padded bodies differ from the good one in size
  // alone: 1,048,576 bytes pass and one more fails.
  std::string exact = valid;
  exact.append(1'048'576 - exact.size(), ' ');
  // The result has the shape {"more":1,"data":{...},"data":{"packages":[]}}. The second insertion
  // goes just before the last character, which must be the closing brace.
  std::string duplicate = valid;
  duplicate.replace(duplicate.find("\"data\""), 6, "\"more\":1,\"data\"");
  duplicate.insert(duplicate.size() - 1, ",\"data\":{\"packages\":[]}");
  struct Case {
    const char* name;
    int status;
    std::string body;
    const char* expect;
  };
  const Case cases[] = {
      {"offered", 200, valid, "available"},
      {"not found", 404, "{}", "unavailable"},
      {"server error", 500, valid, "check_failed"},
      {"redirect is final", 302, "", "invalid_metadata"},
      {"exactly 1 MiB", 200, exact, "available"},
      {"1 MiB and one byte", 200, exact + " ", "invalid_metadata"},
      {"duplicate key", 200, duplicate, "invalid_metadata"},
  };
  for (const auto& c : cases) {
    started_.fake->set_catalogue(c.status, c.body);
    const int before = started_.fake->catalogue_requests();
    EXPECT_EQ(outcome(), c.expect) << c.name;
    // Exactly one request per check: a server error is not retried.
    EXPECT_EQ(started_.fake->catalogue_requests(), before + 1) << c.name;
  }
  const auto requests = started_.fake->requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().user_agent, "KIV-Mail-Update/0.3.0");
  EXPECT_EQ(requests.back().host, api_host());
  EXPECT_EQ(requests.back().authorization, "");
}

// Status 0 makes the fake hold its answer back. The bound of 30 seconds is far above the 3-second
// limit, so a slow machine does not fail the test, but an endless wait does.
TEST_F(CatalogueFakeTest, AStalledCatalogueEndsAtTheLimit) {
  started_.fake->set_catalogue(0, "{}");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(outcome(), "check_failed");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  started_.fake->release();
}

TEST_F(CatalogueFakeTest, AnUntrustedCertificateFailsTheCheck) {
  // Starts from the current settings so that the connection still goes to the fake; only the trust
  // changes. An answered 404 would give "unavailable", so "check_failed" with no request counted
  // shows that the check ended before any HTTP.
  UpdateNetworkSettings settings = update_network_settings();
  settings.ca_file.reset();  // the system's store does not know the test CA
  set_update_network_settings(settings);
  started_.fake->set_catalogue(404, "{}");
  EXPECT_EQ(outcome(), "check_failed");
  EXPECT_EQ(started_.fake->catalogue_requests(), 0);
}

}  // namespace
}  // namespace kiv::updates
