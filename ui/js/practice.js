// The practice view: the backing-track player and the riff recorder with the
// riff library. What it shows comes from the engine's practice messages; the
// player's speed, pitch, gain, balance and loop are not reported back by the
// engine, so the page shows the values it last sent, clamped as the engine
// clamps them, and forgets the loop when the engine announces a new track
// (a load clears the engine's loop too).
import { send, sendLatest, flushNow, on } from './bridge.js';
import { engine, subscribe, changed } from './store.js';
import { el, numberControl, toggleControl, uniqueId } from './controls.js';

const SPEED_DEF = { min: 25, max: 200, step: 1, unit: '%', default: 100 };
const PITCH_DEF = { min: -12, max: 12, step: 1, unit: 'st', default: 0 };
const GAIN_DEF = { min: -60, max: 12, step: 0.1, unit: 'dB', default: 0 };
const BALANCE_DEF = { min: -1, max: 1, step: 0.01, unit: '', default: 0 };
const BARS_DEF = { min: 1, max: 64, step: 1, unit: 'bars', default: 4 };
const COUNT_IN_DEF = { min: 0, max: 4, step: 1, unit: 'bars', default: 1 };
const TEMPO_DEF = { min: 30, max: 300, step: 1, unit: 'BPM', default: 120 };
const BEATS_DEF = { min: 1, max: 16, step: 1, unit: '', default: 4 };
const BEAT_UNITS = [2, 4, 8, 16];

// The engine's side, as its messages tell it.
export const player = {
  track: null,                                   // "practiceToolFileLoaded"
  transport: { state: 'stopped', positionSec: 0 },  // "practiceToolTransportState"
  endedCount: 0,                                 // "practiceToolPlaybackEnded"
  // Sent by the page (the engine keeps them and does not echo them).
  speed: 1, pitch: 0, gainDb: 0, balance: 0, looping: false, loop: null,
};
export const recorder = {
  library: null,            // "riffLibraryState".library (or the full state's riffLibrary)
  capture: { phase: 'none', takeId: '', capturedSamples: 0, sampleRate: 0, peaks: [], takeBars: null },
  lastSavedRiffId: '',
  preview: null,            // {id, title} while the preview service plays
};
// The recorder's form: what the next capture asks for (not engine state).
const form = { bars: 4, countInBars: 1, tempoBpm: null, timeSigNum: 4, timeSigDen: 4, click: true, repeat: false };

const finite = (v, fallback) => (typeof v === 'number' && Number.isFinite(v) ? v : fallback);
const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));

function seconds(value) {
  const v = Math.max(0, finite(value, 0));
  const m = Math.floor(v / 60);
  const s = v - m * 60;
  return `${m}:${s < 10 ? '0' : ''}${s.toFixed(1)}`;
}

function duration() {
  return player.track ? Math.max(0, finite(player.track.durationSec, 0)) : 0;
}

// ---- Waveforms ----

function palette() {
  const css = getComputedStyle(document.documentElement);
  const read = (name, fallback) => css.getPropertyValue(name).trim() || fallback;
  return { wave: read('--accent-2', '#5aa7e0'), loop: read('--accent', '#e0a030'),
           cursor: read('--text', '#e8e9ee'), back: read('--panel-2', '#2a2d37') };
}

// Peaks (0..1) drawn as bars about the middle: the first list above, the
// second below. Region and cursor are fractions of the width.
function drawWave(canvas, upper, lower, region, cursor) {
  const width = Math.round(canvas.clientWidth * (window.devicePixelRatio || 1));
  const height = Math.round(canvas.clientHeight * (window.devicePixelRatio || 1));
  if (width <= 0 || height <= 0) return;
  if (canvas.width !== width) canvas.width = width;
  if (canvas.height !== height) canvas.height = height;
  const g = canvas.getContext('2d');
  const colours = palette();
  g.fillStyle = colours.back;
  g.fillRect(0, 0, width, height);
  if (region) {
    g.globalAlpha = 0.3;
    g.fillStyle = colours.loop;
    g.fillRect(region[0] * width, 0, Math.max(1, (region[1] - region[0]) * width), height);
    g.globalAlpha = 1;
  }
  const middle = height / 2;
  const bars = (list, sign) => {
    if (!Array.isArray(list) || list.length === 0) return;
    const w = width / list.length;
    for (let i = 0; i < list.length; i += 1) {
      const h = clamp(finite(list[i], 0), 0, 1) * (middle - 1);
      g.fillRect(i * w, sign > 0 ? middle - h : middle, Math.max(1, w - 0.5), Math.max(1, h));
    }
  };
  g.fillStyle = colours.wave;
  bars(upper, 1);
  bars(lower, -1);
  if (typeof cursor === 'number' && Number.isFinite(cursor)) {
    g.fillStyle = colours.cursor;
    g.fillRect(clamp(cursor, 0, 1) * width - 1, 0, 2, height);
  }
}

// ---- Backing-track player ----

let playerLive = null;   // the controls of the drawn track
let playerDrawn = '';

function loopRegionFraction() {
  const d = duration();
  if (!player.loop || !(d > 0)) return null;
  return [player.loop.startSec / d, Math.min(player.loop.endSec, d) / d];
}

function sendNumber(key, message, final) {
  sendLatest(`practice:${key}`, message);
  if (final) flushNow();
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
  updatePlayer();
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

  const d = duration();
  const title = el('p', { class: 'practice-title', id: 'practice-title', role: 'status' });
  card.append(title);
  if (!player.track) {
    title.textContent = 'No track loaded. Open a WAV, AIFF or MP3 file, or drop one here.';
    playerLive = null;
    return card;
  }
  title.textContent = `${player.track.title || player.track.path} · ${seconds(d)}`;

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
  const speed = numberControl({
    label: 'Speed', def: SPEED_DEF, value: player.speed * 100,
    onChange: (v, final) => {
      player.speed = v / 100;
      sendNumber('speed', { type: 'setPracticeToolSpeed', ratio: player.speed }, final);
    },
  });
  const pitch = numberControl({
    label: 'Pitch', def: PITCH_DEF, value: player.pitch,
    onChange: (v, final) => {
      player.pitch = v;
      sendNumber('pitch', { type: 'setPracticeToolPitch', semitones: v }, final);
    },
  });
  const gain = numberControl({
    label: 'Track gain', def: GAIN_DEF, value: player.gainDb,
    onChange: (v, final) => {
      player.gainDb = v;
      const linear = v <= GAIN_DEF.min ? 0 : Math.pow(10, v / 20);
      sendNumber('gain', { type: 'setPracticeToolGain', gain: linear }, final);
    },
  });
  const balance = numberControl({
    label: 'Balance', def: BALANCE_DEF, value: player.balance,
    onChange: (v, final) => {
      player.balance = v;
      sendNumber('balance', { type: 'setPracticeToolBalance', balance: v }, final);
    },
  });
  const params = el('div', { class: 'params' },
    ...[['position', position], ['loop-start', loopStart], ['loop-end', loopEnd], ['speed', speed],
        ['pitch', pitch], ['gain', gain], ['balance', balance]].flatMap(([name, c]) => {
      c.element.dataset.field = name;
      return [c.label, c.element];
    }));
  card.append(params);

  const looping = toggleControl({
    label: 'Loop', checked: player.looping,
    onChange: (enabled) => {
      player.looping = enabled;
      send({ type: 'setPracticeToolLooping', enabled });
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
    updatePlayer();
  });
  const loopText = el('span', { class: 'practice-state', id: 'practice-loop-text' });
  loopTools.append(startHere, endHere, clear, loopText);
  card.append(loopTools);

  playerLive = { wave, buttons, state, position, loopStart, loopEnd, looping, loopText };
  return card;
}

function updatePlayer() {
  if (!playerLive) return;
  const { wave, buttons, state, position, loopStart, loopEnd, looping, loopText } = playerLive;
  const d = duration();
  const t = player.transport;
  for (const [name, button] of Object.entries(buttons))
    button.setAttribute('aria-pressed', (name === 'play' ? t.state === 'playing' : name === 'pause'
      ? t.state === 'paused' : t.state === 'stopped') ? 'true' : 'false');
  state.textContent = `${t.state[0].toUpperCase()}${t.state.slice(1)} · ${seconds(t.positionSec)} / ${seconds(d)}`;
  if (!position.isBusy()) position.set(clamp(finite(t.positionSec, 0), 0, d));
  if (!loopStart.isBusy()) loopStart.set(player.loop ? player.loop.startSec : 0);
  if (!loopEnd.isBusy()) loopEnd.set(player.loop ? player.loop.endSec : d);
  looping.set(player.looping);
  loopText.textContent = player.loop
    ? `Region ${seconds(player.loop.startSec)}–${seconds(player.loop.endSec)}${player.looping ? ', looping' : ''}`
    : (player.looping ? 'Looping the whole track' : 'No loop region');
  drawWave(wave, player.track.waveformPeaksL, player.track.waveformPeaksR, loopRegionFraction(),
           d > 0 ? finite(t.positionSec, 0) / d : null);
}

function renderPlayer() {
  const root = document.getElementById('practice-player-slot');
  if (!root) return;
  const sig = player.track ? JSON.stringify([player.track.path, player.track.durationSec, player.track.seq]) : '';
  if (sig !== playerDrawn || !root.firstChild) {
    playerDrawn = sig;
    root.replaceChildren(playerCard());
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

// ---- Riff recorder and library ----

let recorderLive = null;

function captureSeconds() {
  const c = recorder.capture;
  return c.sampleRate > 0 ? c.capturedSamples / c.sampleRate : 0;
}

function expectedSeconds() {
  const c = recorder.capture;
  const tempo = finite(c.tempoBpm, 120);
  const num = Math.max(1, finite(c.timeSigNum, 4));
  const den = Math.max(1, finite(c.timeSigDen, 4));
  return Math.max(1, finite(c.bars, 1)) * num * (60 / Math.max(1, tempo)) * (4 / den);
}

function captureStatus() {
  const c = recorder.capture;
  switch (c.phase) {
    case 'armed': return `Armed: ${c.countInBars > 0 ? `${c.countInBars} bar count-in, then ` : ''}recording starts when you play`;
    case 'recording': return `Recording ${captureSeconds().toFixed(1)} s of ${expectedSeconds().toFixed(1)} s`;
    case 'held': {
      const bars = Number.isInteger(c.takeBars) ? c.takeBars : c.bars;
      return `Take held: ${captureSeconds().toFixed(1)} s, ${bars} ${bars === 1 ? 'bar' : 'bars'}`;
    }
    case 'empty': return 'Stopped before anything was recorded';
    default: return 'Ready to record';
  }
}

function tempoFromEngine() {
  const m = engine.state && engine.state.metronome;
  return m && typeof m.bpm === 'number' && Number.isFinite(m.bpm) ? clamp(m.bpm, 30, 300) : 120;
}

function captureRequest() {
  return {
    bars: form.bars, countInBars: form.countInBars,
    tempoBpm: clamp(finite(form.tempoBpm, tempoFromEngine()), 30, 300),
    timeSigNum: form.timeSigNum, timeSigDen: form.timeSigDen, metronomeClickEnabled: form.click,
  };
}

function recorderCard() {
  const card = el('section', { class: 'card practice-card', 'aria-label': 'Riff recorder', id: 'practice-recorder' },
    el('h2', { text: 'Riff recorder' }));
  if (form.tempoBpm === null) form.tempoBpm = tempoFromEngine();
  const bars = numberControl({ label: 'Bars', def: BARS_DEF, value: form.bars, onChange: (v) => { form.bars = v; } });
  const countIn = numberControl({ label: 'Count-in', def: COUNT_IN_DEF, value: form.countInBars,
                                  onChange: (v) => { form.countInBars = v; } });
  const tempo = numberControl({ label: 'Tempo', def: TEMPO_DEF, value: form.tempoBpm,
                                onChange: (v) => { form.tempoBpm = v; } });
  const beats = numberControl({ label: 'Beats per bar', def: BEATS_DEF, value: form.timeSigNum,
                                onChange: (v) => { form.timeSigNum = v; } });
  const unitId = uniqueId('riff');
  const unit = el('select', { id: unitId });
  for (const u of BEAT_UNITS) unit.append(el('option', { value: String(u), text: `1/${u}` }));
  unit.value = String(form.timeSigDen);
  unit.addEventListener('change', () => {
    const v = Number(unit.value);
    if (BEAT_UNITS.includes(v)) form.timeSigDen = v;
  });
  const params = el('div', { class: 'params' });
  for (const [name, c] of [['bars', bars], ['count-in', countIn], ['tempo', tempo], ['beats', beats]]) {
    c.element.dataset.field = name;
    params.append(c.label, c.element);
  }
  params.append(el('label', { class: 'param-name', for: unitId, text: 'Beat unit' }), unit);
  const click = toggleControl({ label: 'Metronome click', checked: form.click, onChange: (v) => { form.click = v; } });
  card.append(params, click.element);

  const actions = el('div', { class: 'row practice-actions', role: 'group', 'aria-label': 'Capture' });
  const act = (text, action, handler) => {
    const b = el('button', { type: 'button', text, 'data-action': action });
    b.addEventListener('click', handler);
    actions.append(b);
    return b;
  };
  const arm = act('Arm', 'riff-arm', () => send({ type: 'armRiffCapture', ...captureRequest() }));
  const start = act('Record now', 'riff-start', () => send({ type: 'startRiffCapture', ...captureRequest() }));
  const stop = act('Stop', 'riff-stop', () => send({ type: 'stopRiffCapture' }));
  const cancel = act('Cancel', 'riff-cancel', () => send({ type: 'stopRiffCapture', canceled: true }));
  card.append(actions);
  const status = el('p', { class: 'practice-state', id: 'riff-status', role: 'status' });
  const wave = el('canvas', { class: 'practice-wave small', role: 'img', 'aria-label': 'Take waveform',
                              'data-wave': 'take' });
  card.append(status, wave);

  const take = el('div', { class: 'row practice-take', role: 'group', 'aria-label': 'Captured take' });
  const preview = el('button', { type: 'button', text: 'Preview take', 'data-action': 'riff-preview-capture' });
  preview.addEventListener('click', () => send({ type: 'previewCapturedRiff', repeat: form.repeat }));
  const repeat = toggleControl({ label: 'Repeat', checked: form.repeat, onChange: (v) => { form.repeat = v; } });
  const stopPreview = el('button', { type: 'button', text: 'Stop preview', 'data-action': 'riff-preview-stop' });
  stopPreview.addEventListener('click', () => send({ type: 'stopDemoAudio' }));
  const titleId = uniqueId('riff');
  const title = el('input', { type: 'text', id: titleId, spellcheck: 'false', autocomplete: 'off', placeholder: 'New Riff',
                              'data-field': 'riff-title' });
  const save = el('button', { type: 'button', text: 'Save take', 'data-action': 'riff-save' });
  save.addEventListener('click', () => {
    const text = title.value.trim();
    // The take's length in bars, as the engine counted it when the capture stopped.
    const bars = recorder.capture.takeBars;
    const request = { type: 'saveRiffTake', title: text || 'New Riff' };
    if (Number.isInteger(bars) && bars >= 1) request.bars = bars;
    send(request);
  });
  take.append(preview, repeat.element, stopPreview, el('label', { for: titleId, text: 'Title' }), title, save);
  card.append(take);
  const previewText = el('p', { class: 'practice-state', id: 'riff-preview-status', role: 'status' });
  card.append(previewText);

  card.append(el('h2', { text: 'Riff library' }));
  const list = el('ul', { class: 'riff-list', id: 'riff-list', 'aria-label': 'Riff library' });
  const folder = el('p', { class: 'node-type', id: 'riff-folder' });
  card.append(list, folder);

  recorderLive = { arm, start, stop, cancel, status, wave, preview, stopPreview, save, title, previewText, list, folder,
                   listDrawn: null };
  return card;
}

function riffsOf(library) {
  return library && Array.isArray(library.riffs)
    ? library.riffs.filter((r) => r && typeof r === 'object' && typeof r.id === 'string') : [];
}

function riffItem(riff) {
  const name = typeof riff.title === 'string' && riff.title ? riff.title : 'Untitled riff';
  const takes = Array.isArray(riff.takes) ? riff.takes.filter((t) => t && typeof t.id === 'string') : [];
  const favourite = el('button', {
    type: 'button', text: riff.favorite ? '★' : '☆', 'data-action': 'riff-favorite',
    'aria-pressed': riff.favorite ? 'true' : 'false', 'aria-label': `Favourite ${name}`,
  });
  favourite.addEventListener('click', () => send({ type: 'setRiffFavorite', riffId: riff.id, favorite: !riff.favorite }));
  const remove = el('button', { type: 'button', text: 'Delete', class: 'danger', 'data-action': 'riff-delete',
                                'aria-label': `Delete ${name}` });
  remove.addEventListener('click', () => send({ type: 'deleteRiff', riffId: riff.id }));
  const head = el('div', { class: 'row riff-head' }, favourite, el('span', { class: 'riff-title', text: name }),
    el('span', { class: 'node-type', text: `${takes.length} ${takes.length === 1 ? 'take' : 'takes'}` }),
    el('span', { class: 'spacer' }), remove);
  const takeList = el('ul', { class: 'take-list', 'aria-label': `Takes of ${name}` });
  takes.forEach((t, index) => {
    const facts = [`Take ${index + 1}`, seconds(t.durationSec)];
    if (typeof t.bars === 'number') facts.push(`${t.bars} ${t.bars === 1 ? 'bar' : 'bars'}`);
    if (typeof t.tempoBpm === 'number') facts.push(`${Math.round(t.tempoBpm)} BPM`);
    if (typeof t.timeSigNum === 'number' && typeof t.timeSigDen === 'number') facts.push(`${t.timeSigNum}/${t.timeSigDen}`);
    const play = el('button', { type: 'button', text: 'Preview', 'data-action': 'riff-take-preview',
                                'aria-label': `Preview take ${index + 1} of ${name}` });
    play.addEventListener('click', () => send({ type: 'previewRiffTake', takeId: t.id }));
    takeList.append(el('li', { 'data-take-id': t.id, class: t.id === riff.preferredTakeId ? 'preferred' : undefined },
      el('span', { text: facts.join(' · ') }), play));
  });
  return el('li', { 'data-riff-id': riff.id, class: riff.favorite ? 'favorite' : undefined }, head, takeList);
}

function updateRecorder() {
  if (!recorderLive) return;
  const live = recorderLive;
  const c = recorder.capture;
  const busy = c.phase === 'armed' || c.phase === 'recording';
  live.arm.disabled = busy;
  live.start.disabled = busy;
  live.stop.disabled = !busy;
  live.cancel.disabled = !busy && c.phase !== 'held';
  live.arm.setAttribute('aria-pressed', c.phase === 'armed' ? 'true' : 'false');
  live.start.setAttribute('aria-pressed', c.phase === 'recording' ? 'true' : 'false');
  live.preview.disabled = c.phase !== 'held';
  live.save.disabled = c.phase !== 'held';
  live.status.textContent = captureStatus();
  live.status.dataset.phase = c.phase;
  drawWave(live.wave, c.peaks, c.peaks, null,
           c.phase === 'recording' ? clamp(captureSeconds() / expectedSeconds(), 0, 1) : null);
  live.stopPreview.disabled = !recorder.preview;
  live.previewText.textContent = recorder.preview ? `Previewing ${recorder.preview.title || recorder.preview.id}` : '';

  const riffs = riffsOf(recorder.library);
  const sig = JSON.stringify(riffs);
  if (sig !== live.listDrawn) {
    live.listDrawn = sig;
    live.list.replaceChildren(...riffs.map(riffItem));
    if (riffs.length === 0) live.list.append(el('li', { class: 'empty', text: 'No riffs saved yet' }));
  }
  for (const button of live.list.querySelectorAll('[data-action="riff-take-preview"]')) {
    const id = button.closest('[data-take-id]').dataset.takeId;
    button.setAttribute('aria-pressed', recorder.preview && recorder.preview.id === id ? 'true' : 'false');
  }
  const path = recorder.library && typeof recorder.library.path === 'string' ? recorder.library.path : '';
  live.folder.textContent = path ? `Library folder: ${path}` : '';
}

function renderRecorder() {
  const root = document.getElementById('practice-recorder-slot');
  if (!root) return;
  if (!root.firstChild) root.replaceChildren(recorderCard());
  updateRecorder();
}

// ---- Messages ----

function takeCapture(message, phase) {
  const c = recorder.capture;
  if (typeof message.takeId === 'string') c.takeId = message.takeId;
  for (const key of ['bars', 'tempoBpm', 'timeSigNum', 'timeSigDen', 'countInBars', 'capturedSamples', 'sampleRate'])
    if (typeof message[key] === 'number' && Number.isFinite(message[key])) c[key] = message[key];
  if (Array.isArray(message.waveformPeaks)) c.peaks = message.waveformPeaks;
  if (phase) c.phase = phase;
  changed('practiceRecorder');
}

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

  on('riffCaptureArmed', (message) => {
    Object.assign(recorder.capture, { capturedSamples: 0, peaks: [], takeBars: null });
    takeCapture(message, 'armed');
    // The summary carries the take's sample rate, which the progress needs.
    send({ type: 'getRiffLibrary' });
  });
  on('riffCaptureStarted', (message) => {
    if (recorder.capture.phase !== 'armed') {
      Object.assign(recorder.capture, { capturedSamples: 0, peaks: [], takeBars: null });
      send({ type: 'getRiffLibrary' });
    }
    takeCapture(message, 'recording');
  });
  on('riffCaptureProgress', (message) => takeCapture(message, recorder.capture.phase === 'armed' ? 'recording' : null));
  on('riffCaptureStopped', (message) => {
    // Here "bars" is counted from the recorded length (the summaries carry the requested bars).
    recorder.capture.takeBars = Number.isInteger(message.bars) ? message.bars : null;
    takeCapture(message, message.hasAudio ? 'held' : 'empty');
  });
  on('riffCaptureCanceled', () => {
    Object.assign(recorder.capture, { phase: 'none', capturedSamples: 0, peaks: [], takeBars: null });
    changed('practiceRecorder');
  });
  on('riffSaved', (message) => {
    recorder.lastSavedRiffId = typeof message.riffId === 'string' ? message.riffId : '';
    if (message.library && typeof message.library === 'object') recorder.library = message.library;
    changed('practiceRecorder');
  });
  on('riffLibraryState', (message) => {
    if (message.library && typeof message.library === 'object') recorder.library = message.library;
    const s = message.capture;
    if (s && typeof s === 'object') {
      const running = recorder.capture.phase === 'armed' || recorder.capture.phase === 'recording';
      let phase = 'none';
      if (s.active) phase = running ? recorder.capture.phase : 'recording';
      else if (s.complete) phase = 'held';
      else if (recorder.capture.phase === 'empty') phase = 'empty';
      // While recording the engine's summary may trail the newest progress.
      const keepCount = running && s.active && recorder.capture.capturedSamples > finite(s.capturedSamples, 0);
      const count = recorder.capture.capturedSamples;
      takeCapture(s, phase);
      if (keepCount) recorder.capture.capturedSamples = count;
    }
    changed('practiceRecorder');
  });
  on('state', (message) => {
    if (message.riffLibrary && typeof message.riffLibrary === 'object') {
      recorder.library = message.riffLibrary;
      changed('practiceRecorder');
    }
  });
  on('previewStarted', (message) => {
    recorder.preview = { id: String(message.id || ''), title: String(message.title || '') };
    changed('practiceRecorder');
  });
  const ended = () => {
    recorder.preview = null;
    changed('practiceRecorder');
  };
  on('previewStopped', ended);
  on('previewComplete', ended);
}

export function initPractice() {
  const root = document.getElementById('practice');
  root.replaceChildren(el('div', { id: 'practice-player-slot', class: 'practice-slot' }),
                       el('div', { id: 'practice-recorder-slot', class: 'practice-slot' }));
  acceptDrops(document.getElementById('practice-player-slot'));
  subscribe('practicePlayer', renderPlayer);
  subscribe('practiceRecorder', renderRecorder);
  listen();
  renderPlayer();
  renderRecorder();
  // A canvas drawn while its view was hidden had no size: draw again when it gets one.
  if (typeof ResizeObserver === 'function') {
    const observer = new ResizeObserver(() => { updatePlayer(); updateRecorder(); });
    observer.observe(root);
  }
  // The waveforms take the theme's colours.
  new MutationObserver(() => { updatePlayer(); updateRecorder(); })
    .observe(document.documentElement, { attributes: true, attributeFilter: ['data-theme'] });
  if (window.__quillmoor) window.__quillmoor.practice = { player, recorder };
  send({ type: 'getRiffLibrary' });
}
