// What the impulse cabinet's analyses say, in words: the engine's alignment of
// the card's impulses ("irAlignment") and the designed cabinet's settings
// fitted to its impulse ("simpleCabIrMatch"), and the preview waveforms the
// alignment sends. No DOM: analysis.js draws what these return.
import { formatValue, switchStates } from './controls.js';

// A resource reference that names something the engine can find.
function locates(ref) {
  return !!ref && typeof ref === 'object' && !!(ref.resourceId || ref.filePath || ref.embeddedId);
}

// The cabinet's two impulses as the effect fills its slots: A from the node's
// first resource, B from its second.
export function cabinetImpulses(node) {
  const resources = Array.isArray(node && node.resources) ? node.resources : [];
  return { a: locates(resources[0]) ? resources[0] : null, b: locates(resources[1]) ? resources[1] : null };
}

// The request that compares the card's impulses (one alone gives its waveform and level).
export function alignmentRequest(node, requestId) {
  const { a, b } = cabinetImpulses(node);
  const message = { type: 'analyzeIrAlignment', requestId };
  if (a) message.irA = a;
  if (b) message.irB = b;
  return message;
}

// A preview waveform: little-endian 32-bit floats in Base64.
export function decodeWaveform(text) {
  if (typeof text !== 'string' || text === '') return new Float32Array(0);
  let binary;
  try {
    binary = atob(text);
  } catch {
    return new Float32Array(0);
  }
  const count = Math.floor(binary.length / 4);
  const view = new DataView(new ArrayBuffer(count * 4));
  for (let i = 0; i < count * 4; i += 1) view.setUint8(i, binary.charCodeAt(i));
  const samples = new Float32Array(count);
  for (let i = 0; i < count; i += 1) samples[i] = view.getFloat32(i * 4, true);
  return samples;
}

// An SVG path of the samples on a plot `width` by `height`, zero across the
// middle and `peak` at the edges: per column of the plot the lowest and the
// highest sample that falls in it, so that no spike is lost however long the
// preview is.
export function waveformPath(samples, width, height, peak) {
  const n = samples.length;
  if (n === 0 || !(peak > 0)) return '';
  const columns = Math.max(1, Math.min(n, Math.round(width)));
  const y = (s) => Math.round((height / 2) * (1 - Math.max(-1, Math.min(1, s / peak))) * 100) / 100;
  const parts = [];
  for (let c = 0; c < columns; c += 1) {
    const from = Math.floor((c * n) / columns);
    const to = Math.max(from + 1, Math.floor(((c + 1) * n) / columns));
    let low = Infinity;
    let high = -Infinity;
    for (let i = from; i < to; i += 1) {
      low = Math.min(low, samples[i]);
      high = Math.max(high, samples[i]);
    }
    const x = Math.round(((c + 0.5) * width * 100) / columns) / 100;
    parts.push(`${c === 0 ? 'M' : 'L'}${x} ${y(high)}`, `L${x} ${y(low)}`);
  }
  return parts.join(' ');
}

export function peakOf(...signals) {
  let peak = 0;
  for (const samples of signals) for (const s of samples) peak = Math.max(peak, Math.abs(s));
  return peak;
}

const signed = (value, decimals) => {
  const text = Math.abs(value).toFixed(decimals);
  if (Number(text) === 0) return (0).toFixed(decimals);
  return `${value > 0 ? '+' : '−'}${text}`;
};
const isNumber = (value) => typeof value === 'number' && Number.isFinite(value);

// A normalising gain (to unit energy) as the level change it makes.
export function gainText(gain) {
  return isNumber(gain) && gain > 0 ? `${signed(20 * Math.log10(gain), 1)} dB` : '–';
}

// The alignment reply as rows of [label, text], or null for an error reply.
// The offset is the engine's: positive when IR A's response comes later than IR B's.
export function alignmentRows(reply) {
  if (!reply || typeof reply.error === 'string') return null;
  const rows = [];
  const both = isNumber(reply.alignedOffsetMs);
  if (both) {
    const offset = reply.alignedOffsetMs;
    const later = Math.abs(offset) < 0.005 ? 'they start together'
      : `IR ${offset > 0 ? 'A' : 'B'} comes ${Math.abs(offset).toFixed(2)} ms later`;
    rows.push(['Offset', `${signed(offset, 2)} ms: ${later}`]);
    rows.push(['Polarity', reply.invertB ? 'IR B is inverted against IR A' : 'IR A and IR B have the same polarity']);
    if (isNumber(reply.match)) rows.push(['Match', `${(reply.match * 100).toFixed(1)} %`]);
    if (isNumber(reply.onsetAMs) && isNumber(reply.onsetBMs))
      rows.push(['Onsets', `IR A ${reply.onsetAMs.toFixed(2)} ms, IR B ${reply.onsetBMs.toFixed(2)} ms`]);
  }
  if ('normalizeGainA' in reply) rows.push(['IR A normalising gain', gainText(reply.normalizeGainA)]);
  if ('normalizeGainB' in reply) rows.push(['IR B normalising gain', gainText(reply.normalizeGainB)]);
  if (!both) rows.push(['Alignment', 'One impulse: nothing to align it with']);
  return rows;
}

// A fitted value as the card would show it: a choice by its label, a switch by
// its state, anything else as the parameter's control reads.
function valueText(value, def) {
  if (def.unit === 'toggle') return switchStates(def)[value > (def.min + def.max) / 2 ? 1 : 0];
  if (Array.isArray(def.labels) && def.labels.length > 0) {
    const label = def.labels[Math.round(value - (def.min || 0))];
    if (typeof label === 'string') return label;
  }
  return formatValue(value, def);
}

// The match reply as rows of [name, value] in the designed cabinet's parameter
// order (its catalogue entry's `parameters`), then how the fit compares with
// the impulse: the error of its shape (a level offset costs it nothing) and
// the level the fitted cabinet plays at against the impulse's; null for an
// error reply.
export function matchRows(reply, parameters) {
  if (!reply || typeof reply.error === 'string' || !reply.params || typeof reply.params !== 'object') return null;
  const rows = [];
  const defs = Array.isArray(parameters) ? parameters : [];
  const listed = new Set();
  for (const def of defs) {
    const value = reply.params[def.key];
    if (!isNumber(value)) continue;
    listed.add(def.key);
    rows.push([def.name || def.key, valueText(value, def)]);
  }
  for (const [key, value] of Object.entries(reply.params))
    if (!listed.has(key) && isNumber(value)) rows.push([key, String(value)]);
  if (isNumber(reply.rmsErrorDb)) {
    const level = isNumber(reply.levelDb) ? ` \u00b7 level ${signed(reply.levelDb, 1)} dB` : '';
    rows.push(['Against the impulse', `shape error ${reply.rmsErrorDb.toFixed(2)} dB${level}`]);
  }
  return rows;
}
