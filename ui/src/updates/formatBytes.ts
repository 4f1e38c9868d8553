// A byte count as the update panel shows it: GB, MB and KB in powers of ten
// with at most one decimal, B without one.
export function formatBytes(count: number, locale?: string): string {
  const units: [number, string][] = [
    [1_000_000_000, "GB"],
    [1_000_000, "MB"],
    [1_000, "KB"],
  ];
  for (const [size, unit] of units) {
    if (count >= size) {
      return `${(count / size).toLocaleString(locale, { maximumFractionDigits: 1 })} ${unit}`;
    }
  }
  return `${count.toLocaleString(locale, { maximumFractionDigits: 0 })} B`;
}
