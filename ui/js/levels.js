// Every level figure of the page in one form, so that no value moves what is
// around it: one decimal; silence, the engine's floor of -120 dB (it never
// sends less) and anything lower, as -∞; no reading (not a number, NaN, +∞)
// as a dash. The style sheet's `.level` gives the figure tabular digits and a
// width of its own, in which the longest ("-119.9 dB") fits.

// At or below this a level reads as silence: -119.95 and lower round to the floor.
export const SILENCE_DB = -119.95;

// A level in dB with its unit ('dB', 'dBu', 'LUFS'; '' for none).
export function levelText(db, unit = 'dB') {
  if (typeof db !== 'number' || Number.isNaN(db) || db === Infinity) return '\u2013';
  const tail = unit ? ` ${unit}` : '';
  if (db <= SILENCE_DB) return `-\u221e${tail}`;
  const text = db.toFixed(1);
  return `${text === '-0.0' ? '0.0' : text}${tail}`;
}

// A linear amplitude (an RMS, a peak; 0 is silence) as levelText shows it in dB.
export function amplitudeText(linear, unit = 'dB') {
  if (typeof linear !== 'number' || !(linear >= 0)) return '\u2013';
  return levelText(linear > 0 ? 20 * Math.log10(linear) : -Infinity, unit);
}
