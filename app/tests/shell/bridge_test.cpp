// The bridge's messages and the window's capabilities, without a web view.
#include "app/shell/bridge.h"

#include <gtest/gtest.h>

namespace kiv::shell {
namespace {

// Checks both directions of the bridge between page and application as plain text. Incoming
// messages are parsed and refused unless they carry the page's token, a known kind, a command and
// a usable call id; shell operations must then be on the window's list. Outgoing answers and
// events become scripts that call functions on the page, so names, ids and texts are checked for
// what they could do inside a script.
TEST(BridgeMessages, ReadsInvokeAndShellMessages) {
  auto m =
      read_bridge_message(R"({"token":"t1","call":"ab:1","kind":"invoke","name":"ping"})", "t1");
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->kind, BridgeMessage::Kind::Invoke);
  EXPECT_EQ(m->name, "ping");
  EXPECT_EQ(m->call, "ab:1");
  // A message without args yields an empty object, so later code need not tell absent from empty.
  EXPECT_EQ(m->args, json::Value::object());

  m = read_bridge_message(
      R"({"token":"t1","call":"ab:2","kind":"shell","op":"event|listen","args":{"event":"a"}})",
      "t1");
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->kind, BridgeMessage::Kind::Shell);
  EXPECT_EQ(m->args["event"], "a");

  // Arguments that are not an object go on to the dispatcher, which refuses them.
  m = read_bridge_message(R"({"token":"t1","call":"ab:3","kind":"invoke","name":"x","args":[1]})",
                          "t1");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->args, json::Value::array({1}));
}

TEST(BridgeMessages, Refusals) {
  const std::string foreign = "the bridge refuses a message that is not from the application page";
  struct Case {
    std::string text, token, error;
  };
  // The cases for a foreign token, an unknown kind and a missing command have no call id either,
  // yet report their own error, so the call id is checked last. An empty token is refused even
  // when the expected token is empty too. A shell message names its command in op, so one with
  // only name counts as naming none.
  const std::vector<Case> cases = {
      {R"({"kind":"invoke","name":"ping"})", "t1", foreign},
      {R"({"token":"t2","kind":"invoke","name":"ping"})", "t1", foreign},
      {R"({"token":"","kind":"invoke","name":"ping"})", "", foreign},
      {R"({"token":7,"kind":"invoke","name":"ping"})", "t1", foreign},
      {R"("ping")", "t1", "the bridge message is not an object"},
      {R"({"token":"t1","kind":"invoke","name":"ping"} x)", "t1",
       "the bridge message is not an object"},
      {R"({"token":"t1","kind":"other","name":"ping"})", "t1",
       "the bridge message has no known kind"},
      {R"({"token":"t1","kind":"invoke"})", "t1", "the bridge message names no command"},
      {R"({"token":"t1","kind":"shell","name":"window|close"})", "t1",
       "the bridge message names no command"},
      // The answer goes back by the call id the script gave: none, or one
      // that could carry more than an id into the answer's script, is refused.
      {R"({"token":"t1","kind":"invoke","name":"ping"})", "t1",
       "the bridge message has no call id"},
      {R"({"token":"t1","call":"","kind":"invoke","name":"ping"})", "t1",
       "the bridge message has no call id"},
      {R"({"token":"t1","call":"a\");alert(1);(\"","kind":"invoke","name":"ping"})", "t1",
       "the bridge message has no call id"},
      {R"({"token":"t1","call":7,"kind":"invoke","name":"ping"})", "t1",
       "the bridge message has no call id"},
      {"{\"token\":\"t1\",\"call\":\"" + std::string(65, 'a') +
           "\",\"kind\":\"invoke\",\"name\":\"p\"}",
       "t1", "the bridge message has no call id"},
  };
  for (const auto& c : cases) {
    auto m = read_bridge_message(c.text, c.token);
    ASSERT_FALSE(m) << c.text;
    EXPECT_EQ(m.error(), c.error) << c.text;
  }
}

TEST(BridgeCapabilities, TheWindowGetsItsListAndNotTheOpener) {
  const auto& c = generated_context();
  for (std::string_view op :
       {"window|minimize", "window|toggle_maximize", "window|close", "window|start_dragging",
        "window|is_maximized", "event|listen", "event|unlisten", "deep-link|get_current",
        "dialog|save", "notification|notify", "tray|set_tooltip"}) {
    EXPECT_TRUE(shell_command_allowed(c, op)) << op;
  }
  // Permission goes by the full name: window|minimize is allowed while window|show and the bare
  // prefix window| are not.
  for (std::string_view op :
       {"opener|open_url", "opener|open_path", "window|set_size", "window|hide", "window|show",
        "window|set_decorations", "window|set_position", "shell|execute", "", "window|"}) {
    EXPECT_FALSE(shell_command_allowed(c, op)) << op;
  }
  EXPECT_EQ(shell_command_refused("opener|open_url"),
            "opener|open_url not allowed for the main window");
}

TEST(BridgeEvents, NamesTokensAndScripts) {
  for (std::string_view ok : {"mail://new", "sync://state", "ai://chat-event", "a_b-c:d/e"}) {
    EXPECT_TRUE(valid_event_name(ok)) << ok;
  }
  // Event names are written into a script between double quotes, so quotes, brackets and spaces
  // are refused, and so is the non-ASCII letter.
  for (std::string_view bad : {"", "a b", "a\"b", "a');x('", "ü"}) {
    EXPECT_FALSE(valid_event_name(bad)) << bad;
  }
  std::string a = mint_bridge_token(), b = mint_bridge_token();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
  std::string script = bridge_script(a);
  // The token must appear as a quoted string and, as checked below, no placeholder may remain.
  EXPECT_NE(script.find("\"" + a + "\""), std::string::npos);
  EXPECT_NE(script.find("window://resized"), std::string::npos);
  EXPECT_EQ(script.find("@TOKEN@"), std::string::npos);
  EXPECT_EQ(answer_delivery_script("ab:1", true, R"({"ok":true,"data":"</script>\u2028"})"),
            R"(window.__KIV_BRIDGE_ANSWER__ && window.__KIV_BRIDGE_ANSWER__("ab:1", true, )"
            R"("{\"ok\":true,\"data\":\"</script>\\u2028\"}");)");
  EXPECT_EQ(answer_delivery_script("ab:2", false, "Command x not found"),
            R"(window.__KIV_BRIDGE_ANSWER__ && window.__KIV_BRIDGE_ANSWER__("ab:2", false, )"
            R"("Command x not found");)");
  // An event's payload, unlike an answer, is inserted as it stands and read as an object literal,
  // so it must already be valid JSON.
  EXPECT_EQ(
      event_delivery_script("mail://new", R"({"n":1})"),
      R"(window.__KIV_BRIDGE_DELIVER__ && window.__KIV_BRIDGE_DELIVER__("mail://new", {"n":1});)");
}

}  // namespace
}  // namespace kiv::shell
