// What the composer hands to its opener and what the opener tells it.

export interface OutgoingAttachment {
  id: string;
  filename: string;
  mime: string;
  size: number;
}

export interface ComposerFields {
  to: string;
  cc: string;
  bcc: string;
  subject: string;
  body: string;
  html: boolean;
  attachments: OutgoingAttachment[];
}

/** Nothing to keep: no recipient, subject, body or attachment. */
export const isEmptyComposition = (f: ComposerFields) =>
  !f.to && !f.cc && !f.bcc && !f.subject && !f.body && f.attachments.length === 0;

export interface ComposerCapabilities {
  bcc: boolean;
  richText: boolean;
  maxAttachmentBytes: number;
  maxAttachments: number;
}

export const MIB = 1024 * 1024;

export const defaultCapabilities: ComposerCapabilities = {
  bcc: true,
  richText: true,
  maxAttachmentBytes: 50 * MIB,
  maxAttachments: 200,
};

/** Providers may refuse an attachment above this size. */
export const LARGE_ATTACHMENT_BYTES = 25 * MIB;

export const AUTOSAVE_DELAY_MS = 800;

export type SendResult = { ok: true } | { ok: false; error?: string; uncertain?: boolean };

export interface ComposerHandle {
  save: () => Promise<boolean>;
}
