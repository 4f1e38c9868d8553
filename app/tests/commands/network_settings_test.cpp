/*
 * Checks how the proxy setting is read, written, stored and put into effect. The first test works
 * on text alone, with the stored forms accepted or refused and the JSON written back. The second
 * takes values through a real store into the process-wide mail proxy, and the third makes the
 * store lock unusable and expects both commands to fail with the same fixed error.
 */
#include "app/commands/network_settings.h"

#include <gtest/gtest.h>

#include "mail-core/network_proxy.h"
#include "mail-core/store/schema.h"
#include "mail-core/store/settings.h"
#include "tests/support/servers/temp_dir.h"

namespace kiv::app {
namespace {

// Both the object form and the one-element array form are accepted, unknown members are ignored,
// and trailing whitespace is allowed. A missing, null, repeated or non-string proxyUrl is refused,
// and so is text after the JSON.
TEST(NetworkSettings, StoredFormsThatReadAndThatDoNot) {
  struct Case {
    std::string_view stored;
    std::optional<std::string_view> url;  // nullopt: refused
  };
  const Case cases[] = {
      {R"({"proxyUrl":"http://p.test:3128"})", "http://p.test:3128"},
      {R"(["http://p.test:3128"])", "http://p.test:3128"},
      {R"({"proxyUrl":"http://p.test:1","other":[1,2]})", "http://p.test:1"},
      {"{\"proxyUrl\":\"\"} \n\t", ""},
      {R"({"proxyUrl":""}x)", std::nullopt},
      {R"({})", std::nullopt},
      {R"({"proxyUrl":null})", std::nullopt},
      {R"({"proxyUrl":"a","proxyUrl":"b"})", std::nullopt},
      {R"({"proxyUrl":3128})", std::nullopt},
      {R"("http://p.test")", std::nullopt},
      {R"([])", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    auto read = read_proxy_settings(c.stored);
    if (!c.url) {
      EXPECT_FALSE(read);
      continue;
    }
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(read->proxyUrl, *c.url);
  }
  std::string out;
  serialize_proxy_settings(out, "http://p.test/\"\x01");
  EXPECT_EQ(out, R"({"proxyUrl":"http://p.test/\"\u0001"})");
}

TEST(NetworkSettings, LoadingAndStartUpApplication) {
  auto dir = kiv::testing::TempDir::create("kiv-netset");
  ASSERT_TRUE(dir);
  auto store = store::open_and_migrate_store(dir->path().string());
  ASSERT_TRUE(store);
  // A store without the setting is not an error: it loads as an empty URL.
  auto none = load_proxy_settings(*store);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->proxyUrl, "");

  // The value {} is valid JSON without proxyUrl, so loading must fail instead of falling back to
  // the empty URL.
  ASSERT_TRUE(store::store_put_setting(*store, store::kNetworkProxyKey, R"({})"));
  auto bad = load_proxy_settings(*store);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), AppError("INTERNAL", "Could not read or save network settings"));

  // A stored value that no longer parses installs no proxy, so proxied
  // accounts fail instead of connecting directly.
  mail::set_network_proxy(**mail::parse_proxy_url("http://old.test:1"));
  ASSERT_TRUE(store::store_put_setting(*store, store::kNetworkProxyKey,
                                       R"({"proxyUrl":"https://p.test:3128"})"));
  apply_stored_network_proxy(*store);
  EXPECT_EQ(mail::current_network_proxy(true).error(),
            mail::MailError::mail_proxy_not_configured());

  ASSERT_TRUE(store::store_put_setting(*store, store::kNetworkProxyKey,
                                       R"({"proxyUrl":"http://p.test:3128"})"));
  apply_stored_network_proxy(*store);
  auto snapshot = mail::current_network_proxy(true);
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->proxy->host, "p.test");
  EXPECT_EQ(snapshot->proxy->port, 3128);
  // The proxy outlives this test's store, so it is cleared here or later tests in the same process
  // would inherit p.test.
  mail::set_network_proxy(std::nullopt);
}

TEST(NetworkSettings, PoisonedStoreLockAnswersTheFixedText) {
  auto dir = kiv::testing::TempDir::create("kiv-netset");
  ASSERT_TRUE(dir);
  auto store = store::open_and_migrate_store(dir->path().string());
  ASSERT_TRUE(store);
  AppState state(std::move(*store));
  state.store.poison();
  for (const Envelope& answer :
       {commands::network_settings_get(state),
        commands::network_settings_save(state, ProxySettings{"http://p.test:1"})}) {
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), AppError("INTERNAL", "Could not read or save network settings"));
  }
}

}  // namespace
}  // namespace kiv::app
