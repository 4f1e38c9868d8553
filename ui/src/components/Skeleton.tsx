import { cx } from "./cx";
import styles from "./Misc.module.css";

// Heights the UI uses have classes (the page's style policy keeps sizes out of
// style attributes); any other height is set on the element.
const HEIGHT_CLASSES: Record<number, string | undefined> = {
  12: styles.h12,
  16: styles.h16,
  20: styles.h20,
  24: styles.h24,
  32: styles.h32,
  48: styles.h48,
  56: styles.h56,
  72: styles.h72,
  88: styles.h88,
};

export function Skeleton({ lines = 3, height = 16 }: { lines?: number; height?: number }) {
  const heightClass = HEIGHT_CLASSES[height];
  return (
    <div className={styles.skeleton} aria-hidden="true" data-testid="skeleton">
      {Array.from({ length: Math.max(0, lines) }, (_, i) => (
        <div
          key={i}
          className={cx(styles.bar, heightClass)}
          style={heightClass ? undefined : { height: `${height}px` }}
        />
      ))}
    </div>
  );
}
