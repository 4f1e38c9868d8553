// The update panel: embedded in About, and floating in the notice.
import { useEffect, useRef, useState, useSyncExternalStore } from "react";
import { Button } from "../components/Button";
import { ChevronUp, Download, Minus, X } from "../components/icons";
import { useLocale } from "../i18n/LocaleProvider";
import { derivePanel } from "./derive";
import styles from "./UpdatePanel.module.css";
import { type UpdateController, updateController } from "./updateController";
import type { UpdateState } from "./types";

export function useUpdateState(controller: UpdateController = updateController): UpdateState {
  return useSyncExternalStore(controller.store.subscribe, controller.store.get, controller.store.get);
}

export function UpdatePanel({
  floating = false,
  controller = updateController,
}: {
  floating?: boolean;
  controller?: UpdateController;
}) {
  const { t, locale } = useLocale();
  const s = useUpdateState(controller);
  const v = derivePanel(s, locale);
  const [minimizedFor, setMinimizedFor] = useState<string | null>(null);
  const chipRef = useRef<HTMLButtonElement>(null);
  const minimizeRef = useRef<HTMLButtonElement>(null);
  const focusNext = useRef<"chip" | "minimize" | null>(null);
  const minimized = floating && minimizedFor !== null && minimizedFor === s.latestVersion;

  useEffect(() => {
    if (focusNext.current === "chip") chipRef.current?.focus();
    if (focusNext.current === "minimize") minimizeRef.current?.focus();
    focusNext.current = null;
  }, [minimized]);

  const message = t(`updates.${v.message}`, { version: s.latestVersion });
  const knownTotal = s.totalBytes > 0;

  if (minimized) {
    return (
      <button
        ref={chipRef}
        type="button"
        className={styles.chip}
        aria-label={t("updates.expand")}
        aria-expanded={false}
        onClick={() => {
          focusNext.current = "minimize";
          setMinimizedFor(null);
        }}
      >
        <Download size={16} aria-hidden />
        <span>{v.progressing ? t("updates.compactProgress", { percent: v.percent }) : message}</span>
        <ChevronUp size={14} aria-hidden />
      </button>
    );
  }

  const showStatus = s.stage !== "idle" && !(s.stage === "available" && !floating);
  const installLabel =
    s.installMode === "installer"
      ? t("updates.startInstaller")
      : s.installMode === "manual"
        ? t("updates.openFolder")
        : t("updates.install");
  const tag = s.channel === "dev" ? "Dev" : s.channel === "beta" ? "Beta" : null;

  return (
    <section
      className={floating ? `${styles.panel} ${styles.floating}` : styles.panel}
      aria-label={t("updates.title")}
    >
      <div className={styles.header}>
        {floating && <Download size={22} className={styles.brandIcon} aria-hidden />}
        <div className={styles.heading}>
          <h3 className={styles.title}>{t("updates.title")}</h3>
          {tag && <span className={styles.tag}>{tag}</span>}
        </div>
        {floating && (
          <Button
            ref={minimizeRef}
            size="sm"
            iconOnly
            aria-label={t("updates.minimize")}
            onClick={() => {
              focusNext.current = "chip";
              setMinimizedFor(s.latestVersion);
            }}
          >
            <Minus size={16} aria-hidden />
          </Button>
        )}
        {floating && !v.working && (
          <Button size="sm" iconOnly aria-label={t("updates.later")} onClick={() => controller.dismiss()}>
            <X size={16} aria-hidden />
          </Button>
        )}
      </div>

      <div className={styles.versions}>
        {s.currentVersion && (
          <span>
            {t("updates.currentLabel")} {s.currentVersion}
          </span>
        )}
        {v.newer && (
          <span>
            {t("updates.latestLabel")} <span className={styles.latest}>{s.latestVersion}</span>
          </span>
        )}
      </div>

      {showStatus && (
        <div className={styles.statusRow}>
          <span role={s.stage === "failed" ? "alert" : "status"} className={s.stage === "failed" ? styles.failed : undefined}>
            {message}
          </span>
          {v.progressing && knownTotal && <span className={styles.percent}>{v.percent}%</span>}
        </div>
      )}

      {v.progressing && (
        <>
          <div
            className={styles.bar}
            role="progressbar"
            aria-label={t("updates.progress")}
            aria-valuemin={0}
            aria-valuemax={100}
            aria-valuenow={knownTotal ? v.percent : undefined}
            aria-valuetext={knownTotal ? `${v.percent}%, ${v.bytesText}` : t("updates.unknownSize")}
          >
            {knownTotal ? (
              <div className={styles.fill} style={{ width: `${v.percent}%` }} />
            ) : (
              <div className={styles.sweep} />
            )}
          </div>
          <div className={styles.bytes}>{knownTotal ? v.bytesText : t("updates.unknownSize")}</div>
        </>
      )}

      {v.resumable && <div className={styles.bytes}>{t("updates.savedProgress")}</div>}

      {!floating && v.newer && s.releaseNotes.length > 0 && (
        <details>
          <summary>{t("updates.notes")}</summary>
          <ul className={styles.notes}>
            {s.releaseNotes.map((note, i) => (
              <li key={i}>{note}</li>
            ))}
          </ul>
        </details>
      )}

      <div className={styles.actions}>
        {v.canCheck && (
          <Button disabled={s.stage === "disabled"} onClick={() => void controller.refresh()}>
            {s.stage === "failed" ? t("updates.retryCheck") : t("updates.check")}
          </Button>
        )}
        {v.canDownload && (
          <Button variant="primary" onClick={() => void controller.action("update_download")}>
            {v.resumable ? t("updates.resume") : t("updates.download")}
          </Button>
        )}
        {v.progressing && (
          <Button onClick={() => void controller.action("update_cancel")}>{t("updates.cancel")}</Button>
        )}
        {s.stage === "ready" && (
          <Button variant="primary" onClick={() => void controller.action("update_install")}>
            {installLabel}
          </Button>
        )}
      </div>
    </section>
  );
}
