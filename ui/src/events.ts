// Subscriptions to the back end's events. They exist only inside the shell;
// a failed subscription leaves the UI without that event and nothing else.
import { useEffect, useRef } from "react";
import { getBridge, type BridgeEvent, type Unlisten } from "./bridge";

export type EventHandler<T> = (event: BridgeEvent<T>) => void;

/**
 * Unlisten functions of one owner. After `dispose`, a subscription that
 * resolves late is ended as soon as it arrives.
 */
export class Subscriptions {
  private unlistens: Unlisten[] = [];
  private disposed = false;

  get isDisposed(): boolean {
    return this.disposed;
  }

  add(pending: Promise<Unlisten | null>): void {
    pending.then(
      (unlisten) => {
        if (!unlisten) return;
        if (this.disposed) safeCall(unlisten);
        else this.unlistens.push(unlisten);
      },
      () => {},
    );
  }

  dispose(): void {
    this.disposed = true;
    const pending = this.unlistens;
    this.unlistens = [];
    pending.forEach(safeCall);
  }
}

function safeCall(fn: () => void): void {
  try {
    fn();
  } catch {
    // Ending a subscription that the shell already dropped is harmless.
  }
}

/** Subscribes through the bridge; null outside the shell or when it fails. */
export async function listenEvent<T>(event: string, handler: EventHandler<T>): Promise<Unlisten | null> {
  const bridge = getBridge();
  if (!bridge) return null;
  try {
    return await bridge.listen<T>(event, handler);
  } catch {
    return null;
  }
}

/**
 * Keeps the component subscribed to the named events while it is mounted.
 * The handlers may change between renders; the latest one is called, and
 * nothing is called after unmount.
 */
export function useBridgeEvents(handlers: Record<string, EventHandler<never>>): void {
  const latest = useRef(handlers);
  latest.current = handlers;
  const names = Object.keys(handlers).sort().join("\n");

  useEffect(() => {
    const subs = new Subscriptions();
    for (const name of names.split("\n").filter(Boolean)) {
      subs.add(
        listenEvent<unknown>(name, (event) => {
          if (subs.isDisposed) return;
          const handler = latest.current[name] as EventHandler<unknown> | undefined;
          handler?.(event);
        }),
      );
    }
    return () => subs.dispose();
  }, [names]);
}

export function useBridgeEvent<T>(name: string, handler: EventHandler<T>): void {
  useBridgeEvents({ [name]: handler as EventHandler<never> });
}
