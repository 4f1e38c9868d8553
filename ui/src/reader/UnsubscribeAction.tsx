// The reader's unsubscribe row: a mail button that opens a prepared draft
// and a web button that, after a confirmation naming the host, hands the
// address to the system browser. The program itself never calls it.
import { useEffect, useRef, useState } from "react";
import { Button } from "../components/Button";
import { openExternal } from "../commands";
import { useLocale } from "../i18n/LocaleProvider";
import { fetchUnsubscribeInfo, parseMailto, unsubscribeHost, type UnsubscribeDraft, type UnsubscribeInfo } from "./unsubscribe";
import styles from "./UnsubscribeAction.module.css";

export interface UnsubscribeActionProps {
  messageId: string;
  onCompose?: (draft: UnsubscribeDraft) => void;
  open?: (url: string) => unknown;
}

export function UnsubscribeAction({ messageId, onCompose, open = openExternal }: UnsubscribeActionProps) {
  const { t } = useLocale();
  const [info, setInfo] = useState<UnsubscribeInfo | null>(null);
  const [confirming, setConfirming] = useState(false);
  const shown = useRef(messageId);

  useEffect(() => {
    shown.current = messageId;
    setInfo(null);
    setConfirming(false);
    void fetchUnsubscribeInfo(messageId).then((data) => {
      if (shown.current === messageId && data) setInfo(data);
    });
  }, [messageId]);

  if (!info || (!info.mailto && !info.http)) return null;
  if (confirming) {
    return (
      <div className={styles.confirm} data-testid="unsubscribe-confirm">
        <span className={styles.text}>{t("reader.unsubscribe.confirmBody", { host: unsubscribeHost(info.http) })}</span>
        <Button size="sm" data-testid="unsubscribe-confirm-cancel" onClick={() => setConfirming(false)}>
          {t("common.cancel")}
        </Button>
        <Button
          size="sm"
          variant="primary"
          data-testid="unsubscribe-confirm-ok"
          onClick={() => {
            setConfirming(false);
            void open(info.http);
          }}
        >
          {t("reader.unsubscribe.confirmOk")}
        </Button>
      </div>
    );
  }
  return (
    <div className={styles.wrap} data-testid="unsubscribe-button">
      {info.mailto && (
        <Button size="sm" data-testid="unsubscribe-mailto" onClick={() => onCompose?.(parseMailto(info.mailto))}>
          {t("reader.unsubscribe.action")}
        </Button>
      )}
      {info.http && (
        <Button
          size="sm"
          data-testid="unsubscribe-http"
          title={info.oneClick ? t("reader.unsubscribe.oneClick") : undefined}
          onClick={() => setConfirming(true)}
        >
          {t("reader.unsubscribe.action")}
        </Button>
      )}
    </div>
  );
}
