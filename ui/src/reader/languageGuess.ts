// The local guess of a message's language: a trigram detector, loaded as a
// separate script the first time a guess is needed, run on at most two
// samples of the cleaned text.
import type { TranslationLanguage } from "./translationLanguages";

/** Ranked ISO 639-3 candidates with scores, best first. */
export type RankLanguages = (text: string, options: { minLength: number }) => [string, number][];
export type DetectorLoader = () => Promise<RankLanguages>;

const GUESS_WINDOW = 2400;
const MIN_LETTERS = 24;
const SAMPLE = 500;
const ONE_SAMPLE_UP_TO = 650;
const MIN_LEAD = 0.045;

const DETECTOR_CODES: Readonly<Record<string, TranslationLanguage>> = {
  eng: "en",
  cmn: "zh",
  jpn: "ja",
  spa: "es",
  deu: "de",
  kor: "ko",
  por: "pt",
  fra: "fr",
  ita: "it",
  rus: "ru",
  ind: "id",
};

let detector: Promise<RankLanguages> | null = null;

/** The detector script, fetched once; a failed fetch is tried again next time. */
export const loadDetector: DetectorLoader = () => {
  detector ??= import("franc-min").then(
    (module) => module.francAll as unknown as RankLanguages,
    (err: unknown) => {
      detector = null;
      throw err;
    },
  );
  return detector;
};

/** The first 2,400 code units without addresses, quoted lines, digits and punctuation. */
export function cleanGuessText(text: string): string {
  return text
    .slice(0, GUESS_WINDOW)
    .replace(/^>.*$/gm, " ")
    .replace(/https?:\/\/\S*/gi, " ")
    .replace(/(?<!\S)www\.\S*/gi, " ")
    .replace(/\S*@\S*/g, " ")
    .replace(/[^\p{L}\p{M}\s]/gu, " ")
    .trim();
}

function guessSample(rank: RankLanguages, sample: string): TranslationLanguage | null {
  const ranked = rank(sample, { minLength: MIN_LETTERS });
  if (ranked.length === 0) return null;
  const [best, second] = ranked;
  if (second && best[1] - second[1] < MIN_LEAD) return null;
  return DETECTOR_CODES[best[0]] ?? null;
}

/** The language of the text, or null when the text is too short, mixed or not one of the eleven. */
export async function guessLanguage(text: string, load: DetectorLoader = loadDetector): Promise<TranslationLanguage | null> {
  const cleaned = cleanGuessText(text);
  if (cleaned.replace(/\s/g, "").length < MIN_LETTERS) return null;
  try {
    const rank = await load();
    const first = guessSample(rank, cleaned.slice(0, SAMPLE));
    if (!first || cleaned.length <= ONE_SAMPLE_UP_TO) return first;
    return guessSample(rank, cleaned.slice(-SAMPLE)) === first ? first : null;
  } catch {
    return null;
  }
}
