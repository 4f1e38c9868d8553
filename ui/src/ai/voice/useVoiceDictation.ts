// One dictation at a time for the assistant's mailbox: the terms check, the
// recording (stopped by the user or after 20 s) and its transcription, all
// done by the back end through four commands. Only the current operation
// may change the phase; an answer for one that is no longer current is
// dropped, and a recording the UI abandons is released on the back end.
import { useCallback, useEffect, useRef, useState } from "react";
import { invokeCommand } from "../../commands";
import { asErrorObject, IDENTITY_CHANGED_EVENT } from "../account/status";
import type { MailDataDisclosure } from "../settings/types";
import { FORGETS_ACCEPTED_TERMS } from "./voiceErrors";

export type VoicePhase = "idle" | "checking" | "starting" | "recording" | "sending";

/** A recording stops by itself this long after it began. */
export const VOICE_LIMIT_MS = 20_000;

export interface VoiceDictation {
  phase: VoicePhase;
  /** The code of the last failure, or "". */
  error: string;
  /** Terms waiting for the user's acceptance. */
  disclosures: MailDataDisclosure[];
  accept: () => void;
  activate: () => void;
  cancel: () => void;
  isBusy: boolean;
}

interface Operation {
  id?: string;
  timer?: ReturnType<typeof setTimeout>;
}

const text = (value: unknown): string => (typeof value === "string" ? value : "");

/** The terms of an `ai_voice_disclosures` answer, each member a text. */
function disclosuresOf(data: unknown): MailDataDisclosure[] {
  if (!Array.isArray(data)) return [];
  return data
    .filter((d): d is Record<string, unknown> => d !== null && typeof d === "object" && !Array.isArray(d))
    .map((d) => ({
      reviewId: text(d.reviewId),
      provider: text(d.provider),
      termsUrl: text(d.termsUrl),
      retention: text(d.retention),
      deletion: text(d.deletion),
      processingRegion: text(d.processingRegion),
    }));
}

const codeOf = (failure: unknown) => asErrorObject(failure).code;

export function useVoiceDictation({
  accountId,
  onText,
}: {
  accountId: string | null;
  onText: (text: string) => void;
}): VoiceDictation {
  const [phase, setPhase] = useState<VoicePhase>("idle");
  const [error, setError] = useState("");
  const [disclosures, setDisclosures] = useState<MailDataDisclosure[]>([]);
  // Read inside the answers' continuations, so kept in refs beside the state.
  const current = useRef<Operation | null>(null);
  const shown = useRef<MailDataDisclosure[]>([]);
  const accepted = useRef<MailDataDisclosure[]>([]);
  const mailbox = useRef(accountId);
  mailbox.current = accountId;
  const onTextRef = useRef(onText);
  onTextRef.current = onText;

  const show = (list: MailDataDisclosure[]) => {
    shown.current = list;
    setDisclosures(list);
  };

  const end = useCallback((op: Operation, code = "") => {
    if (current.current !== op) return;
    current.current = null;
    if (FORGETS_ACCEPTED_TERMS.has(code)) accepted.current = [];
    setPhase("idle");
    setError(code);
  }, []);

  const cancel = useCallback(() => {
    const op = current.current;
    current.current = null;
    if (op?.timer !== undefined) clearTimeout(op.timer);
    if (op?.id) void invokeCommand("ai_voice_cancel", { id: op.id });
    setPhase("idle");
    show([]);
    setError("");
  }, []);

  const finish = useCallback(
    async (op: Operation) => {
      if (current.current !== op || !op.id) return;
      if (op.timer !== undefined) clearTimeout(op.timer);
      op.timer = undefined;
      setPhase("sending");
      const answer = await invokeCommand<unknown>("ai_voice_finish", { id: op.id });
      if (current.current !== op) return;
      if (!answer.ok) return end(op, codeOf(answer.error));
      const transcript = text(answer.data).trim();
      if (transcript === "") return end(op, "VOICE_EMPTY");
      onTextRef.current(transcript);
      end(op);
    },
    [end],
  );

  const startRecording = useCallback(
    async (terms: MailDataDisclosure[]) => {
      if (!mailbox.current || current.current) return;
      const op: Operation = { id: crypto.randomUUID() };
      current.current = op;
      setPhase("starting");
      setError("");
      show([]);
      const answer = await invokeCommand<unknown>("ai_voice_start", {
        id: op.id,
        reviews: terms.map((d) => d.reviewId),
      });
      if (current.current !== op) {
        // Cancelled while the microphone opened: release what the back end started.
        if (answer.ok) void invokeCommand("ai_voice_cancel", { id: op.id });
        return;
      }
      if (!answer.ok) return end(op, codeOf(answer.error));
      setPhase("recording");
      op.timer = setTimeout(() => void finish(op), VOICE_LIMIT_MS);
    },
    [end, finish],
  );

  const activate = useCallback(() => {
    const op = current.current;
    if (op) {
      if (op.timer !== undefined) void finish(op);
      return;
    }
    if (!mailbox.current || shown.current.length > 0) return;
    if (accepted.current.length > 0) {
      void startRecording(accepted.current);
      return;
    }
    const check: Operation = {};
    current.current = check;
    setError("");
    setPhase("checking");
    void invokeCommand<unknown>("ai_voice_disclosures").then((answer) => {
      if (current.current !== check) return;
      if (!answer.ok) return end(check, codeOf(answer.error));
      const list = disclosuresOf(answer.data);
      if (list.length === 0) return end(check, "KIV_MAIL_DATA_POLICY_UNAVAILABLE");
      show(list);
      end(check);
    });
  }, [end, finish, startRecording]);

  const accept = useCallback(() => {
    if (shown.current.length === 0) return;
    accepted.current = shown.current;
    void startRecording(accepted.current);
  }, [startRecording]);

  // While a mailbox is set: a new identity, Escape and a hidden window end
  // the dictation; a new mailbox or the controls going away forget the terms.
  useEffect(() => {
    if (!accountId) return;
    const onIdentity = () => {
      accepted.current = [];
      cancel();
    };
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== "Escape" || !current.current) return;
      event.preventDefault();
      event.stopImmediatePropagation();
      cancel();
    };
    const onVisibility = () => {
      if (document.hidden && current.current) cancel();
    };
    window.addEventListener(IDENTITY_CHANGED_EVENT, onIdentity);
    // Capturing on the window runs before the dialogs' and the page's own Escape handlers.
    window.addEventListener("keydown", onKey, true);
    document.addEventListener("visibilitychange", onVisibility);
    return () => {
      window.removeEventListener(IDENTITY_CHANGED_EVENT, onIdentity);
      window.removeEventListener("keydown", onKey, true);
      document.removeEventListener("visibilitychange", onVisibility);
      accepted.current = [];
      cancel();
    };
  }, [accountId, cancel]);

  return { phase, error, disclosures, accept, activate, cancel, isBusy: phase !== "idle" };
}
