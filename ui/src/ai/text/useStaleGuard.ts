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
  const first = useRef(true);

  useEffect(() => {
    if (first.current) {
      first.current = false;
      return;
    }
    counter.current += 1;
    resetRef.current();
  }, [value]);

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
