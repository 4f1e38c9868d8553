import { useEffect, useState } from "react";
import styles from "./App.module.css";
import { inShell, isMac } from "./bridge";
import { cx } from "./components/cx";
import { Copy, Minus, Square, X } from "./components/icons";
import { Subscriptions } from "./events";
import { useT } from "./i18n/LocaleProvider";
import { closeWindow, isMaximized, minimizeWindow, onWindowResized, toggleMaximizeWindow } from "./windowOps";

/** Minimise, maximise/restore and close; only inside the shell and never on macOS. */
export function WindowControls() {
  if (!inShell() || isMac()) return null;
  return <Controls />;
}

function Controls() {
  const t = useT();
  const [maximized, setMaximized] = useState(false);

  useEffect(() => {
    const subs = new Subscriptions();
    const refresh = () => {
      void isMaximized().then((value) => {
        if (!subs.isDisposed) setMaximized(value);
      });
    };
    refresh();
    subs.add(onWindowResized(refresh));
    return () => subs.dispose();
  }, []);

  const maxLabel = maximized ? t("window.restore") : t("window.maximize");
  return (
    <div className={styles.winControls} data-testid="window-controls">
      <button
        type="button"
        className={styles.winBtn}
        aria-label={t("window.minimize")}
        title={t("window.minimize")}
        onClick={() => void minimizeWindow()}
      >
        <Minus size={16} />
      </button>
      <button
        type="button"
        className={styles.winBtn}
        aria-label={maxLabel}
        title={maxLabel}
        onClick={() => void toggleMaximizeWindow()}
      >
        {maximized ? <Copy size={15} /> : <Square size={15} />}
      </button>
      <button
        type="button"
        className={cx(styles.winBtn, styles.winClose)}
        aria-label={t("window.close")}
        title={t("window.close")}
        onClick={() => void closeWindow()}
      >
        <X size={16} />
      </button>
    </div>
  );
}
