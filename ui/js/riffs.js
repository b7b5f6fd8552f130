// The practice view's riff recorder and riff library. A take is recorded,
// imported from an audio file or loaded back from the library for editing;
// the held take can be trimmed, previewed and saved. What it shows comes from
// the engine's riff messages ("riffCapture…", "riffLibraryState", "riffSaved").
import { send, on } from './bridge.js';
import { engine, subscribe, changed } from './store.js';
import { el, numberControl, toggleControl, uniqueId } from './controls.js';
import { readFile, toBase64 } from './files.js';
import { drawWave, redrawOnResizeAndTheme } from './waveform.js';
import { clockTime, trimRatios } from './practicesettings.js';

const BARS_DEF = { min: 1, max: 64, step: 1, unit: 'bars', default: 4 };
const COUNT_IN_DEF = { min: 0, max: 4, step: 1, unit: 'bars', default: 1 };
const TEMPO_DEF = { min: 30, max: 300, step: 1, unit: 'BPM', default: 120 };
const BEATS_DEF = { min: 1, max: 16, step: 1, unit: '', default: 4 };
const BEAT_UNITS = [2, 4, 8, 16];
const AUDIO_FILES = '.wav,.aif,.aiff,.mp3';

export const recorder = {
  library: null,            // "riffLibraryState".library (or the full state's riffLibrary)
  // source: where the held take came from ("import", "trim", "editLoad"; "" for a recording).
  capture: { phase: 'none', takeId: '', capturedSamples: 0, sampleRate: 0, peaks: [], takeBars: null, source: '' },
  lastSavedRiffId: '',
  preview: null,            // {id, title} while the preview service plays
  // The saved take loaded for editing and its riff, which a save adds the edited take to.
  editing: null,            // {riffId, title, takeNumber}
  trim: null,               // {startSec, endSec}: the span of the held take to keep
  importStatus: '',
};
// The recorder's form: what the next capture asks for (not engine state).
const form = { bars: 4, countInBars: 1, tempoBpm: null, timeSigNum: 4, timeSigDen: 4, click: true, repeat: false };
// A folder dialog was opened for the library (the answer names no asker).
let folderAsked = false;

const finite = (v, fallback) => (typeof v === 'number' && Number.isFinite(v) ? v : fallback);
const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));

let live = null;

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

const HELD_WORDS = { import: 'Imported take', trim: 'Trimmed take', editLoad: 'Take loaded for editing' };

function captureStatus() {
  const c = recorder.capture;
  switch (c.phase) {
    case 'armed': return `Armed: ${c.countInBars > 0 ? `${c.countInBars} bar count-in, then ` : ''}recording starts when you play`;
    case 'recording': return `Recording ${captureSeconds().toFixed(1)} s of ${expectedSeconds().toFixed(1)} s`;
    case 'held': {
      const bars = Number.isInteger(c.takeBars) ? c.takeBars : c.bars;
      return `${HELD_WORDS[c.source] || 'Take held'}: ${captureSeconds().toFixed(1)} s, ${bars} ${bars === 1 ? 'bar' : 'bars'}`;
    }
    case 'empty': return 'Stopped before anything was recorded';
    default: return 'Ready to record';
  }
}

function tempoFromEngine() {
  const m = engine.state && engine.state.metronome;
  return m && typeof m.bpm === 'number' && Number.isFinite(m.bpm) ? clamp(m.bpm, 30, 300) : 120;
}

function meterRequest() {
  return { tempoBpm: clamp(finite(form.tempoBpm, tempoFromEngine()), 30, 300), timeSigNum: form.timeSigNum,
           timeSigDen: form.timeSigDen };
}

function captureRequest() {
  return { bars: form.bars, countInBars: form.countInBars, ...meterRequest(), metronomeClickEnabled: form.click };
}

function setImportStatus(text) {
  recorder.importStatus = text;
  changed('practiceRecorder');
}

// An audio file becomes the held take at the form's tempo and meter; the
// engine counts its bars from its length.
function importTake(files) {
  readFile({ files }, setImportStatus).then((file) => {
    if (!file) return;
    setImportStatus(`Importing ${file.name}…`);
    send({ type: 'importRiffWav', data: toBase64(file.bytes), ...meterRequest() });
  });
}

function formSection(card) {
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
}

function recorderCard() {
  const card = el('section', { class: 'card practice-card', 'aria-label': 'Riff recorder', id: 'practice-recorder' },
    el('h2', { text: 'Riff recorder' }));
  formSection(card);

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

  const importFile = el('input', { type: 'file', id: 'riff-import-file', accept: AUDIO_FILES });
  const importButton = el('button', { type: 'button', text: 'Import take', 'data-action': 'riff-import' });
  importButton.addEventListener('click', () => {
    importTake(importFile.files);
    importFile.value = '';
  });
  const importStatus = el('p', { class: 'practice-state', id: 'riff-import-status', role: 'status' });
  card.append(el('div', { class: 'row practice-import', role: 'group', 'aria-label': 'Import a take' },
    el('label', { for: 'riff-import-file', text: 'Audio file' }), importFile, importButton), importStatus);

  const status = el('p', { class: 'practice-state', id: 'riff-status', role: 'status' });
  const editing = el('p', { class: 'practice-state', id: 'riff-editing' });
  const wave = el('canvas', { class: 'practice-wave small', role: 'img', 'aria-label': 'Take waveform',
                              'data-wave': 'take' });
  const trimSlot = el('div', { id: 'riff-trim-slot' });
  card.append(status, editing, wave, trimSlot);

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
    // An edited take joins the riff it was loaded from.
    if (recorder.editing) request.riffId = recorder.editing.riffId;
    send(request);
  });
  take.append(preview, repeat.element, stopPreview, el('label', { for: titleId, text: 'Title' }), title, save);
  card.append(take);
  const previewText = el('p', { class: 'practice-state', id: 'riff-preview-status', role: 'status' });
  card.append(previewText);

  card.append(el('h2', { text: 'Riff library' }));
  const list = el('ul', { class: 'riff-list', id: 'riff-list', 'aria-label': 'Riff library' });
  const folder = el('p', { class: 'node-type', id: 'riff-folder' });
  const folderTools = folderRow();
  card.append(list, folder, folderTools.element);

  live = { arm, start, stop, cancel, status, editing, wave, trimSlot, trimDrawn: null, trimControls: null, preview,
           stopPreview, save, title, previewText, importStatus, list, folder, folderPath: folderTools.path,
           listDrawn: null };
  return card;
}

// The library's folder: typed, or chosen in the host's folder dialog.
function folderRow() {
  const pathId = uniqueId('riff');
  const path = el('input', { type: 'text', id: pathId, spellcheck: 'false', autocomplete: 'off',
                             placeholder: '/path/to/riffs', 'data-field': 'riff-folder-path' });
  const use = el('button', { type: 'button', text: 'Use folder', 'data-action': 'riff-folder-set' });
  const useTyped = () => {
    const text = path.value.trim();
    if (text) send({ type: 'setRiffLibraryPath', path: text });
  };
  use.addEventListener('click', useTyped);
  path.addEventListener('keydown', (event) => { if (event.key === 'Enter') useTyped(); });
  const choose = el('button', { type: 'button', text: 'Choose folder…', 'data-action': 'riff-folder-browse' });
  choose.addEventListener('click', () => {
    folderAsked = true;
    send({ type: 'browseResourceFolder' });
  });
  return { path, element: el('div', { class: 'practice-folder', role: 'group', 'aria-label': 'Library folder' },
    el('div', { class: 'row' }, el('label', { for: pathId, text: 'Folder' }), path),
    el('div', { class: 'row' }, use, choose)) };
}

// The trim of the held take: the span to keep, in seconds of the take.
function trimSection() {
  const length = captureSeconds();
  recorder.trim = { startSec: 0, endSec: length };
  const def = { min: 0, max: length, step: 0.01, unit: 's', default: 0 };
  const startControl = numberControl({
    label: 'Trim start', def, value: 0,
    onChange: (v) => { recorder.trim.startSec = v; updateRecorder(); },
  });
  const endControl = numberControl({
    label: 'Trim end', def, value: length,
    onChange: (v) => { recorder.trim.endSec = v; updateRecorder(); },
  });
  startControl.element.dataset.field = 'trim-start';
  endControl.element.dataset.field = 'trim-end';
  const apply = el('button', { type: 'button', text: 'Trim take', 'data-action': 'riff-trim' });
  apply.addEventListener('click', () => {
    const ratios = trimRatios(recorder.trim.startSec, recorder.trim.endSec, captureSeconds());
    if (ratios) send({ type: 'trimCapturedRiff', ...ratios });
  });
  return { apply, element: el('div', { class: 'practice-trim', role: 'group', 'aria-label': 'Trim the take' },
    el('div', { class: 'params' }, startControl.label, startControl.element, endControl.label, endControl.element),
    el('div', { class: 'row' }, apply)) };
}

function riffsOf(library) {
  return library && Array.isArray(library.riffs)
    ? library.riffs.filter((r) => r && typeof r === 'object' && typeof r.id === 'string') : [];
}

function takesOf(riff) {
  return Array.isArray(riff.takes) ? riff.takes.filter((t) => t && typeof t.id === 'string') : [];
}

function riffName(riff) {
  return typeof riff.title === 'string' && riff.title ? riff.title : 'Untitled riff';
}

// Marked as used in a song (with its title), or a song field and the mark.
function usedTools(riff, name) {
  if (riff.used === true) {
    const song = typeof riff.usedSongTitle === 'string' && riff.usedSongTitle ? ` in “${riff.usedSongTitle}”` : '';
    const unmark = el('button', { type: 'button', text: 'Not used', 'data-action': 'riff-unmark-used',
                                  'aria-label': `Mark ${name} not used` });
    unmark.addEventListener('click', () => send({ type: 'markRiffUsed', riffId: riff.id, used: false }));
    return el('div', { class: 'row riff-used' }, el('span', { class: 'riff-used-text', text: `Used${song}` }), unmark);
  }
  const song = el('input', { type: 'text', spellcheck: 'false', autocomplete: 'off', placeholder: 'Song',
                             'data-field': 'riff-song', 'aria-label': `Song that uses ${name}` });
  const mark = el('button', { type: 'button', text: 'Mark used', 'data-action': 'riff-mark-used',
                              'aria-label': `Mark ${name} used` });
  mark.addEventListener('click', () => send({ type: 'markRiffUsed', riffId: riff.id, used: true,
                                              songTitle: song.value.trim() }));
  return el('div', { class: 'row riff-used' }, song, mark);
}

function riffItem(riff) {
  const name = riffName(riff);
  const takes = takesOf(riff);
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
    const facts = [`Take ${index + 1}`, clockTime(t.durationSec)];
    if (typeof t.bars === 'number') facts.push(`${t.bars} ${t.bars === 1 ? 'bar' : 'bars'}`);
    if (typeof t.tempoBpm === 'number') facts.push(`${Math.round(t.tempoBpm)} BPM`);
    if (typeof t.timeSigNum === 'number' && typeof t.timeSigDen === 'number') facts.push(`${t.timeSigNum}/${t.timeSigDen}`);
    const play = el('button', { type: 'button', text: 'Preview', 'data-action': 'riff-take-preview',
                                'aria-label': `Preview take ${index + 1} of ${name}` });
    play.addEventListener('click', () => send({ type: 'previewRiffTake', takeId: t.id }));
    const edit = el('button', { type: 'button', text: 'Edit', 'data-action': 'riff-take-edit',
                                'aria-label': `Edit take ${index + 1} of ${name}` });
    edit.addEventListener('click', () => send({ type: 'loadRiffTakeForEdit', takeId: t.id }));
    takeList.append(el('li', { 'data-take-id': t.id, class: t.id === riff.preferredTakeId ? 'preferred' : undefined },
      el('span', { text: facts.join(' · ') }), el('span', { class: 'take-tools' }, play, edit)));
  });
  return el('li', { 'data-riff-id': riff.id, class: riff.favorite ? 'favorite' : undefined },
    head, usedTools(riff, name), takeList);
}

function updateTrim() {
  const c = recorder.capture;
  const held = c.phase === 'held' && captureSeconds() > 0;
  const sig = held ? JSON.stringify([c.takeId, c.capturedSamples, c.sampleRate]) : '';
  if (sig !== live.trimDrawn) {
    live.trimDrawn = sig;
    live.trimControls = held ? trimSection() : null;
    if (!held) recorder.trim = null;
    live.trimSlot.replaceChildren(...(live.trimControls ? [live.trimControls.element] : []));
  }
  if (live.trimControls) {
    const length = captureSeconds();
    live.trimControls.apply.disabled = !trimRatios(recorder.trim.startSec, recorder.trim.endSec, length)
      || (recorder.trim.startSec <= 0 && recorder.trim.endSec >= length);
  }
}

function updateRecorder() {
  if (!live) return;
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
  live.status.dataset.source = c.source;
  live.importStatus.textContent = recorder.importStatus;
  const e = recorder.editing;
  live.editing.textContent = e && c.phase === 'held'
    ? `Editing take ${e.takeNumber} of “${e.title}”: saving adds the edited take to it` : '';
  updateTrim();
  const length = captureSeconds();
  // The span the trim keeps, once it keeps less than the whole take.
  const t = recorder.trim;
  const region = t && length > 0 && (t.startSec > 0 || t.endSec < length) ? [t.startSec / length, t.endSec / length] : null;
  drawWave(live.wave, c.peaks, c.peaks, region,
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
  // The typed field follows the folder in use, unless the player is typing.
  if (document.activeElement !== live.folderPath && live.folderPath.dataset.shown !== path) {
    live.folderPath.value = path;
    live.folderPath.dataset.shown = path;
  }
}

function renderRecorder() {
  const root = document.getElementById('practice-recorder-slot');
  if (!root) return;
  if (!root.firstChild) root.replaceChildren(recorderCard());
  updateRecorder();
}

// An audio file dropped onto the recorder is imported as the held take.
function acceptDrops(zone) {
  zone.addEventListener('dragover', (event) => {
    if (event.dataTransfer && [...event.dataTransfer.types].includes('Files')) event.preventDefault();
  });
  zone.addEventListener('drop', (event) => {
    if (!event.dataTransfer || event.dataTransfer.files.length === 0) return;
    event.preventDefault();
    importTake(event.dataTransfer.files);
  });
}

// ---- Messages ----

function takeCapture(message, phase) {
  const c = recorder.capture;
  if (typeof message.takeId === 'string') c.takeId = message.takeId;
  for (const key of ['bars', 'tempoBpm', 'timeSigNum', 'timeSigDen', 'countInBars', 'capturedSamples', 'sampleRate'])
    if (typeof message[key] === 'number' && Number.isFinite(message[key])) c[key] = message[key];
  if (Array.isArray(message.waveformPeaks)) c.peaks = message.waveformPeaks;
  if (phase) c.phase = phase;
  if (c.phase !== 'held') recorder.editing = null;
  changed('practiceRecorder');
}

// A new take starts: nothing held, no source, nothing being edited.
function freshCapture() {
  Object.assign(recorder.capture, { capturedSamples: 0, peaks: [], takeBars: null, source: '' });
  recorder.editing = null;
}

// The riff and the take number of a saved take, from the library as shown.
function editingOf(takeId) {
  for (const riff of riffsOf(recorder.library)) {
    const index = takesOf(riff).findIndex((t) => t.id === takeId);
    if (index >= 0) return { riffId: riff.id, title: riffName(riff), takeNumber: index + 1 };
  }
  return null;
}

function listen() {
  on('riffCaptureArmed', (message) => {
    freshCapture();
    takeCapture(message, 'armed');
    // The summary carries the take's sample rate, which the progress needs.
    send({ type: 'getRiffLibrary' });
  });
  on('riffCaptureStarted', (message) => {
    if (recorder.capture.phase !== 'armed') {
      freshCapture();
      send({ type: 'getRiffLibrary' });
    }
    takeCapture(message, 'recording');
  });
  on('riffCaptureProgress', (message) => takeCapture(message, recorder.capture.phase === 'armed' ? 'recording' : null));
  on('riffCaptureStopped', (message) => {
    const source = typeof message.source === 'string' ? message.source : '';
    if (source === 'import') {
      recorder.editing = null;
      recorder.importStatus = '';
    } else if (source === 'editLoad') {
      recorder.editing = editingOf(String(message.originalTakeId || ''));
      if (recorder.editing && live) live.title.value = recorder.editing.title;
    }
    recorder.capture.source = source;
    // Here "bars" is the take's length in bars as the engine counts it (the summaries carry the requested bars).
    recorder.capture.takeBars = Number.isInteger(message.bars) ? message.bars : null;
    takeCapture(message, message.hasAudio ? 'held' : 'empty');
  });
  on('riffCaptureCanceled', () => {
    Object.assign(recorder.capture, { phase: 'none', capturedSamples: 0, peaks: [], takeBars: null, source: '' });
    recorder.editing = null;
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
  on('resourceFolderPicked', (message) => {
    if (!folderAsked) return;
    folderAsked = false;
    if (message.success === true && typeof message.path === 'string' && message.path)
      send({ type: 'setRiffLibraryPath', path: message.path });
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
  // An import the engine refused comes back as a "Riff Library" error.
  on('error', (message) => {
    if (message.message === 'Riff Library' && recorder.importStatus.startsWith('Importing'))
      setImportStatus(`Not imported: ${message.detail || 'unknown error'}`);
  });
}

export function initRiffs() {
  const slot = document.getElementById('practice-recorder-slot');
  acceptDrops(slot);
  subscribe('practiceRecorder', renderRecorder);
  listen();
  renderRecorder();
  redrawOnResizeAndTheme(slot, updateRecorder);
  if (window.__quillmoor) window.__quillmoor.practice = { ...window.__quillmoor.practice, recorder };
  send({ type: 'getRiffLibrary' });
}
