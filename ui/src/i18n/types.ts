export type Locale = "zh-CN" | "en-US";

export const LOCALES: readonly Locale[] = ["zh-CN", "en-US"];

/** A tree of texts: groups and subgroups down to the texts at the leaves. */
export interface Dictionary {
  readonly [name: string]: string | Dictionary;
}

/** Values for the "{name}" markers of a text. */
export type TextValues = Record<string, string | number>;

export type TFunction = (key: string, values?: TextValues) => string;
