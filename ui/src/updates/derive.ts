// What the update panel shows, derived from the update state.
import { formatBytes } from "./formatBytes";
import { DOWNLOAD_FAILURE_CODES, type UpdateState } from "./types";

const NEWER_STAGES = new Set(["available", "downloading", "verifying", "ready", "installing", "installed", "cancelled"]);
const WORKING_STAGES = new Set(["checking", "downloading", "verifying", "installing", "installed"]);
const NAMED_FAILURES = new Set([
  "invalid_metadata",
  "environment_mismatch",
  "update_auth_required",
  "download_failed",
  "integrity_failed",
  "install_failed",
  "installer_unavailable",
  "update_not_available",
]);

export interface PanelView {
  progressing: boolean;
  working: boolean;
  newer: boolean;
  canDownload: boolean;
  storeManaged: boolean;
  canCheck: boolean;
  resumable: boolean;
  percent: number;
  bytesText: string;
  // The key after "updates.".
  message: string;
}

// Whether a known newer version is to be announced (the notice's rule too).
export function announces(s: UpdateState): boolean {
  if (!s.latestVersion) return false;
  return NEWER_STAGES.has(s.stage) || (s.stage === "failed" && DOWNLOAD_FAILURE_CODES.has(s.errorCode));
}

export function derivePanel(s: UpdateState, locale?: string): PanelView {
  const progressing = s.stage === "downloading" || s.stage === "verifying";
  const working = WORKING_STAGES.has(s.stage);
  const newer = announces(s) && s.latestVersion !== s.currentVersion;
  const canDownload = newer && (s.stage === "available" || s.stage === "cancelled" || s.stage === "failed");
  const storeManaged = s.installMode === "store";
  const canCheck = !storeManaged && !working && !canDownload && s.stage !== "ready";
  const resumable =
    s.receivedBytes > 0 && (s.stage === "cancelled" || s.stage === "failed") && s.errorCode !== "integrity_failed";
  const percent =
    s.stage === "verifying"
      ? 100
      : Math.min(100, Math.max(0, Math.floor((100 * s.receivedBytes) / Math.max(1, s.totalBytes))));
  const bytesText = `${formatBytes(Math.min(s.receivedBytes, s.totalBytes), locale)} / ${formatBytes(s.totalBytes, locale)}`;
  let message: string;
  if (storeManaged) message = "storeManaged";
  else if (s.stage === "failed") message = NAMED_FAILURES.has(s.errorCode) ? s.errorCode : "failed";
  else if (s.stage === "installed" && s.installMode === "manual") message = "manual";
  else message = s.stage;
  return { progressing, working, newer, canDownload, storeManaged, canCheck, resumable, percent, bytesText, message };
}
