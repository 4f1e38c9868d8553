// A small observable store: read the whole state, merge a partial state in,
// subscribe to changes. Merging the state object itself changes nothing.
export interface Store<T> {
  get(): T;
  merge(partial: Partial<T>): void;
  subscribe(listener: () => void): () => void;
}

export function createStore<T extends object>(initial: T): Store<T> {
  let state = initial;
  const listeners = new Set<() => void>();
  return {
    get: () => state,
    merge(partial) {
      if (partial === state) return;
      state = { ...state, ...partial };
      for (const listener of [...listeners]) listener();
    },
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
  };
}
