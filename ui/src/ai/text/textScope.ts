// The scope and the operations of the AI text work.

/** What an AI text operation may read: a message being written, or one being read. */
export type TextScope =
  | { kind: "composer"; accountId: string; originMessageId?: string }
  | { kind: "reader"; messageId: string };

/** The operations in button order. */
export const aiTextOps = ["rewriteFormal", "rewriteFriendly", "rewriteConcise", "polish", "translate"] as const;
export type AiTextOp = (typeof aiTextOps)[number];
