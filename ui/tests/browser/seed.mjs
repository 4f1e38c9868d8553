// The mailbox the real-back-end tests read: about thirty messages with CJK
// subjects and bodies, an HTML body with a remote image, attachments (one of
// them dangerous), some read and some starred, over several days.
const CRLF = "\r\n";

const b64 = (text) => Buffer.from(text, "utf8").toString("base64");
const encodedWord = (text) => `=?UTF-8?B?${b64(text)}?=`;
const lines = (...parts) => parts.join(CRLF) + CRLF;

function headers({ n, subject, from, date }) {
  return [
    `From: ${encodedWord(from.name)} <${from.addr}>`,
    "To: alice@example.test",
    `Subject: ${encodedWord(subject)}`,
    `Date: ${date.toUTCString().replace("GMT", "+0000")}`,
    `Message-ID: <seed-${n}@example.test>`,
    "MIME-Version: 1.0",
  ];
}

function plain(n, meta, text) {
  return lines(...headers({ n, ...meta }), "Content-Type: text/plain; charset=utf-8", "Content-Transfer-Encoding: base64", "", b64(text));
}

function html(n, meta, body, remoteImage) {
  const markup = `<html><body><p>${body}</p><img src="${remoteImage}" alt="remote"><p><a href="https://example.test/offer">查看详情</a></p></body></html>`;
  return lines(...headers({ n, ...meta }), "Content-Type: text/html; charset=utf-8", "Content-Transfer-Encoding: base64", "", b64(markup));
}

function withAttachments(n, meta, text, files) {
  const boundary = `seed-boundary-${n}`;
  const parts = [
    `--${boundary}`,
    "Content-Type: text/plain; charset=utf-8",
    "Content-Transfer-Encoding: base64",
    "",
    b64(text),
  ];
  for (const file of files) {
    parts.push(
      `--${boundary}`,
      `Content-Type: ${file.mime}; name="${file.name}"`,
      `Content-Disposition: attachment; filename="${file.name}"`,
      "Content-Transfer-Encoding: base64",
      "",
      file.bytes.toString("base64"),
    );
  }
  parts.push(`--${boundary}--`);
  return lines(...headers({ n, ...meta }), `Content-Type: multipart/mixed; boundary="${boundary}"`, "", ...parts);
}

export const SEED_ATTACHMENT = Buffer.from("%PDF-1.4\n% 报告 seed\n" + "x".repeat(3000) + "\n%%EOF\n", "utf8");

/**
 * The seed messages, oldest first: {message (RFC 5322 text), flags, subject}.
 * `remoteImage` is the https URL the HTML message points at.
 */
export function seedMessages({ remoteImage = "https://127.0.0.1:9/pixel.png", now = Date.now() } = {}) {
  const out = [];
  const senders = [
    { name: "王小明", addr: "wang@example.test" },
    { name: "Bob Lee", addr: "bob@example.test" },
    { name: "李华", addr: "li@example.test" },
  ];
  for (let n = 1; n <= 30; n++) {
    const meta = {
      subject: n === 7 ? "季度预算审批会议纪要" : `第 ${n} 封测试邮件 · Seed ${n}`,
      from: senders[n % senders.length],
      date: new Date(now - (31 - n) * 6 * 3600_000),
    };
    let message;
    if (n === 12) message = html(n, { ...meta, subject: "新品推荐：远程图片" }, "这是一封带远程图片的 HTML 邮件。", remoteImage);
    else if (n === 20) {
      message = withAttachments(n, { ...meta, subject: "附件：季度报告" }, "请查收附件。", [
        { name: "report.pdf", mime: "application/pdf", bytes: SEED_ATTACHMENT },
        { name: "setup.exe", mime: "application/octet-stream", bytes: Buffer.from("MZ seed executable") },
      ]);
    } else message = plain(n, meta, n === 7 ? "会议讨论了季度预算审批流程，请各部门在周五前提交材料。" : `正文 ${n}：你好，这是第 ${n} 封邮件。`);
    const flags = [];
    if (n % 3 === 0) flags.push("\\Seen");
    if (n % 10 === 5) flags.push("\\Flagged");
    out.push({ message, flags, subject: meta.subject });
  }
  return out;
}

/** APPENDs the seed into the user's INBOX; resolves to the UIDs in order. */
export async function seedMailbox(servers, user, options) {
  const uids = [];
  for (const { message, flags } of seedMessages(options)) uids.push(await servers.append(user, "INBOX", message, flags));
  return uids;
}
