// The floating update notice in the lower right corner. It starts the
// controller when first mounted and stops it when it goes away; it stays
// mounted while hidden, so the controller runs for the life of the window.
import { useEffect } from "react";
import { announces } from "./derive";
import styles from "./UpdatePanel.module.css";
import { UpdatePanel, useUpdateState } from "./UpdatePanel";
import { type UpdateController, updateController } from "./updateController";

export function UpdateNotice({
  suppressed,
  controller = updateController,
}: {
  suppressed: boolean;
  controller?: UpdateController;
}) {
  const s = useUpdateState(controller);
  useEffect(() => {
    controller.start();
    return () => controller.stop();
  }, [controller]);
  const shown = !suppressed && announces(s) && s.dismissedVersion !== s.latestVersion;
  if (!shown) return null;
  return (
    <div className={styles.notice}>
      <UpdatePanel floating controller={controller} />
    </div>
  );
}
