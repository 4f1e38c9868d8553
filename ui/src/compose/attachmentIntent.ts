// Whether a body speaks of an attachment that is not there.

export const attachmentNegations: readonly string[] = [
  "无需附件",
  "不需要附件",
  "不用附件",
  "没有附件",
  "无附件",
  "附件稍后",
  "附件后发",
  "附件另发",
  "附件稍后发",
  "附件稍后补",
  "附件随后发",
  "no attachment",
  "no attachments",
  "without attachment",
  "without attachments",
  "attachment to follow",
  "attachments to follow",
  "attachment will follow",
  "attachments will follow",
  "attachment to be sent",
  "attachments to be sent",
  "not attached",
  "yet to attach",
];

export const attachmentKeywords: readonly string[] = [
  "附件",
  "报告",
  "文件",
  "见附件",
  "enclosed",
  "attached",
  "attach",
  "please find attached",
  "find attached",
  "p.pdf",
];

// Longest first; the sort is stable, so equal lengths keep their order.
const byLength = [...attachmentKeywords].sort((a, b) => b.length - a.length);

/** The keyword that triggers the reminder, or null. */
export function checkAttachmentIntent(text: string, attachmentCount: number): string | null {
  if (attachmentCount > 0) return null;
  const lower = text.toLowerCase();
  if (!lower.trim()) return null;
  if (attachmentNegations.some((phrase) => lower.includes(phrase))) return null;
  return byLength.find((keyword) => lower.includes(keyword)) ?? null;
}
