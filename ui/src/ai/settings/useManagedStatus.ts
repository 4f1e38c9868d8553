// The managed service's status while the settings panel is open; only the
// newest refresh's answer is applied.
import { useCallback, useEffect, useRef, useState } from "react";
import { invokeCommand } from "../../commands";
import { useT } from "../../i18n/LocaleProvider";
import { accountErrorText, asErrorObject } from "../account/status";
import type { ManagedStatus } from "./types";

export interface ManagedStatusState {
  status: ManagedStatus | null;
  error: string;
  loading: boolean;
  refresh: () => void;
}

export function useManagedStatus(): ManagedStatusState {
  const t = useT();
  const tRef = useRef(t);
  tRef.current = t;
  const [status, setStatus] = useState<ManagedStatus | null>(null);
  const [error, setError] = useState("");
  const [loading, setLoading] = useState(false);
  const generation = useRef(0);

  const refresh = useCallback(() => {
    const mine = ++generation.current;
    setLoading(true);
    setStatus(null);
    setError("");
    void invokeCommand<ManagedStatus>("ai_managed_status").then((answer) => {
      if (mine !== generation.current) return;
      setLoading(false);
      if (answer.ok && answer.data && typeof answer.data === "object") setStatus(answer.data);
      else if (!answer.ok) setError(accountErrorText(tRef.current, asErrorObject(answer.error)));
    });
  }, []);

  useEffect(() => {
    refresh();
    return () => {
      generation.current += 1;
    };
  }, [refresh]);

  return { status, error, loading, refresh };
}
