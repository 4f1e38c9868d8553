// Messages whose text common readers show although it does not stand in a
// plain text part: a forward sent as one attached message, a delivery
// report whose first part has no header lines, multiparts without their
// boundary. The parser's tests read them directly; the mailbox tests append
// them to a real server and read them back through the body command.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kiv::mail::testing {

// One raw message with what reading it should give. An empty optional means that the message has
// no body of that kind, which differs from a body that is an empty string.
struct BodyShape {
  const char* name;
  std::string raw;
  std::optional<std::string> text;
  std::optional<std::string> html;
  // "mime:filename" of each attachment, in order.
  std::vector<std::string> attachments;
};

// Builds the messages from shared pieces. `head` has no subject, content type or closing blank
// line, so each case adds its own and ends the header itself.
inline std::vector<BodyShape> body_shapes() {
  const std::string head =
      "From: Ann <ann@example.test>\r\nTo: user@example.test\r\nDate: Tue, 01 Dec 2026 10:00:00 "
      "+0000\r\nMIME-Version: 1.0\r\n";
  const std::string inner_plain =
      "From: Bo <bo@example.test>\r\nTo: ann@example.test\r\nSubject: Quarterly figures\r\n"
      "Content-Type: text/plain; charset=utf-8\r\n\r\nThe figures are in: 季度数字。\r\n";
  // Two multiparts, one inside the other: `alt` holds the plain and HTML forms of the text, and
  // `in` wraps it together with a PDF attachment.
  const std::string inner_rich =
      "From: Bo <bo@example.test>\r\nSubject: Plans\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=\"in\"\r\n\r\n--in\r\n"
      "Content-Type: multipart/alternative; boundary=\"alt\"\r\n\r\n--alt\r\n"
      "Content-Type: text/plain; charset=utf-8\r\n\r\nPlain plans.\r\n--alt\r\n"
      "Content-Type: text/html; charset=utf-8\r\n\r\n<p>HTML plans.</p>\r\n--alt--\r\n"
      "--in\r\nContent-Type: application/pdf\r\nContent-Disposition: attachment; "
      "filename=\"plan.pdf\"\r\n\r\n%PDF-1.4\r\n--in--\r\n";
  // Starts with a boundary line, so whatever comes before it must end in a line break. That break
  // belongs to the boundary, which is why the expected report text has none at its end.
  const std::string report_rest =
      "--rep\r\nContent-Type: message/delivery-status\r\n\r\nReporting-MTA: dns; "
      "mx.example.test\r\n\r\nFinal-Recipient: rfc822; gone@example.test\r\nAction: "
      "failed\r\nStatus: 5.1.1\r\n--rep\r\nContent-Type: text/rfc822-headers\r\n\r\n"
      "From: user@example.test\r\nSubject: hello\r\n--rep--\r\n";
  // The line `prologue` stands before the first boundary and so belongs to no part; it must not
  // turn up in the expected text.
  const std::string report_head =
      head +
      "Subject: Undelivered Mail Returned to Sender\r\nContent-Type: multipart/report; "
      "report-type=delivery-status; boundary=\"rep\"\r\n\r\nprologue\r\n";
  const std::vector<std::string> report_parts = {"message/delivery-status:attachment",
                                                 "text/rfc822-headers:attachment"};
  // A forwarded message is listed as an attachment itself, ahead of the attachments found inside
  // it, and `attachment` stands for a missing file name. The two reports differ by one blank line
  // after the boundary: with it the part has an empty header, without it the text begins where
  // header lines would stand, and the first sentence must still be kept. Text that runs to the end
  // of the message keeps its last line break.
  return {
      {"forward as the whole body",
       head + "Subject: Fwd: Quarterly figures\r\nContent-Type: message/rfc822\r\n\r\n" +
           inner_plain,
       "The figures are in: 季度数字。\r\n",
       std::nullopt,
       {"message/rfc822:attachment"}},
      {"forward of a rich message",
       head + "Subject: Fwd: Plans\r\nContent-Type: message/rfc822; name=\"Plans.eml\"\r\n\r\n" +
           inner_rich,
       "Plain plans.",
       "<p>HTML plans.</p>",
       {"message/rfc822:Plans.eml", "application/pdf:plan.pdf"}},
      {"delivery report, first part without header lines",
       report_head +
           "--rep\r\n\r\nThis is the mail system at host mx.example.test.\r\n\r\n"
           "Your message could not be delivered.\r\n" +
           report_rest,
       "This is the mail system at host mx.example.test.\r\n\r\n"
       "Your message could not be delivered.",
       std::nullopt, report_parts},
      {"delivery report, text right after the boundary",
       report_head +
           "--rep\r\nThis is the mail system at host mx.example.test.\r\n\r\n"
           "Your message could not be delivered.\r\n" +
           report_rest,
       "This is the mail system at host mx.example.test.\r\n\r\n"
       "Your message could not be delivered.",
       std::nullopt, report_parts},
      {"multipart without a boundary",
       head + "Subject: No boundary\r\nContent-Type: multipart/mixed\r\n\r\n"
              "Text without a boundary.\r\n",
       "Text without a boundary.\r\n",
       std::nullopt,
       {}},
      {"nested multipart without a boundary",
       head + "Subject: Nested\r\nContent-Type: multipart/mixed; boundary=\"out\"\r\n\r\n"
              "--out\r\nContent-Type: multipart/alternative; charset=utf-8\r\n\r\n"
              "Inner text, 内文.\r\n--out\r\nContent-Type: application/zip\r\n"
              "Content-Disposition: attachment; filename=\"a.zip\"\r\n\r\nPK\r\n--out--\r\n",
       "Inner text, 内文.",
       std::nullopt,
       {"application/zip:a.zip"}},
  };
}

}  // namespace kiv::mail::testing
