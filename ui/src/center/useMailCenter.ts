// The mail-center state of the window: the connected mailboxes, their
// sidebar folders with unread counts and totals, the mailbox view being
// shown, and the signals that view watches. A newer round of count requests
// makes the answers of the older one void.
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import { firstCenterAccounts } from "../app/firstInbox";
import { CenterError, centerCall, centerFolders, centerRequest, type CenterAccount, type UnreadCounts } from "./client";

export interface CenterSelection {
  accountId: string;
  view: string;
}

const isActive = (a: CenterAccount) => !a.disabled && !a.blocked;

function readCounts(data: unknown): UnreadCounts {
  const counts: UnreadCounts = {};
  if (data && typeof data === "object" && !Array.isArray(data)) {
    for (const [view, n] of Object.entries(data)) if (typeof n === "number" && Number.isFinite(n)) counts[view] = n;
  }
  return counts;
}

export function useMailCenter() {
  // The document's answer, drawn by the first render in place of the first load.
  const [start] = useState(firstCenterAccounts);
  const [accounts, setAccountsState] = useState<CenterAccount[]>(start ?? []);
  const accountsRef = useRef<CenterAccount[]>(accounts);
  const [loading, setLoading] = useState(start === null);
  const [counts, setCounts] = useState<Record<string, UnreadCounts>>({});
  const [totals, setTotals] = useState<Record<string, number>>({});
  const [selection, setSelection] = useState<CenterSelection | null>(null);
  const [composeSignal, setComposeSignal] = useState(0);
  const [refreshSignal, setRefreshSignal] = useState(0);
  const [query, setQuery] = useState("");
  const countRound = useRef(0);

  const refresh = useCallback(async (): Promise<CenterAccount[]> => {
    const answer = await centerCall<{ accounts?: unknown }>("center_accounts");
    if (!answer || typeof answer !== "object" || !Array.isArray(answer.accounts)) throw new CenterError("MAIL_PROTOCOL");
    const list = answer.accounts as CenterAccount[];
    accountsRef.current = list;
    setAccountsState(list);
    setSelection((s) => (s && list.some((a) => a.id === s.accountId && !a.disabled) ? s : null));
    return list;
  }, []);

  // The first load, from the first commit (as the mailbox's); a failure leaves the list empty.
  useLayoutEffect(() => {
    if (start) return;
    void refresh()
      .catch(() => {})
      .finally(() => setLoading(false));
  }, [start, refresh]);

  useEffect(() => {
    const round = ++countRound.current;
    for (const account of accounts.filter(isActive)) {
      centerRequest(account.id, { method: "GET", path: "/unread-counts" }).then(
        (answer) => {
          if (countRound.current === round) setCounts((all) => ({ ...all, [account.id]: readCounts(answer.data) }));
        },
        () => {
          if (countRound.current !== round) return;
          setCounts((all) => {
            const { [account.id]: _gone, ...rest } = all;
            return rest;
          });
        },
      );
    }
  }, [accounts, refreshSignal]);

  const folders = useMemo(
    () =>
      accounts.flatMap((account) =>
        centerFolders(account, isActive(account) ? counts[account.id] : undefined).map((f) => ({
          ...f,
          totalCount: totals[f.id] ?? -1,
        })),
      ),
    [accounts, counts, totals],
  );

  const select = useCallback((accountId: string, view: string) => {
    setSelection({ accountId, view });
    setQuery("");
    setComposeSignal(0);
  }, []);
  const clear = useCallback(() => {
    setSelection(null);
    setQuery("");
  }, []);
  const write = useCallback(() => setComposeSignal((n) => n + 1), []);
  const sync = useCallback(() => setRefreshSignal((n) => n + 1), []);
  const search = useCallback((text: string) => setQuery(text), []);
  const updateTotal = useCallback((accountId: string, view: string, total: number) => {
    setTotals((all) => (all[`${accountId}:${view}`] === total ? all : { ...all, [`${accountId}:${view}`]: total }));
  }, []);

  return {
    accounts,
    accountsRef,
    loading,
    folders,
    selection,
    composeSignal,
    refreshSignal,
    query,
    refresh,
    select,
    clear,
    write,
    sync,
    search,
    updateTotal,
  };
}

export type MailCenter = ReturnType<typeof useMailCenter>;
