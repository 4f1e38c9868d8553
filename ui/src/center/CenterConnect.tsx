// Device-code sign-in: the user approves this device in the browser, the view
// polls until the approval arrives (at most five minutes), then the user
// picks the mailboxes to add.
import { useEffect, useRef, useState } from "react";
import { Button } from "../components/Button";
import { openExternal } from "../commands";
import { useT } from "../i18n/LocaleProvider";
import styles from "./Center.module.css";
import { centerCall } from "./client";

export const CONNECT_POLL_MS = 3_000;
export const CONNECT_DEADLINE_MS = 300_000;

interface Flow {
  flow: string;
  userCode?: string;
  verificationUrl: string;
}

interface Offered {
  address: string;
  name: string;
}

interface PollAnswer {
  status?: string;
  connection?: { id?: string };
  mailboxes?: { address?: string; name?: string; enabled?: boolean }[];
}

const messageOf = (err: unknown) => (err instanceof Error ? err.message : String(err));

export function CenterConnect({ onAdded }: { onAdded: () => void }) {
  const t = useT();
  const [busy, setBusyState] = useState(false);
  const busyRef = useRef(false);
  const [error, setError] = useState<string | null>(null);
  const [flow, setFlow] = useState<{ value: Flow; deadline: number } | null>(null);
  const [connectionId, setConnectionId] = useState<string | null>(null);
  const [offered, setOffered] = useState<Offered[]>([]);
  const [ticked, setTicked] = useState<ReadonlySet<string>>(new Set());
  const live = useRef(true);
  useEffect(
    () => () => {
      live.current = false;
    },
    [],
  );

  const setBusy = (v: boolean) => {
    busyRef.current = v;
    setBusyState(v);
  };

  const openBrowser = async (url: string) => {
    if ((await openExternal(url)) !== null && live.current) setError(t("center.openFailed"));
  };

  const connect = async () => {
    if (busyRef.current) return;
    setBusy(true);
    setError(null);
    try {
      const { origin } = await centerCall<{ origin: string }>("center_accounts");
      const started = await centerCall<Flow>("center_auth_start", { origin });
      if (!live.current) return;
      setFlow({ value: started, deadline: Date.now() + CONNECT_DEADLINE_MS });
      await openBrowser(started.verificationUrl);
    } catch (err) {
      if (live.current) setError(messageOf(err));
    } finally {
      if (live.current) setBusy(false);
    }
  };

  // One poll 3 s after the flow was kept, each next one 3 s after the answer.
  useEffect(() => {
    if (!flow) return;
    let stopped = false;
    let timer: number | undefined;
    const poll = async () => {
      if (stopped) return;
      if (Date.now() >= flow.deadline) {
        setError(t("center.expired"));
        setFlow(null);
        return;
      }
      try {
        const answer = await centerCall<PollAnswer>("center_auth_poll", { flow: flow.value.flow });
        if (stopped) return;
        if (answer?.status === "authorized") {
          setConnectionId(answer.connection?.id ?? "");
          const list = (answer.mailboxes ?? [])
            .filter((m) => m.enabled === true && typeof m.address === "string")
            .map((m) => ({ address: m.address!, name: m.name ?? "" }));
          setOffered(list);
          setTicked(new Set());
          setFlow(null);
          return;
        }
        timer = window.setTimeout(() => void poll(), CONNECT_POLL_MS);
      } catch (err) {
        if (stopped) return;
        setError(messageOf(err));
        setFlow(null);
      }
    };
    timer = window.setTimeout(() => void poll(), CONNECT_POLL_MS);
    return () => {
      stopped = true;
      window.clearTimeout(timer);
    };
  }, [flow, t]);

  const add = async () => {
    if (!connectionId || busyRef.current) return;
    setBusy(true);
    setError(null);
    try {
      await centerCall("center_accounts_add", { connectionId, addresses: [...ticked] });
      if (live.current) onAdded();
    } catch (err) {
      if (live.current) setError(messageOf(err));
    } finally {
      if (live.current) setBusy(false);
    }
  };

  const toggle = (address: string) =>
    setTicked((current) => {
      const next = new Set(current);
      if (next.has(address)) next.delete(address);
      else next.add(address);
      return next;
    });

  let body;
  if (connectionId !== null) {
    body =
      offered.length === 0 ? (
        <p>{t("center.noMailboxes")}</p>
      ) : (
        <>
          <p>{t("center.choose")}</p>
          {offered.map((m) => (
            <label key={m.address}>
              <input type="checkbox" checked={ticked.has(m.address)} onChange={() => toggle(m.address)} />{" "}
              {`${m.name} · ${m.address}`}
            </label>
          ))}
          <Button variant="primary" disabled={busy || ticked.size === 0} onClick={() => void add()}>
            {t("center.addSelected")}
          </Button>
        </>
      );
  } else if (flow) {
    body = (
      <>
        <p role="status">{t("center.waiting", { code: flow.value.userCode ?? "" })}</p>
        <Button onClick={() => void openBrowser(flow.value.verificationUrl)}>{t("center.continueBrowser")}</Button>
      </>
    );
  } else {
    body = (
      <Button variant="primary" disabled={busy} onClick={() => void connect()}>
        {t("center.connect")}
      </Button>
    );
  }

  return (
    <div className={styles.connect} data-testid="center-connect">
      <h3>{t("center.title")}</h3>
      <p>{t("center.guide")}</p>
      {error && <p role="alert">{error}</p>}
      {body}
    </div>
  );
}
