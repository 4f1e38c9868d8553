// What the first frame does not show can wait until the start has ended: the
// window's first render is on the path to its painted inbox.
import { useEffect, useState } from "react";
import { windowStartup, type Startup } from "./startup";

/** False while the start is drawing its first inbox, true from its end (at once when no start runs). */
export function useStartupEnded(startup: Pick<Startup, "afterStartup" | "startupPending"> = windowStartup): boolean {
  const [ended, setEnded] = useState(() => !startup.startupPending());
  useEffect(() => {
    if (ended) return;
    let live = true;
    void startup.afterStartup().then(() => {
      if (live) setEnded(true);
    });
    return () => {
      live = false;
    };
  }, [ended, startup]);
  return ended;
}
