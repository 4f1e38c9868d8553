// Bodies that do not stand in a plain text part, read in the real window:
// a forward sent as one attached message and a delivery report whose first
// part has no header lines show their text in the reader's frame. kiv-mail
// runs under WebDriver on a virtual display against Dovecot on loopback;
// run by CTest under xvfb-run and dbus-run-session (see CMakeLists.txt).
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>

#include "base/json_value.h"
#include "mail-core/tests/content/body_shapes.h"
#include "tests/e2e/support/mail_window_suite.h"
#include "tests/e2e/support/page_helpers.h"
#include "tests/e2e/support/webdriver.h"
#include "tests/support/servers/mail_servers.h"

namespace kiv::e2e::reader_shapes {
namespace {

namespace fs = std::filesystem;
using json::Value;
using namespace std::chrono_literals;

const testing::MailUser kUser = {"reader@example.test", "reader-secret"};

// The shapes shown here, by the subject each carries.
struct Shown {
  std::string subject;
  std::string shape;
};
const Shown kShown[] = {
    {"Fwd: Quarterly figures", "forward as the whole body"},
    {"Undelivered Mail Returned to Sender", "delivery report, text right after the boundary"},
};

const mail::testing::BodyShape& shape_named(const std::string& name) {
  static const auto shapes = mail::testing::body_shapes();
  for (const auto& s : shapes)
    if (s.name == name) return s;
  return shapes.front();
}

class ReaderShapesUi : public MailWindowSuite {
 protected:
  ReaderShapesUi() : MailWindowSuite("kiv-reader-shapes", KIV_E2E_OUT "/reader-shapes") {}

  void start_peers() override {
    std::vector<std::string> seeded;
    for (const Shown& s : kShown) {
      const auto& shape = shape_named(s.shape);
      ASSERT_EQ(shape.name, s.shape);
      ASSERT_NE(shape.raw.find("Subject: " + s.subject + "\r\n"), std::string::npos) << s.shape;
      seeded.push_back(shape.raw);
    }
    ASSERT_TRUE(start_mail_servers(kUser, seeded));
  }

  // The text the reader's sandboxed frame shows, once it holds `expected`.
  std::string frame_text_once(const std::string& expected) {
    std::string seen;
    eventually(
        [&] {
          if (!driver_->switch_to_frame(0)) return false;
          Value text = driver_->execute("return document.body ? document.body.innerText : '';");
          driver_->switch_to_parent();
          seen = text.is_string() ? text.get<std::string>() : text.dump();
          return seen.find(expected) != std::string::npos;
        },
        20s);
    return seen;
  }
};

TEST_F(ReaderShapesUi, ForwardAndBounceShowTheirText) {
  std::vector<std::string> subjects;
  for (const Shown& s : kShown) subjects.push_back(s.subject);
  ASSERT_TRUE(open_mailbox(KIV_MAIL_BIN, "Reader", subjects));

  for (const Shown& s : kShown) {
    const auto& shape = shape_named(s.shape);
    ASSERT_TRUE(open_message(s.subject));
    ASSERT_TRUE(
        wait_page("return !!document.querySelector("
                  "'[data-testid=reader-pane] iframe[sandbox]');"))
        << body_text();
    // The frame shows the text as the reader renders plain text: the first
    // line of the expected text is enough to tell it from an empty body.
    const std::string first_line = shape.text->substr(0, shape.text->find('\r'));
    const std::string shown = frame_text_once(first_line);
    EXPECT_NE(shown.find(first_line), std::string::npos) << s.shape << ": " << shown;
    EXPECT_EQ(shown.find("暂无正文内容"), std::string::npos) << s.shape << ": " << shown;
    screenshot("reader-" + std::to_string(&s - kShown));
  }
}

}  // namespace
}  // namespace kiv::e2e::reader_shapes
