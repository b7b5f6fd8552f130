// The practice view and its backing-track player (the riff recorder and the
// riff library are riffs.js). What it shows of the track comes from the
// engine's practice messages. The player's settings (speed, pitch, gain,
// balance, equaliser, loop) are not reported back by the engine: the page
// shows what it last sent, clamped as the engine clamps it, keeps it in its
// UI storage document and reads it back after a reload or a restart. After a
// reload the engine still holds those settings, so nothing is sent then (a
// setting sent again would flush what the player has rendered); whenever a
// track is loaded they are given to the engine again, since a restart left it
// at its defaults and a load clears its loop. The loop belongs to the track it
// was set on and comes back with that track only. The track the player holds,
// its transport and its loop the page asks for when it starts
// ("getPracticeToolState"), so that after a reload it shows the track that
// plays on.
import { send, sendLatest, flushNow, on } from './bridge.js';
import { engine, subscribe, changed } from './store.js';
import { el, numberControl, toggleControl } from './controls.js';
import { drawWave, redrawOnResizeAndTheme } from './waveform.js';
import {
  PRACTICE_DOCUMENT, SPEED_DEF, PITCH_DEF, GAIN_DEF, BALANCE_DEF, EQ_BANDS, EQ_KEYS,
  readSettings, settingsDocument, settingsMessages, loopFor, gainLinear, clockTime,
} from './practicesettings.js';

// The engine's side, as its messages tell it.
export const player = {
  track: null,                                   // "practiceToolFileLoaded"
  transport: { state: 'stopped', positionSec: 0 },  // "practiceToolTransportState"
  endedCount: 0,                                 // "practiceToolPlaybackEnded"
  // Sent by the page (the engine keeps them and does not echo them).
  speed: 1, pitch: 0, gainDb: 0, balance: 0, looping: false, loop: null,
  eq: { enabled: false, params: {} },
  // The settings document has been read (or the player changed a setting first).
  restored: false,
};
// The track shown was loaded after this page started, so the engine may hold
// its defaults; one the engine told of at the start holds what this page sent
// before its reload.
let loadedHere = false;
// The loop as the player last set it, with the track it was set on: it stays
// in the document while other tracks play.
let keptLoop = null;

const finite = (v, fallback) => (typeof v === 'number' && Number.isFinite(v) ? v : fallback);
const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));

function duration() {
  return player.track ? Math.max(0, finite(player.track.durationSec, 0)) : 0;
}

// The equaliser's band descriptions (range, unit, name) from the catalogue's
// parametric equaliser, the effect the player's equaliser is; null until the
// catalogue has come.
let bandsFrom = null;
let bands = null;
function bandDefs() {
  if (bandsFrom === engine.catalog) return bands;
  bandsFrom = engine.catalog;
  bands = null;
  for (const entry of engine.catalog) {
    const defs = new Map((Array.isArray(entry.parameters) ? entry.parameters : []).map((p) => [p.key, p]));
    if (EQ_KEYS.every((key) => defs.has(key))) {
      bands = defs;
      break;
    }
  }
  return bands;
}

// ---- The settings document ----

function saveSettings() {
  player.restored = true;
  sendLatest('practice:settings', { type: 'saveUiStorageDocument', name: PRACTICE_DOCUMENT,
                                    document: settingsDocument({ ...player, loop: keptLoop }) });
}

function keepLoop() {
  if (player.track)
    keptLoop = { track: player.track.path, looping: player.looping, region: player.loop ? { ...player.loop } : null };
  saveSettings();
}

function takeDocument(message) {
  if (message.name !== PRACTICE_DOCUMENT || player.restored) return;
  player.restored = true;
  const kept = readSettings(message.document, bandDefs());
  Object.assign(player, { speed: kept.speed, pitch: kept.pitch, gainDb: kept.gainDb, balance: kept.balance,
                          eq: kept.eq });
  keptLoop = kept.loop;
  // A track loaded before the document came has the engine's values, not these.
  if (player.track && loadedHere) giveSettingsToEngine();
  changed('practicePlayer');
}

function giveSettingsToEngine() {
  const loop = loopFor(keptLoop, player.track.path, duration());
  if (loop) {
    player.loop = loop.region;
    player.looping = loop.looping;
  }
  for (const message of settingsMessages(player, loop)) send(message);
}

// ---- Backing-track player ----

let live = null;   // the controls drawn
let drawnSig = '';

function loopRegionFraction() {
  const d = duration();
  if (!player.loop || !(d > 0)) return null;
  return [player.loop.startSec / d, Math.min(player.loop.endSec, d) / d];
}

function sendSetting(key, message, final) {
  sendLatest(`practice:${key}`, message);
  if (!final) return;
  flushNow();
  saveSettings();
}

// Seeks and loop changes each flush the rendered audio: they are sent on
// release (or Enter, or a key step) only, and always, since the engine may
// have moved on from the value sent last.
function sendLoop(startSec, endSec, final) {
  if (!final) return;
  // The engine ignores a region that ends at or before its start: so does the page.
  if (!(endSec > startSec)) {
    updatePlayer();
    return;
  }
  player.loop = { startSec, endSec };
  send({ type: 'setPracticeToolLoopRegion', startSec, endSec, restart: false });
  keepLoop();
  updatePlayer();
}

function trackSection(card) {
  const d = duration();
  const wave = el('canvas', { class: 'practice-wave', role: 'img', 'aria-label': 'Track waveform',
                              'data-wave': 'track' });
  wave.addEventListener('pointerdown', (event) => {
    const box = wave.getBoundingClientRect();
    if (!(box.width > 0) || !(d > 0)) return;
    const at = clamp((event.clientX - box.left) / box.width, 0, 1) * d;
    player.transport.positionSec = at;
    send({ type: 'seekPracticeToolFile', seconds: at });
    updatePlayer();
  });
  card.append(wave);

  const transport = el('div', { class: 'row practice-transport', role: 'group', 'aria-label': 'Transport' });
  const buttons = {};
  for (const [action, text] of [['play', 'Play'], ['pause', 'Pause'], ['stop', 'Stop']]) {
    const b = el('button', { type: 'button', text, 'data-action': `practice-${action}` });
    b.addEventListener('click', () => send({ type: 'setPracticeToolTransport', action }));
    buttons[action] = b;
    transport.append(b);
  }
  const state = el('span', { class: 'practice-state', id: 'practice-state', role: 'status' });
  transport.append(state);
  card.append(transport);

  const timeDef = { min: 0, max: d, step: 0.01, unit: 's', default: 0 };
  const position = numberControl({
    label: 'Position', def: timeDef, value: player.transport.positionSec,
    onChange: (v, final) => {
      if (!final) return;
      player.transport.positionSec = v;
      send({ type: 'seekPracticeToolFile', seconds: v });
      updatePlayer();
    },
  });
  const loopStart = numberControl({
    label: 'Loop start', def: timeDef, value: player.loop ? player.loop.startSec : 0,
    onChange: (v, final) => sendLoop(v, player.loop ? player.loop.endSec : d, final),
  });
  const loopEnd = numberControl({
    label: 'Loop end', def: timeDef, value: player.loop ? player.loop.endSec : d,
    onChange: (v, final) => sendLoop(player.loop ? player.loop.startSec : 0, v, final),
  });
  card.append(fields([['position', position], ['loop-start', loopStart], ['loop-end', loopEnd]]));

  const looping = toggleControl({
    label: 'Loop', checked: player.looping,
    onChange: (enabled) => {
      player.looping = enabled;
      send({ type: 'setPracticeToolLooping', enabled });
      keepLoop();
      updatePlayer();
    },
  });
  looping.element.dataset.field = 'looping';
  const loopTools = el('div', { class: 'row practice-loop', role: 'group', 'aria-label': 'Loop region' }, looping.element);
  const here = (which) => () => {
    const at = clamp(finite(player.transport.positionSec, 0), 0, d);
    if (which === 'start') sendLoop(at, player.loop ? player.loop.endSec : d, true);
    else sendLoop(player.loop ? player.loop.startSec : 0, at, true);
  };
  const startHere = el('button', { type: 'button', text: 'Start here', 'data-action': 'practice-loop-start-here',
                                   'aria-label': 'Loop start at the position' });
  startHere.addEventListener('click', here('start'));
  const endHere = el('button', { type: 'button', text: 'End here', 'data-action': 'practice-loop-end-here',
                                 'aria-label': 'Loop end at the position' });
  endHere.addEventListener('click', here('end'));
  const clear = el('button', { type: 'button', text: 'Clear loop', 'data-action': 'practice-loop-clear' });
  clear.addEventListener('click', () => {
    player.loop = null;
    send({ type: 'setPracticeToolLoopRegion' });
    keepLoop();
    updatePlayer();
  });
  const loopText = el('span', { class: 'practice-state', id: 'practice-loop-text' });
  loopTools.append(startHere, endHere, clear, loopText);
  card.append(loopTools);
  return { wave, buttons, state, position, loopStart, loopEnd, looping, loopText };
}

// Label and control pairs in the page's parameter grid, each named by data-field.
function fields(pairs) {
  return el('div', { class: 'params' }, ...pairs.flatMap(([name, c]) => {
    c.element.dataset.field = name;
    return [c.label, c.element];
  }));
}

function settingsSection(card) {
  const speed = numberControl({
    label: 'Speed', def: SPEED_DEF, value: player.speed * 100,
    onChange: (v, final) => {
      player.speed = v / 100;
      sendSetting('speed', { type: 'setPracticeToolSpeed', ratio: player.speed }, final);
    },
  });
  const pitch = numberControl({
    label: 'Pitch', def: PITCH_DEF, value: player.pitch,
    onChange: (v, final) => {
      player.pitch = v;
      sendSetting('pitch', { type: 'setPracticeToolPitch', semitones: v }, final);
    },
  });
  const gain = numberControl({
    label: 'Track gain', def: GAIN_DEF, value: player.gainDb,
    onChange: (v, final) => {
      player.gainDb = v;
      sendSetting('gain', { type: 'setPracticeToolGain', gain: gainLinear(v) }, final);
    },
  });
  const balance = numberControl({
    label: 'Balance', def: BALANCE_DEF, value: player.balance,
    onChange: (v, final) => {
      player.balance = v;
      sendSetting('balance', { type: 'setPracticeToolBalance', balance: v }, final);
    },
  });
  card.append(fields([['speed', speed], ['pitch', pitch], ['gain', gain], ['balance', balance]]));
  return { speed, pitch, gain, balance, ...eqSection(card) };
}

// The track's equaliser: a switch and the four bands' gain, frequency and Q,
// drawn from the catalogue's descriptions of the parametric equaliser.
function eqSection(card) {
  card.append(el('h3', { text: 'Track EQ' }));
  const enabled = toggleControl({
    label: 'EQ on', checked: player.eq.enabled,
    onChange: (on) => {
      player.eq.enabled = on;
      send({ type: 'setPracticeToolEq', enabled: on });
      saveSettings();
    },
  });
  enabled.element.dataset.field = 'eq-enabled';
  card.append(enabled.element);
  const defs = bandDefs();
  if (!defs) {
    card.append(el('p', { class: 'practice-state', text: 'The equaliser’s controls come with the effect catalogue.' }));
    return { eqEnabled: enabled, eqBands: new Map() };
  }
  const controls = new Map();
  const grid = el('div', { class: 'practice-eq', role: 'group', 'aria-label': 'Track EQ bands' });
  for (const keys of EQ_BANDS) {
    const group = defs.get(keys[0]).group || '';
    const pairs = keys.map((key) => {
      const def = defs.get(key);
      const control = numberControl({
        label: def.name || key, def, value: finite(player.eq.params[key], def.default),
        onChange: (v, final) => {
          player.eq.params[key] = v;
          sendSetting(`eq:${key}`, { type: 'setPracticeToolEq', params: { [key]: v } }, final);
        },
      });
      // Within its band a value is named by its last word ("Gain", "Freq", "Q"); the
      // slider and its field keep the whole name.
      control.label.textContent = (def.name || key).split(/\s+/).pop();
      controls.set(key, control);
      return [`eq-${key}`, control];
    });
    grid.append(el('div', { class: 'practice-eq-band', role: 'group', 'aria-label': `${group} band` },
      el('h4', { text: group }), fields(pairs)));
  }
  card.append(grid);
  return { eqEnabled: enabled, eqBands: controls };
}

function playerCard() {
  const card = el('section', { class: 'card practice-card', 'aria-label': 'Backing track', id: 'practice-player' },
    el('h2', { text: 'Backing track' }));

  const path = el('input', { type: 'text', id: 'practice-path', spellcheck: 'false', autocomplete: 'off',
                             placeholder: '/path/to/track.wav' });
  const load = el('button', { type: 'button', text: 'Load', 'data-action': 'practice-load' });
  const loadPath = () => {
    const text = path.value.trim();
    if (text) send({ type: 'loadPracticeToolFile', path: text });
  };
  load.addEventListener('click', loadPath);
  path.addEventListener('keydown', (event) => { if (event.key === 'Enter') loadPath(); });
  const browse = el('button', { type: 'button', text: 'Open…', 'data-action': 'practice-browse' });
  browse.addEventListener('click', () => send({ type: 'browsePracticeToolFile' }));
  card.append(el('div', { class: 'row practice-open' }, browse,
    el('label', { for: 'practice-path', text: 'Track file' }), path, load));

  const title = el('p', { class: 'practice-title', id: 'practice-title', role: 'status' });
  card.append(title);
  let track = null;
  if (player.track) {
    title.textContent = `${player.track.title || player.track.path} · ${clockTime(duration())}`;
    track = trackSection(card);
  } else {
    title.textContent = 'No track loaded. Open a WAV, AIFF or MP3 file, or drop one here.';
  }
  return { element: card, track, ...settingsSection(card) };
}

function updatePlayer() {
  if (!live) return;
  const setIdle = (control, value) => { if (!control.isBusy()) control.set(value); };
  setIdle(live.speed, player.speed * 100);
  setIdle(live.pitch, player.pitch);
  setIdle(live.gain, player.gainDb);
  setIdle(live.balance, player.balance);
  live.eqEnabled.set(player.eq.enabled);
  for (const [key, control] of live.eqBands) {
    const def = bandDefs().get(key);
    setIdle(control, finite(player.eq.params[key], def.default));
  }
  if (!live.track) return;
  const { wave, buttons, state, position, loopStart, loopEnd, looping, loopText } = live.track;
  const d = duration();
  const t = player.transport;
  for (const [name, button] of Object.entries(buttons))
    button.setAttribute('aria-pressed', (name === 'play' ? t.state === 'playing' : name === 'pause'
      ? t.state === 'paused' : t.state === 'stopped') ? 'true' : 'false');
  state.textContent = `${t.state[0].toUpperCase()}${t.state.slice(1)} · ${clockTime(t.positionSec)} / ${clockTime(d)}`;
  setIdle(position, clamp(finite(t.positionSec, 0), 0, d));
  setIdle(loopStart, player.loop ? player.loop.startSec : 0);
  setIdle(loopEnd, player.loop ? player.loop.endSec : d);
  looping.set(player.looping);
  loopText.textContent = player.loop
    ? `Region ${clockTime(player.loop.startSec)}–${clockTime(player.loop.endSec)}${player.looping ? ', looping' : ''}`
    : (player.looping ? 'Looping the whole track' : 'No loop region');
  drawWave(wave, player.track.waveformPeaksL, player.track.waveformPeaksR, loopRegionFraction(),
           d > 0 ? finite(t.positionSec, 0) / d : null);
}

function renderPlayer() {
  const root = document.getElementById('practice-player-slot');
  if (!root) return;
  const trackSig = player.track ? [player.track.path, player.track.durationSec, player.track.seq] : null;
  const sig = JSON.stringify([trackSig, bandDefs() !== null]);
  if (sig !== drawnSig || !root.firstChild) {
    drawnSig = sig;
    live = playerCard();
    root.replaceChildren(live.element);
  }
  updatePlayer();
}

// A file dropped onto the player travels as Base64 text.
function acceptDrops(zone) {
  zone.addEventListener('dragover', (event) => {
    if (event.dataTransfer && [...event.dataTransfer.types].includes('Files')) event.preventDefault();
  });
  zone.addEventListener('drop', (event) => {
    const file = event.dataTransfer && event.dataTransfer.files[0];
    if (!file) return;
    event.preventDefault();
    const reader = new FileReader();
    reader.onload = () => {
      const text = String(reader.result || '');
      const data = text.slice(text.indexOf(',') + 1);
      if (data) send({ type: 'loadPracticeToolFileData', fileName: file.name, data });
    };
    reader.readAsDataURL(file);
  });
}

// ---- Messages ----

function listen() {
  on('practiceToolFileLoaded', (message) => {
    const previous = player.track;
    player.track = {
      path: String(message.path || ''), title: String(message.title || ''),
      durationSec: Math.max(0, finite(message.durationSec, 0)),
      waveformPeaksL: Array.isArray(message.waveformPeaksL) ? message.waveformPeaksL : [],
      waveformPeaksR: Array.isArray(message.waveformPeaksR) ? message.waveformPeaksR : [],
      seq: previous ? previous.seq + 1 : 1,
    };
    // A load starts stopped at 0 with the loop cleared and off, on the engine's side too.
    player.loop = null;
    player.looping = false;
    player.transport = { state: 'stopped', positionSec: 0 };
    loadedHere = true;
    if (player.restored) giveSettingsToEngine();
    changed('practicePlayer');
  });
  // What the player holds when the page starts: shown as it is, nothing sent.
  on('practiceToolState', (message) => {
    const t = message.track;
    if (player.track || !t || typeof t !== 'object') return;
    player.track = {
      path: String(t.path || ''), title: String(t.title || ''),
      durationSec: Math.max(0, finite(t.durationSec, 0)),
      waveformPeaksL: Array.isArray(t.waveformPeaksL) ? t.waveformPeaksL : [],
      waveformPeaksR: Array.isArray(t.waveformPeaksR) ? t.waveformPeaksR : [],
      seq: 1,
    };
    const state = ['stopped', 'playing', 'paused'].includes(message.state) ? message.state : 'stopped';
    player.transport = { state, positionSec: Math.max(0, finite(message.positionSec, 0)) };
    player.looping = message.looping === true;
    player.loop = finite(message.loopStartSec, null) !== null && finite(message.loopEndSec, null) !== null
      ? { startSec: message.loopStartSec, endSec: message.loopEndSec } : null;
    changed('practicePlayer');
  });
  on('practiceToolTransportState', (message) => {
    const state = ['stopped', 'playing', 'paused'].includes(message.state) ? message.state : 'stopped';
    player.transport = { state, positionSec: Math.max(0, finite(message.positionSec, 0)) };
    changed('practicePlayer');
  });
  on('practiceToolPlaybackEnded', () => {
    player.endedCount += 1;
    changed('practicePlayer');
  });
  on('uiStorageDocument', takeDocument);
}

export function initPractice() {
  const root = document.getElementById('practice');
  root.replaceChildren(el('div', { id: 'practice-player-slot', class: 'practice-slot' }),
                       el('div', { id: 'practice-recorder-slot', class: 'practice-slot' }));
  acceptDrops(document.getElementById('practice-player-slot'));
  subscribe('practicePlayer', renderPlayer);
  subscribe('catalog', renderPlayer);
  listen();
  renderPlayer();
  redrawOnResizeAndTheme(root, updatePlayer);
  if (window.__quillmoor) window.__quillmoor.practice = { ...window.__quillmoor.practice, player };
  send({ type: 'getUiStorageDocument', name: PRACTICE_DOCUMENT });
  send({ type: 'getPracticeToolState' });
}
