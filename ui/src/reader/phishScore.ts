// The local phishing score of one message, as the back end's rules decide it.
import { invokeCommand } from "../commands";

export interface PhishHit {
  id: string;
  weight: number;
  reason: string;
}

export interface PhishScore {
  score?: number;
  level: "none" | "warn" | "alert";
  hits: PhishHit[];
  shouldReview: boolean;
}

/** The score of the message, or null when the call fails. */
export async function fetchPhishScore(messageId: string): Promise<PhishScore | null> {
  try {
    const reply = await invokeCommand<PhishScore>("ai_phish_score", { messageId });
    return reply.ok ? reply.data : null;
  } catch {
    return null;
  }
}
