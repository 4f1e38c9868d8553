// The composer's code, loaded on its first use and shared by the window's
// lazy composer and the opening that waits for it: a composer is opened
// only once it can be drawn, so a dialog never stands empty while it loads.
type ComposerModule = typeof import("./Composer");

let loading: Promise<ComposerModule> | null = null;

export function loadComposerModule(): Promise<ComposerModule> {
  if (!loading) {
    loading = import("./Composer");
    // A failed load is tried again on the next use.
    loading.catch(() => {
      loading = null;
    });
  }
  return loading;
}
