import { lazy, type ComponentType, type LazyExoticComponent } from "react";

/**
 * A named component of a module that loads on the first render needing it,
 * so what the inbox's first paint does not show stays out of the first bundle.
 */
export function lazyNamed<M extends Record<K, ComponentType<any>>, K extends keyof M & string>(
  load: () => Promise<M>,
  name: K,
): LazyExoticComponent<M[K]> {
  return lazy(async () => ({ default: (await load())[name] }));
}
