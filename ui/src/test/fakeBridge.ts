// A bridge object for unit tests, shaped like the one the shell injects.
import { vi } from "vitest";
import { BRIDGE_GLOBAL, type BridgeEvent, type KivBridge, type Unlisten } from "../bridge";

export interface FakeBridge extends KivBridge {
  emit(event: string, payload: unknown): void;
  listeners: Map<string, Set<(event: BridgeEvent) => void>>;
}

export function installFakeBridge(invoke: KivBridge["invoke"] = async () => ({ ok: true, data: null })): FakeBridge {
  const listeners = new Map<string, Set<(event: BridgeEvent) => void>>();
  const bridge: FakeBridge = {
    invoke: vi.fn(invoke),
    listen: vi.fn(async (event: string, handler: (event: BridgeEvent<never>) => void): Promise<Unlisten> => {
      const set = listeners.get(event) ?? new Set();
      const h = handler as (event: BridgeEvent) => void;
      set.add(h);
      listeners.set(event, set);
      return () => set.delete(h);
    }) as KivBridge["listen"],
    window: {
      isMaximized: vi.fn(async () => false),
      minimize: vi.fn(async () => {}),
      toggleMaximize: vi.fn(async () => {}),
      close: vi.fn(async () => {}),
      startDragging: vi.fn(async () => {}),
      onResized: vi.fn(async () => () => {}),
    },
    listeners,
    emit(event, payload) {
      for (const handler of listeners.get(event) ?? []) handler({ event, payload });
    },
  };
  window[BRIDGE_GLOBAL] = bridge;
  return bridge;
}
