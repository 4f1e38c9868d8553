import { cx } from "./cx";
import styles from "./Avatar.module.css";

/** Index into the eight palette tokens; the same name always gets the same one. */
export function avatarPaletteIndex(name: string): number {
  let h = 0;
  for (let i = 0; i < name.length; i++) {
    h = (Math.imul(h, 31) + name.charCodeAt(i)) | 0;
  }
  return Math.abs(h) % 8;
}

export function avatarInitial(name: string): string {
  const trimmed = name.trim();
  if (!trimmed) return "?";
  // The first character, not the first UTF-16 unit, so that a surrogate pair stays whole.
  return Array.from(trimmed)[0].toUpperCase();
}

export function Avatar({ name, size = "md" }: { name: string; size?: "md" | "sm" }) {
  const palette = styles[`p${avatarPaletteIndex(name)}`];
  return (
    <span className={cx(styles.avatar, size === "sm" && styles.sm, palette)} aria-hidden="true">
      {avatarInitial(name)}
    </span>
  );
}
