// The tuner, over any view: opened from the top bar, closed with Escape or its
// Close button. Opening starts the engine's tuner and closing stops it; the
// note, the needle, the reference pitch and the live mode are drawn from the
// engine's answers ("tunerStarted", "tunerStopped", "tunerReferenceChanged",
// "tunerLiveModeChanged") and its readings ("tunerUpdate") only.
import { send, on } from './bridge.js';
import { engine } from './store.js';
import { el, numberControl, toggleControl } from './controls.js';

const REFERENCE_DEF = { min: 400, max: 480, step: 1, unit: 'Hz', default: 440 };
const CENTS_RANGE = 50;
// Within this many cents the needle shows the note as in tune.
const IN_TUNE_CENTS = 3;

let dialog = null;
let opener = null;
let parts = null;  // the elements that readings redraw
let reference = null;
let live = null;
let shown = { note: null, octave: null, cents: null, frequency: null, status: null, needle: null };

function mirror() {
  if (!engine.tuner) {
    engine.tuner = { running: false, referenceFrequency: null, liveMode: null, reading: null };
  }
  return engine.tuner;
}

function isOpen() {
  return !!dialog && dialog.hasAttribute('open');
}

function finite(value) {
  return typeof value === 'number' && Number.isFinite(value);
}

// Cents as the display shows them: whole cents, signed.
export function centsText(cents) {
  if (!finite(cents)) return '–';
  const whole = Math.round(cents);
  if (whole === 0) return '0 ct';
  return `${whole > 0 ? '+' : '−'}${Math.abs(whole)} ct`;
}

function setText(key, element, text) {
  if (shown[key] === text) return;
  shown[key] = text;
  element.textContent = text;
}

function drawReading() {
  if (!parts) return;
  const t = mirror();
  const r = t.reading;
  const detected = !!(r && r.detected && typeof r.noteName === 'string' && r.noteName !== '');
  const cents = detected && finite(r.centOffset) ? Math.max(-CENTS_RANGE, Math.min(CENTS_RANGE, r.centOffset)) : 0;
  setText('note', parts.note, detected ? r.noteName : '–');
  setText('octave', parts.octave, detected && Number.isInteger(r.octave) ? String(r.octave) : '');
  setText('cents', parts.cents, detected ? centsText(r.centOffset) : '–');
  setText('frequency', parts.frequency, detected && finite(r.frequency) ? `${r.frequency.toFixed(1)} Hz` : '–');
  let status = 'Tuner off';
  if (t.running) status = detected ? '' : 'Play a string';
  setText('status', parts.status, status);
  const needle = detected ? (Math.round(cents * 10) / 10) : null;
  if (shown.needle !== needle) {
    shown.needle = needle;
    const fraction = (needle === null ? 0 : needle + CENTS_RANGE) / (2 * CENTS_RANGE);
    parts.needle.style.left = `${(needle === null ? 0.5 : fraction) * 100}%`;
    parts.meter.setAttribute('aria-valuenow', String(needle === null ? 0 : Math.round(needle)));
    parts.meter.setAttribute('aria-valuetext', detected ? `${r.noteName} ${centsText(r.centOffset)}` : 'No note');
    parts.display.classList.toggle('detected', detected);
    parts.display.classList.toggle('in-tune', detected && Math.abs(cents) <= IN_TUNE_CENTS);
    parts.display.classList.toggle('flat', detected && cents < -IN_TUNE_CENTS);
    parts.display.classList.toggle('sharp', detected && cents > IN_TUNE_CENTS);
  }
}

function drawSettings() {
  const t = mirror();
  if (reference && finite(t.referenceFrequency) && !reference.isBusy()) reference.set(t.referenceFrequency);
  if (live && typeof t.liveMode === 'boolean') live.set(t.liveMode);
  if (parts) parts.reference.hidden = !finite(t.referenceFrequency);
}

function build() {
  const note = el('span', { class: 'tuner-note-name' });
  const octave = el('span', { class: 'tuner-octave' });
  const needle = el('span', { class: 'tuner-needle' });
  const scale = el('div', { class: 'tuner-scale', 'aria-hidden': 'true' });
  for (const mark of [-50, -25, 0, 25, 50]) {
    scale.append(el('span', { class: `tuner-tick${mark === 0 ? ' centre' : ''}`, style: `left: ${(mark + 50)}%` },
      el('span', { class: 'tuner-tick-label', text: mark > 0 ? `+${mark}` : String(mark) })));
  }
  const meter = el('div', {
    class: 'tuner-meter', role: 'meter', 'aria-label': 'Cents from the note',
    'aria-valuemin': String(-CENTS_RANGE), 'aria-valuemax': String(CENTS_RANGE), 'aria-valuenow': '0',
  }, el('span', { class: 'tuner-zone', 'aria-hidden': 'true' }), scale, needle);
  const cents = el('span', { class: 'tuner-cents' });
  const frequency = el('span', { class: 'tuner-frequency' });
  const status = el('p', { class: 'tuner-status', role: 'status' });
  const display = el('div', { class: 'tuner-display' },
    el('div', { class: 'tuner-note' }, note, octave),
    meter,
    el('div', { class: 'tuner-readout' }, cents, frequency),
    status);

  reference = numberControl({
    label: 'Reference A4',
    def: REFERENCE_DEF,
    value: mirror().referenceFrequency,
    onChange: (value, final) => {
      if (!final) return;
      send({ type: 'tuner', action: 'setReference', referenceFrequency: value });
    },
  });
  reference.element.dataset.control = 'tuner-reference';
  const referenceRow = el('div', { class: 'params' }, reference.label, reference.element);
  live = toggleControl({
    label: 'Hear the guitar while tuning',
    checked: mirror().liveMode !== false,
    onChange: (on) => send({ type: 'tuner', action: 'setLiveMode', liveMode: on }),
  });
  live.element.dataset.control = 'tuner-live';

  const close = el('button', { type: 'button', text: 'Close', 'data-action': 'close-tuner' });
  close.addEventListener('click', () => closeTuner());

  dialog.replaceChildren(
    el('div', { class: 'tuner-head' }, el('h2', { id: 'tuner-title', text: 'Tuner' }), close),
    display,
    el('div', { class: 'tuner-settings' }, referenceRow, live.element));
  parts = { note, octave, needle, meter, cents, frequency, status, display, reference: referenceRow };
  shown = { note: null, octave: null, cents: null, frequency: null, status: null, needle: undefined };
}

export function openTuner() {
  if (!dialog || isOpen()) return;
  const t = mirror();
  t.reading = null;
  build();
  drawSettings();
  drawReading();
  if (typeof dialog.showModal === 'function') dialog.showModal();
  else dialog.setAttribute('open', '');
  opener.setAttribute('aria-expanded', 'true');
  send({ type: 'tuner', action: 'start' });
}

export function closeTuner() {
  if (!isOpen()) return;
  if (typeof dialog.close === 'function') dialog.close();
  else dialog.removeAttribute('open');
}

function closed() {
  opener.setAttribute('aria-expanded', 'false');
  send({ type: 'tuner', action: 'stop' });
  opener.focus();
}

function takeSettings(message) {
  const t = mirror();
  if (finite(message.referenceFrequency)) t.referenceFrequency = message.referenceFrequency;
  if (typeof message.liveMode === 'boolean') t.liveMode = message.liveMode;
}

export function initTuner() {
  dialog = document.getElementById('tuner');
  opener = document.getElementById('tuner-open');
  if (!dialog || !opener) return;
  mirror();
  opener.addEventListener('click', () => (isOpen() ? closeTuner() : openTuner()));
  dialog.addEventListener('close', closed);
  // Escape closes the dialog through its cancel event; without a modal dialog
  // the key is caught here.
  dialog.addEventListener('keydown', (event) => {
    if (event.key !== 'Escape' || event.defaultPrevented) return;
    event.preventDefault();
    closeTuner();
  });

  // The page starts with the tuner closed, so the engine's tuner is stopped:
  // a tuner left running by a page that went away would keep the output
  // silent (live mode off) with nothing on the screen to say why.
  send({ type: 'tuner', action: 'stop' });
  // For the same reason the engine stops such a tuner when the page is hidden;
  // its dialog closes with it, so the page shows the tuner as the engine has it.
  document.addEventListener('visibilitychange', () => {
    if (document.hidden && isOpen() && mirror().liveMode === false) closeTuner();
  });

  on('tunerStarted', (message) => {
    takeSettings(message);
    mirror().running = true;
    drawSettings();
    drawReading();
  });
  on('tunerStopped', (message) => {
    takeSettings(message);
    const t = mirror();
    t.running = false;
    t.reading = null;
    drawSettings();
    drawReading();
  });
  on('tunerReferenceChanged', (message) => {
    takeSettings(message);
    drawSettings();
  });
  on('tunerLiveModeChanged', (message) => {
    takeSettings(message);
    drawSettings();
  });
  on('tunerUpdate', (message) => {
    const t = mirror();
    t.reading = message;
    if (isOpen()) drawReading();
  });
}
