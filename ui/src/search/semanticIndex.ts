// The semantic index's state, read for the search box and the index panel.
import { useEffect, useState } from "react";
import { afterStartup } from "../app/startup";
import { invokeCommand } from "../commands";

export interface SemanticStatus {
  state: "noEndpoint" | "empty" | "partial" | "ready" | "staleModel" | string;
  model?: string;
  indexed: number;
  total: number;
}

export interface RebuildStatus {
  jobId: number;
  done: number;
  total: number;
  running: boolean;
  cancelled: boolean;
  lastError: string;
}

export const IDLE_REBUILD: RebuildStatus = { jobId: 0, done: 0, total: 0, running: false, cancelled: false, lastError: "" };

async function dataOrNull<T>(name: string): Promise<T | null> {
  const reply = await invokeCommand<T>(name);
  return reply.ok && reply.data ? reply.data : null;
}

export const fetchSemanticStatus = () => dataOrNull<SemanticStatus>("ai_semantic_status");
export const startRebuild = () => dataOrNull<RebuildStatus>("ai_rebuild_index");
export const cancelRebuild = () => dataOrNull<RebuildStatus>("ai_rebuild_cancel");
export const fetchRebuildProgress = () => dataOrNull<RebuildStatus>("ai_rebuild_progress");

/** Read once when the host is first shown; false until the answer and on failure. */
export function useSemanticReady(): boolean {
  const [ready, setReady] = useState(false);
  useEffect(() => {
    let live = true;
    // Not needed for the inbox's first paint.
    void afterStartup()
      .then(() => (live ? fetchSemanticStatus() : null))
      .then((status) => {
        if (live) setReady(status?.state === "partial" || status?.state === "ready");
      });
    return () => {
      live = false;
    };
  }, []);
  return ready;
}
