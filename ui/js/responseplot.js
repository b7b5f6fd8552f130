// The response curve of an effect as the engine computes it ("effectResponse":
// "frequencies" in Hz, "magnitudesDb"): a log-frequency axis from 20 Hz to
// 20 kHz across the plot, a dB axis down it, and the curve as a path through
// one point per reply frequency. No DOM: analysis.js draws what these return.

export const LOW_HZ = 20;
export const HIGH_HZ = 20000;

// Where a frequency sits across a plot `width` wide: 20 Hz at 0, 20 kHz at the
// width, equal ratios at equal distances.
export function frequencyX(frequency, width) {
  return (width * Math.log(frequency / LOW_HZ)) / Math.log(HIGH_HZ / LOW_HZ);
}

// The dB range a curve is drawn in: whole 6 dB steps, at least half a dB above
// the loudest point, reaching down to the quietest but spanning 24 to 60 dB, so
// that a flat curve keeps its scale and a cabinet's deep cut-off does not
// flatten everything else. Points below the bottom are drawn on it.
export function dbAxis(magnitudes) {
  const finite = magnitudes.filter(Number.isFinite);
  if (finite.length === 0) return { top: 12, bottom: -24 };
  const top = 6 * Math.ceil((Math.max(...finite) + 0.5) / 6) + 0;  // + 0: never -0
  const lowest = 6 * Math.floor((Math.min(...finite) - 0.5) / 6);
  return { top, bottom: Math.min(top - 24, Math.max(top - 60, lowest)) + 0 };
}

// Where a level sits down a plot `height` high: the axis' top at 0, its bottom
// at the height.
export function dbY(db, axis, height) {
  const clamped = Math.min(axis.top, Math.max(axis.bottom, db));
  return (height * (axis.top - clamped)) / (axis.top - axis.bottom);
}

// The reply's curve, or null when the engine drew none ("supported" false, or
// lists that do not pair up).
export function responseCurve(reply) {
  if (!reply || reply.supported !== true) return null;
  const { frequencies, magnitudesDb } = reply;
  if (!Array.isArray(frequencies) || !Array.isArray(magnitudesDb)) return null;
  if (frequencies.length !== magnitudesDb.length || frequencies.length < 2) return null;
  const pairs = [];
  frequencies.forEach((frequency, i) => {
    const db = magnitudesDb[i];
    if (Number.isFinite(frequency) && frequency > 0 && Number.isFinite(db)) pairs.push({ frequency, db });
  });
  return pairs.length >= 2 ? pairs : null;
}

// The points of the reply's curve on a plot of this size, with the axis they
// were placed on; null when there is no curve.
export function responsePoints(reply, width, height) {
  const curve = responseCurve(reply);
  if (!curve) return null;
  const axis = dbAxis(curve.map((p) => p.db));
  const points = curve.map(({ frequency, db }) => ({
    frequency, db, x: frequencyX(frequency, width), y: dbY(db, axis, height),
  }));
  return { axis, points };
}

const coordinate = (value) => String(Math.round(value * 100) / 100);

// An SVG path through the points in order.
export function curvePath(points) {
  return points.map((p, i) => `${i === 0 ? 'M' : 'L'}${coordinate(p.x)} ${coordinate(p.y)}`).join(' ');
}

// The loudest point of the curve (the first of equals), or null.
export function responsePeak(reply) {
  const curve = responseCurve(reply);
  if (!curve) return null;
  return curve.reduce((best, p) => (p.db > best.db ? p : best));
}

export const FREQUENCY_TICKS = [20, 50, 100, 200, 500, 1000, 2000, 5000, 10000, 20000];

// "20", "500", "1k", "2.5k", "20k".
export function frequencyLabel(frequency) {
  if (frequency < 1000) return String(Math.round(frequency));
  const k = Math.round(frequency / 100) / 10;
  return `${k}k`;
}

// "1.2 kHz", "85 Hz": a frequency in a sentence.
export function frequencyText(frequency) {
  if (frequency >= 1000) return `${(frequency / 1000).toFixed(frequency >= 10000 ? 1 : 2)} kHz`;
  return `${Math.round(frequency)} Hz`;
}

// "+3.0 dB", "−6.5 dB", "0.0 dB".
export function dbText(db) {
  const text = Math.abs(db).toFixed(1);
  if (text === '0.0') return '0.0 dB';
  return `${db > 0 ? '+' : '−'}${text} dB`;
}

// The levels marked on the dB axis: every 6 dB, or every 12 dB past a 36 dB span.
export function dbTicks(axis) {
  const step = axis.top - axis.bottom > 36 ? 12 : 6;
  const ticks = [];
  for (let db = axis.top; db >= axis.bottom; db -= step) ticks.push(db);
  return ticks;
}
