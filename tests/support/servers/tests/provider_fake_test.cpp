// The provider fake: answers chosen by prompt, every request recorded,
// failures, a stalled answer held until release, a recorded tool-call
// stream replayed.
#include "tests/support/servers/provider_fake.h"

#include <gtest/gtest.h>

#include <future>

namespace kiv::testing {
namespace {

TEST(ProviderFakeIntegration, ScriptedByPromptRecordedFailingStalling) {
  // The path is built from the source directory, so the test finds its transcript whatever
  // directory it runs in.
  const std::filesystem::path transcripts =
      std::filesystem::path(KIV_SOURCE_DIR) / "lib/kiv-core-model/tests/transcripts";
  ScriptedAnswer pong;
  pong.body = R"({"text":"pong"})";
  ScriptedAnswer held = pong;
  held.stall = true;
  // Requests are matched by text contained in the body: "please use a tool" picks the "use a tool"
  // entry, while "x" matches no entry and gets the 401 fallback.
  ProviderFake fake(ProviderFake::by_prompt(
      {{"connectivity-probe", pong},
       {"use a tool", transcript_answer(transcripts, "openai_chat/tool_calls.sse")},
       {"hold on", held}},
      failing_answer(401, R"({"error":{"message":"bad key sk-123"}})")));
  httplib::Client client(fake.origin());
  client.set_read_timeout(std::chrono::seconds(30));

  auto probe = client.Post("/v1/chat/completions", {{"Authorization", "Bearer k"}},
                           R"({"p":"connectivity-probe"})", "application/json");
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->status, 200);
  EXPECT_EQ(probe->body, pong.body);
  auto tools = client.Post("/v1/chat/completions", "please use a tool", "text/plain");
  ASSERT_TRUE(tools);
  EXPECT_EQ(tools->get_header_value("Content-Type"), "text/event-stream");
  EXPECT_NE(tools->body.find("\"tool_calls\""), std::string::npos);
  auto refused = client.Post("/other", "x", "text/plain");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);

  // The held request blocks its caller until release(), so it needs a thread and a client of its
  // own; -1 marks a failed transport.
  auto pending = std::async(std::launch::async, [&] {
    httplib::Client late(fake.origin());
    late.set_read_timeout(std::chrono::seconds(30));
    auto r = late.Post("/v1/x", "hold on", "text/plain");
    return r ? r->status : -1;
  });
  // Waiting for the stall first proves that the request has reached the fake. Without it, the
  // zero-length poll below could time out merely because nothing had been sent yet.
  ASSERT_TRUE(fake.wait_stalled(std::chrono::seconds(30)));
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  fake.release();
  EXPECT_EQ(pending.get(), 200);

  // The requests ran one after another and the last has been answered, so the indices follow the
  // order above: probe, tool, refused, held.
  auto seen = fake.requests();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].path, "/v1/chat/completions");
  EXPECT_EQ(seen[0].values("authorization"), std::vector<std::string>{"Bearer k"});
  EXPECT_EQ(seen[2].path, "/other");
  EXPECT_EQ(seen[3].body, "hold on");
}

}  // namespace
}  // namespace kiv::testing
