/*
 * Turns one raw message into the JSON body record in a single pass: parse, choose the text,
 * sanitise the HTML, then list the attachments' metadata.
 */
#include "app/commands/mail_body.h"

#include "mail-core/content/mime.h"
#include "mail-core/content/sanitize.h"
#include "mail-core/content/text_extract.h"

namespace kiv::app {

std::expected<json::Value, mail::MailError> build_mail_body(std::string_view raw,
                                                            std::string_view message_id,
                                                            bool allow_remote) {
  auto parsed = mail::parse_message_summary(raw);
  if (!parsed) return std::unexpected(mail::MailError::parse(parsed.error().detail));
  json::Value body = json::Value::object();
  // Without a text part the text is the HTML part's, tags dropped and
  // character references decoded; with neither part it is null.
  if (parsed->text && !(parsed->text_from_html && parsed->html)) {
    body["text"] = *parsed->text;
  } else if (parsed->html) {
    // Works on the HTML part as parsed, not on the sanitised result below; a written-out &lt;
    // comes out as <, so this value is plain text and must not be shown as HTML.
    body["text"] = mail::decode_html_entities(*parsed->html);
  } else {
    body["text"] = nullptr;
  }
  // Stays false for a message without an HTML part, where the sanitiser never runs.
  bool blocked = false;
  if (parsed->html) {
    auto clean = mail::sanitize_html(*parsed->html, allow_remote);
    body["html"] = std::move(clean.html);
    blocked = clean.remote_images_blocked;
  } else {
    body["html"] = nullptr;
  }
  body["truncated"] = false;
  json::Value attachments = json::Value::array();
  for (const auto& a : parsed->attachments) {
    json::Value meta = json::Value::object();
    meta["id"] = a.id;
    meta["messageId"] = message_id;
    meta["filename"] = a.filename;
    meta["mime"] = a.mime;
    meta["size"] = a.size;
    // The content id is optional; null keeps the key present, so the attachment records all have
    // the same shape.
    meta["cid"] = a.cid ? json::Value(*a.cid) : json::Value(nullptr);
    meta["path"] = nullptr;
    meta["dangerous"] = a.dangerous;
    attachments.push_back(std::move(meta));
  }
  body["attachments"] = std::move(attachments);
  body["remoteImagesBlocked"] = blocked;
  return body;
}

}  // namespace kiv::app
