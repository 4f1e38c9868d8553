/*
 * Checks the path of a mail-center exchange, from the HTTP client's settings through sending a
 * prepared request to turning status, body and read fault into either the `data` member or an
 * error with a code. The separate steps run on hand-built answers in tables; the integration
 * fixture then joins them against a loopback server. The size limit of 36,000,000 bytes is checked
 * both on a finished body and while a body is being read. The other tests cover which origin texts
 * are accepted and how stored connection rows are read back, including a store whose lock is
 * poisoned.
 */
#include "app/center/transport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/center/center_request.h"
#include "app/center/connection.h"
#include "app/center/origin.h"
#include "app/tests/center/center_harness.h"

namespace kiv::center {
namespace {

using testing::CenterStateTest;
using testing::LoopbackHttp;

TEST(CenterTransport, StatusMapAndBodyLimit) {
  struct StatusCase {
    long status;
    std::string code;  // empty: the body comes back
  };
  // The edges are in the table: 199 and 300 fail while 200 and 299 pass. Of the failures listed,
  // 401, 403, 404 and 409 have a code of their own and the rest share MAIL_UNAVAILABLE.
  const std::vector<StatusCase> cases = {
      {200, ""},
      {204, ""},
      {299, ""},
      {100, "MAIL_UNAVAILABLE"},
      {199, "MAIL_UNAVAILABLE"},
      {300, "MAIL_UNAVAILABLE"},
      {302, "MAIL_UNAVAILABLE"},
      {400, "MAIL_UNAVAILABLE"},
      {401, "MAIL_AUTH_REQUIRED"},
      {402, "MAIL_UNAVAILABLE"},
      {403, "MAIL_ACCESS_DENIED"},
      {404, "MAIL_NOT_FOUND"},
      {405, "MAIL_UNAVAILABLE"},
      {408, "MAIL_UNAVAILABLE"},
      {409, "MAIL_CONFLICT"},
      {410, "MAIL_UNAVAILABLE"},
      {429, "MAIL_UNAVAILABLE"},
      {500, "MAIL_UNAVAILABLE"},
      {503, "MAIL_UNAVAILABLE"},
      {599, "MAIL_UNAVAILABLE"},
  };
  for (const auto& c : cases) {
    // An error status decides whatever the body says or how it ended.
    for (auto fault : {std::optional<platform::HttpError::Kind>{},
                       std::optional(platform::HttpError::Kind::body_too_large)}) {
      auto got = read_center_response(CenterAnswer{c.status, R"({"data":1})", fault});
      // A success status with the fault meets neither branch; the 200 with body_too_large after
      // the loop covers that pair.
      if (c.code.empty() && !fault) {
        ASSERT_TRUE(got) << c.status;
        EXPECT_EQ(*got, R"({"data":1})");
      } else if (!c.code.empty()) {
        ASSERT_FALSE(got) << c.status;
        EXPECT_EQ(got.error().code, c.code) << c.status;
      }
    }
  }
  // An empty body is no error at this step; decode_center_data refuses it later.
  EXPECT_EQ(read_center_response(CenterAnswer{200, "", {}}).value(), "");
  EXPECT_EQ(
      read_center_response(CenterAnswer{200, std::string(kCenterMaxBody, 'x'), {}}).value().size(),
      36'000'000u);
  // No fault is set here: the length alone, one byte over the limit, gives the error. In the next
  // check the body is short and the fault decides.
  EXPECT_EQ(read_center_response(CenterAnswer{200, std::string(kCenterMaxBody + 1, 'x'), {}})
                .error()
                .code,
            "MESSAGE_TOO_LARGE");
  EXPECT_EQ(read_center_response(CenterAnswer{200, "{", platform::HttpError::Kind::body_too_large})
                .error()
                .code,
            "MESSAGE_TOO_LARGE");
  EXPECT_EQ(
      read_center_response(CenterAnswer{200, "{", platform::HttpError::Kind::body_interrupted})
          .error()
          .code,
      "MAIL_NETWORK");
}

TEST(CenterTransport, CodesCarryTheirOneMessage) {
  // The codes protocol, unavailable, too_large, storage and invalid_argument share one general
  // message, so a caller can tell them apart by the code alone.
  const std::vector<std::pair<CenterCode, app::AppError>> cases = {
      {CenterCode::network, {"MAIL_NETWORK", "无法连接邮件中心；已保存的内容仍可离线查看。"}},
      {CenterCode::protocol, {"MAIL_PROTOCOL", "邮件中心操作失败，请重试。"}},
      {CenterCode::auth_required, {"MAIL_AUTH_REQUIRED", "邮件中心登录已失效，请重新连接。"}},
      {CenterCode::access_denied,
       {"MAIL_ACCESS_DENIED", "邮箱权限已变更，请重新连接并选择有权限的邮箱。"}},
      {CenterCode::not_found, {"MAIL_NOT_FOUND", "邮件或附件不存在，请刷新列表。"}},
      {CenterCode::conflict,
       {"MAIL_CONFLICT", "草稿已在其他窗口修改，已保留本地内容，请核对后再保存。"}},
      {CenterCode::unavailable, {"MAIL_UNAVAILABLE", "邮件中心操作失败，请重试。"}},
      {CenterCode::too_large, {"MESSAGE_TOO_LARGE", "邮件中心操作失败，请重试。"}},
      {CenterCode::storage, {"STORAGE", "邮件中心操作失败，请重试。"}},
      {CenterCode::invalid_argument, {"INVALID_ARGUMENT", "邮件中心操作失败，请重试。"}},
  };
  for (const auto& [code, error] : cases) {
    EXPECT_EQ(center_error(code), error);
    EXPECT_TRUE(has_code(error, code));
  }
}

TEST(CenterTransport, DataMemberOfTheAnswer) {
  // The object around the arrays counts as a level: 127 arrays plus the object make 128 and are
  // read, 128 arrays plus the object make 129 and are refused.
  const std::string deep128 = std::string(127, '[') + std::string(127, ']');
  const std::string deep129 = std::string(128, '[') + std::string(128, ']');
  struct DataCase {
    std::string body;
    // A null `data` is a success and must not be mixed up with a missing one, hence an optional
    // around a JSON value.
    std::optional<json::Value> data;  // none: MAIL_PROTOCOL
  };
  const std::vector<DataCase> cases = {
      {R"({"data":null})", json::Value(nullptr)},
      {" \n{\"data\":{\"a\":[1]},\"other\":true}\t", json::Value::parse(R"({"a":[1]})")},
      {R"({"items":[]})", std::nullopt},
      {"", std::nullopt},
      {"not json", std::nullopt},
      {R"({"data":1} x)", std::nullopt},
      {R"([{"data":1}])", std::nullopt},
      {R"({"wrap":{"data":1}})", std::nullopt},
      {R"("data")", std::nullopt},
      {"{\"data\":" + deep128 + "}", json::Value::parse(deep128)},
      {"{\"data\":" + deep129 + "}", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = decode_center_data(c.body);
    if (c.data) {
      ASSERT_TRUE(got) << c.body;
      EXPECT_EQ(*got, *c.data) << c.body;
    } else {
      ASSERT_FALSE(got) << c.body;
      EXPECT_EQ(got.error().code, "MAIL_PROTOCOL") << c.body;
    }
  }
}

TEST(CenterTransport, ClientSettings) {
  auto client = build_center_http_client();
  ASSERT_TRUE(client);
  EXPECT_EQ(client->options.connect_timeout, std::chrono::seconds(5));
  EXPECT_EQ(client->options.total_timeout, std::chrono::seconds(30));
  EXPECT_EQ(client->options.max_body, 36'000'000u);
  EXPECT_TRUE(client->options.environment_proxy);
  // Fits read_center_response, which judges an error status whatever the body holds.
  EXPECT_FALSE(client->options.read_error_body);
  EXPECT_FALSE(client->options.proxy);
  EXPECT_TRUE(client->options.https_only);
}

TEST(CenterOrigin, LoopbackOriginsOnlyInTestBuilds) {
  if (!loopback_origins_allowed()) {
    // A release build: no loopback origin, whatever the text.
    EXPECT_FALSE(loopback_test_origin("http://127.0.0.1:8080"));
    GTEST_SKIP() << "the loopback cases need a test build";
  }
  EXPECT_EQ(loopback_test_origin("http://127.0.0.1:8080").value_or(""), "http://127.0.0.1:8080");
  // One closing slash is accepted and dropped, so both texts give the same origin.
  EXPECT_EQ(loopback_test_origin("http://127.0.0.1:8080/").value_or(""), "http://127.0.0.1:8080");
  EXPECT_EQ(loopback_test_origin("http://[::1]:9").value_or(""), "http://[::1]:9");
  for (std::string_view refused :
       {"http://127.0.0.1", "http://127.0.0.1:", "http://127.0.0.1:0", "http://127.0.0.1:65536",
        "http://127.0.0.1:08", "http://127.0.0.1:80/x", "http://localhost:80",
        "https://127.0.0.1:443", "http://127.0.0.2:80", "http://127.0.0.1:8a",
        "http://127.0.0.1:80//", "https://mail.kiv.example"}) {
    EXPECT_FALSE(loopback_test_origin(refused)) << refused;
  }
  {
    testing::ScopedCenterOrigin origin("http://127.0.0.1:4567");
    EXPECT_EQ(center_origin(), "http://127.0.0.1:4567");
  }
  {
    testing::ScopedCenterOrigin origin("http://example.com");
    // An override that is no loopback origin is ignored, and the built-in one is used.
    EXPECT_EQ(center_origin(), KIV_TEST_MAIL_CENTER_ORIGIN);
  }
}

class CenterTransportIntegration : public CenterStateTest {
 protected:
  std::expected<json::Value, app::AppError> send(const std::string& method, const std::string& url,
                                                 std::optional<json::Value> body = {}) {
    auto client = build_center_http_client();
    EXPECT_TRUE(client);
    auto prepared = prepare_center_request(*client, method, url);
    // The client's settings demand https and the test URLs are http. The flag has to change on the
    // prepared request before that is moved into the send.
    prepared.options.https_only = false;
    if (body) set_json_body(prepared, *body);
    return run(send_center_json(blocking(), std::move(prepared)));
  }
};

TEST_F(CenterTransportIntegration, ExchangesWithALoopbackServer) {
  LoopbackHttp server([](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/ok") {
      // The request body is pasted into the answer as JSON, so {"is_read":true} comes back as the
      // `echo` member; an empty body becomes null to keep the answer valid.
      res.set_content(R"({"data":{"echo":)" + (req.body.empty() ? "null" : req.body) + "}}",
                      "application/json");
    } else if (req.path == "/empty") {
      res.status = 204;
    } else if (req.path == "/moved") {
      res.status = 302;
      res.set_header("Location", "/ok");
    } else if (req.path == "/gone") {
      res.status = 401;
      res.set_content(R"({"data":1})", "application/json");
    } else if (req.path == "/cut") {
      // 100 bytes are announced and 8 are written, so the client sees the body break off and must
      // report MAIL_NETWORK, not a parsing failure.
      res.set_content_provider(100, "application/json",
                               [](std::size_t, std::size_t, httplib::DataSink& sink) {
                                 sink.write(R"({"data":)", 8);
                                 return false;  // closes the connection with the body half sent
                               });
    }
  });
  auto ok = send("PATCH", server.origin() + "/ok", json::Value::parse(R"({"is_read":true})"));
  ASSERT_TRUE(ok) << ok.error().code;
  EXPECT_EQ(*ok, json::Value::parse(R"({"echo":{"is_read":true}})"));
  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "PATCH");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");

  // 204 passes the status check, but its empty body has no `data`.
  EXPECT_EQ(send("GET", server.origin() + "/empty").error().code, "MAIL_PROTOCOL");
  EXPECT_EQ(send("GET", server.origin() + "/gone").error().code, "MAIL_AUTH_REQUIRED");
  EXPECT_EQ(send("GET", server.origin() + "/cut").error().code, "MAIL_NETWORK");
  // Counting from here leaves out the requests made above; the POST must add exactly one.
  const std::size_t before = server.seen().size();
  EXPECT_EQ(send("POST", server.origin() + "/moved").error().code, "MAIL_UNAVAILABLE");
  // The redirect is not followed: its target never sees a request.
  EXPECT_EQ(server.seen().size(), before + 1);
  EXPECT_EQ(send("GET", "http://127.0.0.1:1/nothing").error().code, "MAIL_NETWORK");
  // A text that is no URL gives the same code as a failed connection, not INVALID_ARGUMENT.
  EXPECT_EQ(send("GET", "not a url").error().code, "MAIL_NETWORK");
}

TEST_F(CenterTransportIntegration, BodyLimitWhileReading) {
  LoopbackHttp server([](const httplib::Request& req, httplib::Response& res) {
    const std::size_t size = req.path == "/at-limit" ? kCenterMaxBody : kCenterMaxBody + 1;
    res.set_content(std::string(size, ' '), "application/octet-stream");
  });
  for (const std::string path : {"/at-limit", "/over-limit"}) {
    auto client = build_center_http_client();
    auto prepared = prepare_center_request(*client, "GET", server.origin() + path);
    prepared.options.https_only = false;
    // Uses the lower-level send, as the body is spaces and not JSON. It succeeds for both sizes;
    // the overrun becomes an error in read_center_response.
    auto answer = run(send_prepared_center_request(blocking(), std::move(prepared)));
    ASSERT_TRUE(answer) << path;
    auto body = read_center_response(std::move(*answer));
    if (path == "/at-limit") {
      ASSERT_TRUE(body);
      EXPECT_EQ(body->size(), 36'000'000u);
    } else {
      ASSERT_FALSE(body);
      EXPECT_EQ(body.error().code, "MESSAGE_TOO_LARGE");
    }
  }
}

TEST_F(CenterStateTest, LoadsStoredConnections) {
  // A row that does not exist is a success holding no connection; errors are kept for rows that
  // cannot be read.
  EXPECT_EQ(load_center_connection(state(), "c1").value(), std::nullopt);
  put_setting("mail-center:connection:c1",
              R"({"id":"c1","origin":"https://mail.kiv.example","subject":"u-1","extra":[1]})");
  EXPECT_EQ(load_center_connection(state(), "c1").value(),
            (Connection{"c1", "https://mail.kiv.example", "u-1"}));
  EXPECT_EQ(json::write_ordered(connection_to_json({"c1", "o", "s"})),
            R"({"id":"c1","origin":"o","subject":"s"})");
  // Missing or mistyped members, broken JSON and arrays give the storage error. Even the three
  // right values in order, as in the last text, are not accepted as a connection.
  for (std::string_view unreadable :
       {R"({"id":"c2","origin":"o"})", R"({"id":"c2","origin":"o","subject":5})", "[", "[]",
        R"(["c2","o","s"])"}) {
    put_setting("mail-center:connection:c2", unreadable);
    auto got = load_center_connection(state(), "c2");
    ASSERT_FALSE(got) << unreadable;
    EXPECT_EQ(got.error(), center_error(CenterCode::storage));
  }
  // The row of "c1" is still good, so the failure that follows comes from the lock and not from
  // the data.
  state().store.poison();
  EXPECT_EQ(load_center_connection(state(), "c1").error(), center_error(CenterCode::storage));
}

}  // namespace
}  // namespace kiv::center
