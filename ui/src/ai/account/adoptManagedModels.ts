// Puts the managed service's first model into the empty assistant and
// summarizer slots of the AI configuration.
import { invokeCommand } from "../../commands";

interface Slot {
  providerId?: string;
  modelId?: string;
  baseUrl?: string;
  format?: string;
  [key: string]: unknown;
}

type Config = Record<string, unknown> & { assistant?: Slot; summarizer?: Slot };

const isEmptySlot = (slot: Slot | undefined) => !slot?.providerId && !slot?.modelId && !slot?.baseUrl;

/** True when it stored a changed configuration; false on any failure or when nothing changed. */
export async function adoptManagedModels(): Promise<boolean> {
  const status = await invokeCommand<{ models?: { id?: unknown }[] }>("ai_managed_status");
  if (!status.ok) return false;
  const first = status.data?.models?.[0];
  if (!first || typeof first.id !== "string") return false;
  const config = await invokeCommand<Config>("ai_config_get");
  if (!config.ok || config.data === null || typeof config.data !== "object") return false;
  const cfg: Config = { ...config.data };
  const managed: Slot = { providerId: "kiv-managed", modelId: first.id, baseUrl: "kiv-managed", format: "kiv_managed" };
  let changed = false;
  for (const name of ["assistant", "summarizer"] as const) {
    if (isEmptySlot(cfg[name])) {
      cfg[name] = { ...(cfg[name] ?? {}), ...managed };
      changed = true;
    }
  }
  if (!changed) return false;
  const stored = await invokeCommand("ai_config_set", { cfg });
  return stored.ok;
}
