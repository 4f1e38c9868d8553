// The signed-in vendor identity for the account menu, reloaded on focus and
// on every identity-change event.
import { useEffect, useState } from "react";
import { invokeCommand } from "../../commands";
import { IDENTITY_CHANGED_EVENT, identityOf, normalizeLoginStatus, type AccountProfile, type VendorIdentity } from "./status";

const PENDING_RETRY_MS = 2500;

export function useVendorIdentity(): VendorIdentity | null {
  const [identity, setIdentity] = useState<VendorIdentity | null>(null);
  useEffect(() => {
    let generation = 0;
    let retry: ReturnType<typeof setTimeout> | undefined;
    const load = async () => {
      const mine = ++generation;
      if (retry !== undefined) clearTimeout(retry);
      retry = undefined;
      const status = await invokeCommand("ai_login_status");
      if (mine !== generation || !status.ok || status.data === undefined || status.data === null) return;
      const view = normalizeLoginStatus(status.data);
      if (view === "signedOut") {
        setIdentity(null);
        return;
      }
      if (view === "pending") {
        setIdentity(null);
        retry = setTimeout(() => void load(), PENDING_RETRY_MS);
        return;
      }
      setIdentity({ name: "KIV", email: null, avatarUrl: null });
      const profile = await invokeCommand<AccountProfile>("ai_account_me");
      if (mine !== generation || !profile.ok || !profile.data) return;
      setIdentity(identityOf(profile.data));
    };
    const onChange = () => void load();
    void load();
    window.addEventListener(IDENTITY_CHANGED_EVENT, onChange);
    window.addEventListener("focus", onChange);
    return () => {
      generation++;
      if (retry !== undefined) clearTimeout(retry);
      window.removeEventListener(IDENTITY_CHANGED_EVENT, onChange);
      window.removeEventListener("focus", onChange);
    };
  }, []);
  return identity;
}
