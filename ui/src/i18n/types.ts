export type Locale = "zh-CN" | "en-US";

export const LOCALES: readonly Locale[] = ["zh-CN", "en-US"];

/** A tree of texts: groups and subgroups down to the texts at the leaves. */
export interface Dictionary {
  readonly [name: string]: string | Dictionary;
}

/** Values for the "{name}" markers of a text. */
export type TextValues = Record<string, string | number>;

export type TFunction = (key: string, values?: TextValues) => string;

/**
 * Texts by dotted key and plural category, for the categories other than
 * "other" that a locale's count {n} can fall in; "other" is the dictionary's text.
 */
export type CountForms = Readonly<Record<string, Partial<Record<Exclude<Intl.LDMLPluralRule, "other">, string>>>>;
