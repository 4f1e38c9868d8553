// Validity checks for answers that arrive late: a check taken before the
// watched value changed, the vendor identity changed or the owner went away
// reads false. The reset runs on each change of the value and identity.
import { useCallback, useEffect, useRef } from "react";
import { IDENTITY_CHANGED_EVENT } from "../account/status";

export type StaleCheck = () => boolean;

export function useStaleGuard(value: unknown, reset: () => void): () => StaleCheck {
  const counter = useRef(0);
  const resetRef = useRef(reset);
  resetRef.current = reset;
  const seen = useRef(value);

  // A change is counted and reset while rendering, not in an effect: a
  // button painted by this render can be pressed before its effects run,
  // and a check taken then must already stand for the new value, or the
  // answer it guards is dropped (and a late reset would clear it).
  if (!Object.is(seen.current, value)) {
    seen.current = value;
    counter.current += 1;
    resetRef.current();
  }

  useEffect(() => {
    const onIdentity = () => {
      counter.current += 1;
      resetRef.current();
    };
    window.addEventListener(IDENTITY_CHANGED_EVENT, onIdentity);
    return () => {
      window.removeEventListener(IDENTITY_CHANGED_EVENT, onIdentity);
      counter.current += 1;
    };
  }, []);

  return useCallback(() => {
    const taken = counter.current;
    return () => counter.current === taken;
  }, []);
}
