import { describe, expect, it } from "vitest";
import { derivePanel } from "./derive";
import { formatBytes } from "./formatBytes";
import { defaultUpdateState, type UpdateState } from "./types";

const base: UpdateState = { ...defaultUpdateState, currentVersion: "0.3.0", latestVersion: "0.4.0", installMode: "installer" };

describe("derivePanel", () => {
  it.each([
    ["available", "", 0, { newer: true, canDownload: true, canCheck: false, resumable: false, message: "available" }],
    ["failed", "download_failed", 5, { canDownload: true, resumable: true, message: "download_failed" }],
    ["failed", "integrity_failed", 5, { canDownload: true, resumable: false, message: "integrity_failed" }],
    ["failed", "check_failed", 0, { newer: false, canCheck: true, message: "failed" }],
    ["failed", "installer_unavailable", 0, { newer: true, canDownload: true, resumable: false, message: "installer_unavailable" }],
    ["cancelled", "cancelled", 7, { canDownload: true, resumable: true, message: "cancelled" }],
    ["downloading", "", 50, { progressing: true, working: true, canCheck: false, percent: 50 }],
    ["verifying", "", 10, { progressing: true, percent: 100, message: "verifying" }],
    ["ready", "", 100, { canCheck: false, canDownload: false, message: "ready" }],
    ["unavailable", "", 0, { newer: false, canCheck: true }],
  ] as const)("%s %s", (stage, errorCode, received, expected) => {
    const v = derivePanel({ ...base, stage, errorCode, receivedBytes: received, totalBytes: 100 }, "en-US");
    expect(v).toMatchObject(expected);
  });

  it("store-managed installs show their message and no check; manual installs say so", () => {
    expect(derivePanel({ ...base, stage: "unavailable", installMode: "store" })).toMatchObject({
      message: "storeManaged",
      canCheck: false,
    });
    expect(derivePanel({ ...base, stage: "installed", installMode: "manual" }).message).toBe("manual");
  });

  it("keeps the percent between 0 and 100 with an unknown total", () => {
    expect(derivePanel({ ...base, stage: "downloading", receivedBytes: 500, totalBytes: 0 }).percent).toBe(100);
    expect(derivePanel({ ...base, stage: "downloading", receivedBytes: 0, totalBytes: 0 }).percent).toBe(0);
  });
});

describe("formatBytes", () => {
  it.each([
    [999, "999 B"],
    [1_000, "1 KB"],
    [1_500_000, "1.5 MB"],
    [1_049_999, "1 MB"],
    [2_000_000_000, "2 GB"],
  ])("%d", (count, text) => expect(formatBytes(count, "en-US")).toBe(text));
});
