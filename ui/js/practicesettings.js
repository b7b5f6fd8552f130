// The backing-track player's settings as the page keeps them. The engine does
// not report speed, pitch, gain, balance, equaliser or loop back, so the page
// keeps what it last sent in its UI storage document "ui-practice.json" and
// reads it back after a reload or a restart. Pure helpers: no DOM, no messages
// of their own.
import { clampToDef } from './controls.js';

export const PRACTICE_DOCUMENT = 'ui-practice.json';

export const SPEED_DEF = { min: 25, max: 200, step: 1, unit: '%', default: 100 };
export const PITCH_DEF = { min: -12, max: 12, step: 1, unit: 'st', default: 0 };
export const GAIN_DEF = { min: -60, max: 12, step: 0.1, unit: 'dB', default: 0 };
export const BALANCE_DEF = { min: -1, max: 1, step: 0.01, unit: '', default: 0 };

// The equaliser's band values as "setPracticeToolEq" names them, band by band
// (low shelf, two peaking bands, high shelf).
export const EQ_BANDS = [
  ['lowGain', 'lowFreq', 'lowQ'],
  ['lowMidGain', 'lowMidFreq', 'lowMidQ'],
  ['highMidGain', 'highMidFreq', 'highMidQ'],
  ['highGain', 'highFreq', 'highQ'],
];
export const EQ_KEYS = EQ_BANDS.flat();

const isFinite = (v) => typeof v === 'number' && Number.isFinite(v);
const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);

export function defaultSettings() {
  return { speed: 1, pitch: 0, gainDb: 0, balance: 0, eq: { enabled: false, params: {} }, loop: null };
}

// Track time as minutes, seconds and tenths ("1:05.3").
export function clockTime(value) {
  const v = Math.max(0, isFinite(value) ? value : 0);
  const m = Math.floor(v / 60);
  const s = v - m * 60;
  return `${m}:${s < 10 ? '0' : ''}${s.toFixed(1)}`;
}

// The loop as kept: the track it was set on (its path as the engine named it),
// whether it loops, and the region in seconds (null for none).
function readLoop(loop) {
  if (!isObject(loop) || typeof loop.track !== 'string' || loop.track === '') return null;
  const r = loop.region;
  const region = isObject(r) && isFinite(r.startSec) && isFinite(r.endSec) && r.startSec >= 0 && r.endSec > r.startSec
    ? { startSec: r.startSec, endSec: r.endSec } : null;
  return { track: loop.track, looping: loop.looping === true, region };
}

// A stored document (of any shape) as settings: a member of the wrong kind
// takes its default, numbers are held to the controls' ranges and steps, and
// band values to their descriptions when `bandDefs` (key -> description) is given.
export function readSettings(document, bandDefs = null) {
  const settings = defaultSettings();
  if (!isObject(document)) return settings;
  const held = (value, def, scale = 1) => {
    const v = isFinite(value) ? clampToDef(value * scale, def) : null;
    return v === null ? null : v / scale;
  };
  settings.speed = held(document.speed, SPEED_DEF, 100) ?? settings.speed;
  settings.pitch = held(document.pitch, PITCH_DEF) ?? settings.pitch;
  settings.gainDb = held(document.gainDb, GAIN_DEF) ?? settings.gainDb;
  settings.balance = held(document.balance, BALANCE_DEF) ?? settings.balance;
  if (isObject(document.eq)) {
    settings.eq.enabled = document.eq.enabled === true;
    const params = isObject(document.eq.params) ? document.eq.params : {};
    for (const key of EQ_KEYS) {
      if (!isFinite(params[key])) continue;
      const def = bandDefs && bandDefs.get(key);
      settings.eq.params[key] = def ? clampToDef(params[key], def) : params[key];
    }
  }
  settings.loop = readLoop(document.loop);
  return settings;
}

// The document that keeps these settings (what readSettings reads back).
export function settingsDocument(settings) {
  const loop = settings.loop
    ? { track: settings.loop.track, looping: settings.loop.looping,
        region: settings.loop.region ? { ...settings.loop.region } : null }
    : null;
  return {
    speed: settings.speed, pitch: settings.pitch, gainDb: settings.gainDb, balance: settings.balance,
    eq: { enabled: settings.eq.enabled, params: { ...settings.eq.params } }, loop,
  };
}

// The track gain in dB as the engine's linear gain; the bottom of the range is silence.
export function gainLinear(db) {
  return db <= GAIN_DEF.min ? 0 : 10 ** (db / 20);
}

// The kept loop when it belongs to the track at `path`, its region held to the
// track's `duration` in seconds (none when it starts beyond the end); else null.
export function loopFor(kept, path, duration) {
  if (!kept || kept.track !== path) return null;
  let region = kept.region;
  if (region && duration > 0)
    region = region.startSec < duration ? { startSec: region.startSec, endSec: Math.min(region.endSec, duration) } : null;
  return { looping: kept.looping, region: region ? { ...region } : null };
}

// The requests that give the engine's player these settings after a track
// load: the engine keeps speed, pitch, gain, balance and equaliser over a load
// (and has its defaults after a restart) but clears the loop, so the loop
// (from loopFor, or null) is sent for the track it belongs to only.
export function settingsMessages(settings, loop) {
  const messages = [
    { type: 'setPracticeToolSpeed', ratio: settings.speed },
    { type: 'setPracticeToolPitch', semitones: settings.pitch },
    { type: 'setPracticeToolGain', gain: gainLinear(settings.gainDb) },
    { type: 'setPracticeToolBalance', balance: settings.balance },
    { type: 'setPracticeToolEq', params: { ...settings.eq.params }, enabled: settings.eq.enabled },
  ];
  if (loop && loop.region)
    messages.push({ type: 'setPracticeToolLoopRegion', startSec: loop.region.startSec, endSec: loop.region.endSec,
                    restart: false });
  if (loop && loop.looping) messages.push({ type: 'setPracticeToolLooping', enabled: true });
  return messages;
}

// A trim of a take `length` seconds long to the span from `startSec` to
// `endSec`, as the fractions "trimCapturedRiff" takes; null when the span is empty.
export function trimRatios(startSec, endSec, length) {
  if (!(length > 0) || !isFinite(startSec) || !isFinite(endSec)) return null;
  const start = Math.min(1, Math.max(0, startSec / length));
  const end = Math.min(1, Math.max(0, endSec / length));
  return end > start ? { startRatio: start, endRatio: end } : null;
}
