export type ThemePreference = "light" | "dark" | "system";
export type AppliedTheme = "light" | "dark";

export const THEME_STORAGE_KEY = "kiv-mail-theme";

const DARK_QUERY = "(prefers-color-scheme: dark)";

function isPreference(value: unknown): value is ThemePreference {
  return value === "light" || value === "dark" || value === "system";
}

export function readThemePreference(): ThemePreference {
  try {
    const stored = window.localStorage.getItem(THEME_STORAGE_KEY);
    return isPreference(stored) ? stored : "system";
  } catch {
    return "system";
  }
}

function systemQuery(): MediaQueryList | null {
  try {
    return typeof window.matchMedia === "function" ? window.matchMedia(DARK_QUERY) : null;
  } catch {
    return null;
  }
}

export function systemTheme(): AppliedTheme {
  return systemQuery()?.matches ? "dark" : "light";
}

export function applyTheme(preference: ThemePreference): AppliedTheme {
  const applied = preference === "system" ? systemTheme() : preference;
  document.documentElement.dataset.theme = applied;
  return applied;
}

export function setThemePreference(preference: ThemePreference): void {
  try {
    window.localStorage.setItem(THEME_STORAGE_KEY, preference);
  } catch {
    // Applied anyway; only the memory of the choice is lost.
  }
  applyTheme(preference);
}

/** Calls the handler whenever the system colour scheme changes. */
export function watchSystemTheme(handler: () => void): () => void {
  const query = systemQuery();
  if (!query || typeof query.addEventListener !== "function") return () => {};
  const listener = () => handler();
  query.addEventListener("change", listener);
  return () => query.removeEventListener("change", listener);
}
