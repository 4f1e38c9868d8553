import { useState } from "react";
import { Button } from "../components/Button";
import { cx } from "../components/cx";
import { Paperclip, TriangleAlert } from "../components/icons";
import { Modal } from "../components/Modal";
import { useT } from "../i18n/LocaleProvider";
import type { AttachmentInfo } from "../mail/types";
import styles from "./AttachmentList.module.css";
import { formatSize } from "./formatSize";

export interface AttachmentListProps {
  attachments: readonly AttachmentInfo[];
  onDownload: (filename: string, id?: string) => void;
}

/** Safe attachments download on a click; a dangerous one asks first. */
export function AttachmentList({ attachments, onDownload }: AttachmentListProps) {
  const t = useT();
  const [warning, setWarning] = useState<AttachmentInfo | null>(null);
  if (attachments.length === 0) return null;
  const download = (a: AttachmentInfo) => onDownload(a.filename, a.id);
  return (
    <div className={styles.list}>
      {attachments.map((a) => (
        <button
          key={a.id ?? a.filename}
          type="button"
          className={cx(styles.att, a.dangerous && styles.attDanger)}
          onClick={() => (a.dangerous ? setWarning(a) : download(a))}
        >
          <Paperclip size={16} aria-hidden="true" />
          <span className={styles.name}>{a.filename}</span>
          <span className={styles.size}>{formatSize(a.size)}</span>
          {a.dangerous && <TriangleAlert size={14} className={styles.warnText} aria-hidden="true" />}
        </button>
      ))}
      <Modal open={warning !== null} title={t("reader.dangerousAttachment")} onClose={() => setWarning(null)}>
        <p>{t("reader.dangerousFileDesc", { filename: warning?.filename ?? "" })}</p>
        <div className={styles.modalActions}>
          <Button onClick={() => setWarning(null)}>{t("reader.cancel")}</Button>
          <Button
            variant="danger"
            onClick={() => {
              if (warning) download(warning);
              setWarning(null);
            }}
          >
            {t("reader.downloadAnyway")}
          </Button>
        </div>
      </Modal>
    </div>
  );
}
