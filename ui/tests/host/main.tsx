// A host page for the smart views, which the window's frame does not show:
// the suggestion center, the schedule view and the smart inbox groups
// stacked as a folder list would hold them, over the shell's bridge. The
// folder comes from the address ("#folder=<id>"); what the views hand their
// host is recorded in window.__smartHostCalls for the test to read.
import { useEffect, useState } from "react";
import { createRoot } from "react-dom/client";
import { LocaleProvider } from "../../src/i18n/LocaleProvider";
import { InboxGroups } from "../../src/smart/InboxGroups";
import { ScheduleView } from "../../src/smart/ScheduleView";
import { SuggestionCenter } from "../../src/smart/SuggestionCenter";
import "../../src/theme/tokens.css";

declare global {
  interface Window {
    __smartHostCalls: { name: string; args: unknown[] }[];
  }
}

window.__smartHostCalls = [];
const record =
  (name: string) =>
  (...args: unknown[]) =>
    window.__smartHostCalls.push({ name, args });

const folderFromAddress = () => new URLSearchParams(location.hash.slice(1)).get("folder");

function Host() {
  const [folderId, setFolderId] = useState(folderFromAddress);
  const [selected, setSelected] = useState<string | null>(null);
  useEffect(() => {
    const follow = () => setFolderId(folderFromAddress());
    window.addEventListener("hashchange", follow);
    return () => window.removeEventListener("hashchange", follow);
  }, []);
  const now = Math.floor(Date.now() / 1000);
  return (
    <div data-testid="smart-host" style={{ width: 320 }}>
      <SuggestionCenter digest={null} followUp={[]} unsubscribe={[]} onRefresh={record("refreshSuggestions")} />
      <ScheduleView now={now} events={[]} onRefresh={record("refreshSchedule")} onCreate={record("createEvent")} />
      <InboxGroups
        folderId={folderId}
        selectedMessageId={selected}
        onSelectMessage={(id) => {
          setSelected(id);
          record("select")(id);
        }}
        onCorrect={record("correct")}
        onCleanup={record("cleanup")}
        onApplySuggestion={record("applySuggestion")}
        onDismissSuggestion={record("dismissSuggestion")}
      />
    </div>
  );
}

createRoot(document.getElementById("root")!).render(
  <LocaleProvider>
    <Host />
  </LocaleProvider>,
);
