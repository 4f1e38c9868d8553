// The update state the UI holds: the back end's update status plus the
// version whose notice the user dismissed.
export interface UpdateStatus {
  stage: string;
  currentVersion: string;
  latestVersion: string;
  releaseNotes: string[];
  downloadUrl: string;
  receivedBytes: number;
  totalBytes: number;
  errorCode: string;
  channel: string;
  installMode: string;
}

export interface UpdateState extends UpdateStatus {
  dismissedVersion: string;
}

export const defaultUpdateState: UpdateState = {
  stage: "idle",
  currentVersion: "",
  latestVersion: "",
  releaseNotes: [],
  downloadUrl: "",
  receivedBytes: 0,
  totalBytes: 0,
  errorCode: "",
  channel: "",
  installMode: "restart",
  dismissedVersion: "",
};

export const BUSY_STAGES: ReadonlySet<string> = new Set(["downloading", "verifying", "installing"]);
// "installer_unavailable": no installer for the package on this system,
// said before the download; a download may be asked for again.
export const DOWNLOAD_FAILURE_CODES: ReadonlySet<string> = new Set([
  "download_failed",
  "integrity_failed",
  "install_failed",
  "installer_unavailable",
]);
