// Slots of the window whose features are not in this build yet. Each stays
// off until its part lands; the frame and the reader read these flags.
export const features = {
  /** The assistant button in the title bar, its menu item and panel. */
  assistant: true,
  /** The vendor-account menu in the title bar. */
  accountMenu: true,
  /** The AI settings menu item and dialog. */
  aiSettings: true,
  /** The AI settings' autonomy, glossary, rules and notification sections. */
  aiAutonomyRules: true,
  /** The composer's AI bar over the text transform command. */
  aiTextTools: true,
  /** The update menu item, the floating notice and About's update panel. */
  updates: true,
  /** The contact profile, its Ctrl+I shortcut and help row. */
  contactProfile: true,
  /** The reader's phishing score call and its cards. */
  readerCards: true,
  /** The reader's calendar hint over the schedule commands. */
  scheduleHint: true,
  /** Message translation in the reader (off: the text passes through). */
  translation: true,
  /** Gmail accounts that sign in with an app password. */
  gmailAppPassword: true,
} as const;
