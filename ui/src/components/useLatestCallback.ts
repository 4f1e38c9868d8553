// A function that stays the same from draw to draw and calls the newest one
// given, so a memoised child handed it does not draw again for a new closure.
import { useCallback, useRef } from "react";

export function useLatestCallback<Args extends unknown[], Result>(fn: (...args: Args) => Result): (...args: Args) => Result {
  const latest = useRef(fn);
  latest.current = fn;
  return useCallback((...args: Args) => latest.current(...args), []);
}
