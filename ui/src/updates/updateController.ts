// The one update controller of the UI: when to check, polling while a
// transfer or installation runs, and guards against stale answers. The
// back end sends no update events; everything comes from command replies.
import { getBridge } from "../bridge";
import type { Envelope } from "../commands";
import { createStore, type Store } from "./store";
import { BUSY_STAGES, DOWNLOAD_FAILURE_CODES, defaultUpdateState, type UpdateState, type UpdateStatus } from "./types";

export type UpdateCommand = "update_check" | "update_status" | "update_download" | "update_cancel" | "update_install";
export type UpdateAction = "update_download" | "update_install" | "update_cancel";
// Throws when the call itself fails (no bridge, a rejected call).
export type UpdateInvoke = (name: UpdateCommand) => Promise<Envelope<Partial<UpdateStatus>>>;

export interface UpdateController {
  store: Store<UpdateState>;
  refresh(): Promise<void>;
  action(name: UpdateAction): Promise<void>;
  sync(): Promise<void>;
  dismiss(): void;
  start(): void;
  stop(): void;
}

const MINUTE = 60_000;
export const FIRST_CHECK_DELAY_MS = 5_000;
export const POLL_INTERVAL_MS = 500;
const RETRY_MINUTES = [1, 5, 15];

async function bridgeInvoke(name: UpdateCommand): Promise<Envelope<Partial<UpdateStatus>>> {
  const bridge = getBridge();
  if (!bridge) throw new Error(`command ${name} is not available outside the desktop shell`);
  return (await bridge.invoke(name)) as Envelope<Partial<UpdateStatus>>;
}

export function createUpdateController(invoke: UpdateInvoke = bridgeInvoke): UpdateController {
  const store = createStore<UpdateState>({ ...defaultUpdateState });
  let running = false;
  let checkGeneration = 0;
  let syncing = false;
  let statusGeneration = 0;
  let poll: ReturnType<typeof setInterval> | null = null;
  let startTimer: ReturnType<typeof setTimeout> | null = null;
  let scheduleTimer: ReturnType<typeof setTimeout> | null = null;
  let started = false;
  let failedChecks = 0;

  const onOnline = () => void refresh();

  function schedule() {
    if (!started) return;
    if (scheduleTimer) clearTimeout(scheduleTimer);
    scheduleTimer = null;
    const s = store.get();
    const failed = s.stage === "failed" && !DOWNLOAD_FAILURE_CODES.has(s.errorCode);
    failedChecks = failed ? failedChecks + 1 : 0;
    const minutes = failed
      ? RETRY_MINUTES[Math.min(failedChecks, RETRY_MINUTES.length) - 1]
      : s.channel === "dev"
        ? 15
        : 60;
    scheduleTimer = setTimeout(async () => {
      scheduleTimer = null;
      await refresh();
      // A skipped check scheduled nothing: keep the schedule going.
      if (started && !scheduleTimer) schedule();
    }, minutes * MINUTE);
  }

  async function refresh() {
    const s = store.get();
    if (running || BUSY_STAGES.has(s.stage) || s.stage === "ready" || s.stage === "installed" || s.stage === "disabled") {
      return;
    }
    running = true;
    const generation = checkGeneration;
    statusGeneration += 1;
    store.merge({
      ...defaultUpdateState,
      currentVersion: s.currentVersion,
      channel: s.channel,
      dismissedVersion: s.dismissedVersion,
      stage: "checking",
    });
    try {
      const reply = await invoke("update_check");
      if (generation === checkGeneration) {
        store.merge(reply.ok ? reply.data : { stage: "failed", errorCode: reply.error.code });
      }
    } catch {
      if (generation === checkGeneration) store.merge({ stage: "failed", errorCode: "check_failed" });
    } finally {
      running = false;
      if (generation === checkGeneration) schedule();
    }
  }

  async function sync() {
    if (syncing) return;
    syncing = true;
    const generation = statusGeneration;
    try {
      const reply = await invoke("update_status");
      if (reply.ok && generation === statusGeneration) store.merge(reply.data);
    } finally {
      syncing = false;
    }
  }

  function ensurePolling() {
    if (poll) return;
    poll = setInterval(() => {
      if (!BUSY_STAGES.has(store.get().stage)) return;
      sync().catch(() => console.warn("Update status polling failed; retrying."));
    }, POLL_INTERVAL_MS);
  }

  async function action(name: UpdateAction) {
    if (name === "update_cancel") {
      try {
        await invoke("update_cancel");
      } catch {
        // The next poll shows what happened.
      }
      return;
    }
    if (running) return;
    running = true;
    statusGeneration += 1;
    store.merge({ stage: name === "update_download" ? "downloading" : "installing", errorCode: "" });
    ensurePolling();
    try {
      const reply = await invoke(name);
      statusGeneration += 1;
      store.merge(reply.ok ? reply.data : { stage: "failed", errorCode: reply.error.code });
    } catch {
      statusGeneration += 1;
      store.merge({ stage: "failed", errorCode: name === "update_download" ? "download_failed" : "install_failed" });
    } finally {
      running = false;
    }
  }

  function start() {
    if (started) return;
    started = true;
    sync().catch(() => console.warn("Update state unavailable; manual checks remain available."));
    ensurePolling();
    startTimer = setTimeout(() => {
      startTimer = null;
      void refresh();
    }, FIRST_CHECK_DELAY_MS);
    window.addEventListener("online", onOnline);
  }

  function stop() {
    started = false;
    checkGeneration += 1;
    statusGeneration += 1;
    if (startTimer) clearTimeout(startTimer);
    if (scheduleTimer) clearTimeout(scheduleTimer);
    if (poll) clearInterval(poll);
    startTimer = null;
    scheduleTimer = null;
    poll = null;
    window.removeEventListener("online", onOnline);
  }

  return {
    store,
    refresh,
    action,
    sync,
    dismiss: () => store.merge({ dismissedVersion: store.get().latestVersion }),
    start,
    stop,
  };
}

export const updateController = createUpdateController();
