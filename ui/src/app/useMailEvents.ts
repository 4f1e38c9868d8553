// The back end's events and the window's focus, inside the shell only.
import { useEffect, useRef } from "react";
import { inShell } from "../bridge";
import { useBridgeEvents } from "../events";

export interface SyncStatePayload {
  accountId: string;
  state: string;
  error?: string | null;
}

export interface SyncProgressPayload {
  accountId: string;
  folderId: string;
  fetched: number;
  total: number;
}

export interface MailEventHandlers {
  onSyncState: (payload: SyncStatePayload) => void;
  onNewMail: (payload: string) => void;
  onSyncProgress: (payload: SyncProgressPayload) => void;
  onFocus: () => void;
}

export function useMailEvents(handlers: MailEventHandlers): void {
  const latest = useRef(handlers);
  latest.current = handlers;
  useBridgeEvents({
    "sync://state": (event: { payload: SyncStatePayload }) => {
      if (event.payload && typeof event.payload.accountId === "string") latest.current.onSyncState(event.payload);
    },
    "mail://new": (event: { payload: unknown }) => {
      if (typeof event.payload === "string") latest.current.onNewMail(event.payload);
    },
    "mail://sync-progress": (event: { payload: SyncProgressPayload }) => {
      if (event.payload) latest.current.onSyncProgress(event.payload);
    },
  });
  useEffect(() => {
    if (!inShell()) return;
    const onFocus = () => latest.current.onFocus();
    window.addEventListener("focus", onFocus);
    return () => window.removeEventListener("focus", onFocus);
  }, []);
}
