// The metronome bar: on/off, tempo with tap tempo, time signature, grouping,
// subdivision, click kit and volume, and the form that adds a kit of the
// player's own WAV files. Everything shown comes from the "metronome" member
// of the full state and from "metronomeBeat"; every change leaves as one
// "setMetronome" request with its value clamped to the engine's range, and the
// next full state shows what the engine made of it. A kit's files are picked
// from a folder the engine lists ("listResourceFolder"); the player's kits are
// the setting "metronome.clickConfig", sent whole with the kit added.
import { send, sendLatest, flushNow, on } from './bridge.js';
import { engine, subscribe, changed } from './store.js';
import { el, uniqueId, numberControl } from './controls.js';
import { kitChoices, userKits, newKitId, withUserKit, kitDescription, wavFiles, guessVoices } from './clickkits.js';

const BPM_MIN = 30;
const BPM_MAX = 300;
const VOLUME_DEF = { min: -60, max: 12, step: 0.5, unit: 'dB', default: -12 };
const DENOMINATORS = [1, 2, 4, 8, 16];
const MAX_BEATS = 16;
// Taps further apart than this start a new count.
const TAP_RESET_MS = 2000;
const TAPS_KEPT = 6;

let root = null;
let controls = null;
let drawnSignature = '';
let taps = [];
let beatTimer = null;

function state() {
  return engine.state && engine.state.metronome && typeof engine.state.metronome === 'object'
    ? engine.state.metronome : null;
}

function finite(value) {
  return typeof value === 'number' && Number.isFinite(value);
}

// A tempo as the engine takes it: clamped, to a tenth of a beat per minute.
export function clampBpm(value) {
  if (!finite(value)) return null;
  return Math.round(Math.min(BPM_MAX, Math.max(BPM_MIN, value)) * 10) / 10;
}

function bpmText(bpm) {
  return finite(bpm) ? String(Math.round(bpm * 10) / 10) : '';
}

// The grouping as the engine reads it: whole numbers of at least 1 separated
// by "+", ",", "-" or blanks, adding up to the beats of the bar. Answers the
// canonical text, '' for no grouping, or null when the text cannot be one.
export function parseGrouping(text, beats) {
  const trimmed = String(text).trim();
  if (trimmed === '') return '';
  if (!/^[0-9+,\- ]+$/.test(trimmed)) return null;
  const groups = trimmed.split(/[+,\- ]+/).filter((g) => g !== '').map(Number);
  if (groups.length === 0 || groups.some((g) => !Number.isInteger(g) || g < 1)) return null;
  if (groups.reduce((a, b) => a + b, 0) !== beats) return null;
  return groups.join('+');
}

function setMetronome(patch) {
  send({ type: 'setMetronome', ...patch });
}

function setBpm(value) {
  const bpm = clampBpm(value);
  if (bpm === null) return;
  const m = state();
  if (m) m.bpm = bpm;
  controls.bpm.value = bpmText(bpm);
  setMetronome({ bpm });
}

function tap(event) {
  const now = event && finite(event.timeStamp) && event.timeStamp > 0 ? event.timeStamp : performance.now();
  if (taps.length && now - taps[taps.length - 1] > TAP_RESET_MS) taps = [];
  taps.push(now);
  if (taps.length > TAPS_KEPT) taps.shift();
  if (taps.length < 2) return;
  const mean = (taps[taps.length - 1] - taps[0]) / (taps.length - 1);
  if (mean > 0) setBpm(Math.round(60000 / mean));
}

function field(label, control, extra) {
  const id = control.id || uniqueId('met');
  control.id = id;
  return el('span', { class: 'metronome-field' }, el('label', { for: id, text: label }), control, extra);
}

function select(options, onChange) {
  const element = el('select');
  for (const [value, text] of options) element.append(el('option', { value: String(value), text }));
  element.addEventListener('change', () => onChange(element.value));
  return element;
}

function beatLetters(m) {
  const beats = Number.isInteger(m.timeSigNum) ? Math.min(MAX_BEATS, Math.max(1, m.timeSigNum)) : 4;
  const pattern = typeof m.beatPattern === 'string' ? m.beatPattern.toUpperCase() : '';
  const letters = [];
  for (let i = 0; i < beats; i += 1) letters.push(pattern.length ? pattern[i % pattern.length] : (i === 0 ? 'H' : 'L'));
  return letters;
}

function drawBeats(m) {
  const letters = beatLetters(m);
  const kind = { H: 'accent', M: 'medium', S: 'silent' };
  controls.beats.replaceChildren(...letters.map((letter) => el('span', { class: `metronome-beat ${kind[letter] || 'normal'}` })));
}

function build(m) {
  const power = el('button', { type: 'button', class: 'metronome-power', 'data-action': 'metronome-toggle', text: 'Metronome' });
  power.addEventListener('click', () => {
    const current = state();
    if (!current || !current.editable) return;
    setMetronome({ enabled: !current.enabled });
  });
  const beats = el('span', { class: 'metronome-beats', 'aria-hidden': 'true' });

  const bpm = el('input', { type: 'text', inputmode: 'decimal', spellcheck: 'false', size: '5', class: 'metronome-bpm' });
  bpm.addEventListener('keydown', (event) => {
    const current = state();
    const base = current && finite(current.bpm) ? current.bpm : 120;
    if (event.key === 'Enter') {
      const typed = Number(String(bpm.value).trim().replace(',', '.'));
      if (bpm.value.trim() !== '' && Number.isFinite(typed)) setBpm(typed);
      else bpm.value = bpmText(base);
    } else if (event.key === 'Escape') {
      bpm.value = bpmText(base);
      bpm.blur();
    } else if (event.key === 'ArrowUp' || event.key === 'ArrowDown') {
      event.preventDefault();
      const step = (event.shiftKey ? 10 : 1) * (event.key === 'ArrowUp' ? 1 : -1);
      setBpm(Math.round(base) + step);
    } else {
      return;
    }
    event.stopPropagation();
  });
  bpm.addEventListener('blur', () => {
    const current = state();
    bpm.value = bpmText(current ? current.bpm : null);
  });
  const slower = el('button', { type: 'button', text: '−', 'aria-label': 'Slower', 'data-action': 'metronome-slower' });
  const faster = el('button', { type: 'button', text: '+', 'aria-label': 'Faster', 'data-action': 'metronome-faster' });
  const nudge = (delta) => {
    const current = state();
    setBpm(Math.round(current && finite(current.bpm) ? current.bpm : 120) + delta);
  };
  slower.addEventListener('click', () => nudge(-1));
  faster.addEventListener('click', () => nudge(1));
  const tapButton = el('button', { type: 'button', text: 'Tap', 'aria-label': 'Tap tempo', 'data-action': 'metronome-tap' });
  tapButton.addEventListener('pointerdown', (event) => {
    // Taps count on the press: the release comes late and unevenly.
    event.preventDefault();
    tap(event);
  });
  tapButton.addEventListener('click', (event) => {
    // Keyboard presses (Enter, Space) arrive as clicks without a pointer press.
    if (event.detail === 0) tap(event);
  });

  const beatsPerBar = select(Array.from({ length: MAX_BEATS }, (_, i) => [i + 1, String(i + 1)]),
    (value) => setMetronome({ timeSigNum: Math.min(MAX_BEATS, Math.max(1, Number.parseInt(value, 10) || 4)) }));
  const noteValue = select(DENOMINATORS.map((d) => [d, String(d)]), (value) => {
    const d = Number.parseInt(value, 10);
    setMetronome({ timeSigDen: DENOMINATORS.includes(d) ? d : 4 });
  });
  const meter = el('span', { class: 'metronome-field', role: 'group', 'aria-label': 'Time signature' },
    el('label', { for: (beatsPerBar.id = uniqueId('met')), text: 'Time' }), beatsPerBar,
    el('span', { class: 'metronome-slash', 'aria-hidden': 'true', text: '/' }),
    el('label', { class: 'sr-only', for: (noteValue.id = uniqueId('met')), text: 'Note value' }), noteValue);
  beatsPerBar.setAttribute('aria-label', 'Beats per bar');

  const grouping = el('input', { type: 'text', spellcheck: 'false', size: '7', placeholder: 'none', class: 'metronome-grouping' });
  const commitGrouping = () => {
    const current = state();
    if (!current) return;
    const beats = Number.isInteger(current.timeSigNum) ? current.timeSigNum : 4;
    const canonical = parseGrouping(grouping.value, beats);
    if (canonical === null) {
      grouping.setAttribute('aria-invalid', 'true');
      grouping.title = `Groups of whole beats that add up to ${beats}, such as 2+2+3`;
      return;
    }
    grouping.removeAttribute('aria-invalid');
    grouping.title = '';
    grouping.value = canonical;
    if (canonical !== (current.grouping || '')) setMetronome({ grouping: canonical });
  };
  grouping.addEventListener('change', commitGrouping);
  grouping.addEventListener('keydown', (event) => {
    if (event.key === 'Enter') commitGrouping();
    else if (event.key === 'Escape') {
      const current = state();
      grouping.value = current && typeof current.grouping === 'string' ? current.grouping : '';
      grouping.removeAttribute('aria-invalid');
      grouping.blur();
    }
  });

  const subdivision = select([], (value) => setMetronome({ subdivision: value }));
  const kit = select([], (value) => { if (value) setMetronome({ clickType: value }); });
  kit.classList.add('metronome-kit');
  const addKit = el('button', { type: 'button', text: 'Add kit…', 'data-action': 'metronome-add-kit',
                                'aria-expanded': 'false', 'aria-label': 'Add a click kit of your own WAV files' });
  const kitForm = buildKitForm();
  addKit.setAttribute('aria-controls', kitForm.element.id);
  addKit.addEventListener('click', () => showKitForm(kitForm.element.hidden));

  const volume = numberControl({
    label: 'Volume',
    def: VOLUME_DEF,
    value: finite(m.volumeDb) ? m.volumeDb : VOLUME_DEF.default,
    onChange: (volumeDb, final) => {
      const current = state();
      if (current) current.volumeDb = volumeDb;
      sendLatest('metronome:volumeDb', { type: 'setMetronome', volumeDb });
      if (final) flushNow();
    },
  });
  volume.element.querySelector('[role="slider"]').setAttribute('aria-label', 'Metronome volume');
  volume.element.dataset.control = 'metronome-volume';

  const source = el('span', { class: 'metronome-source', role: 'status' });

  controls = { power, beats, bpm, slower, faster, tap: tapButton, beatsPerBar, noteValue, grouping, subdivision, kit,
               addKit, kitForm, volume, source, editable: [] };
  controls.editable = [power, bpm, slower, faster, tapButton, beatsPerBar, noteValue, grouping, subdivision, kit, addKit];
  root.replaceChildren(
    power, beats,
    field('Tempo', bpm, el('span', { class: 'metronome-unit', text: 'bpm' })),
    el('span', { class: 'metronome-nudge' }, slower, faster, tapButton),
    meter,
    field('Grouping', grouping),
    field('Subdivision', subdivision),
    field('Click', kit, addKit),
    el('span', { class: 'metronome-field metronome-volume' }, volume.label, volume.element),
    source,
    kitForm.element);
}

// The form that makes a kit of the player's own files: a folder (typed, or
// picked through the engine's folder dialog), its WAV files for the low, high
// and subdivision clicks, and the kit's name.
let listingFor = null;  // the folder this page asked the engine to list
let browsing = false;   // the folder dialog was opened from here

function buildKitForm() {
  const folder = el('input', { type: 'text', spellcheck: 'false', class: 'metronome-kit-folder',
                               placeholder: '/path/to/your/clicks', 'aria-label': 'Folder of the kit\'s WAV files' });
  const browse = el('button', { type: 'button', text: 'Browse…', 'data-action': 'metronome-kit-browse' });
  const list = el('button', { type: 'button', text: 'List', 'data-action': 'metronome-kit-list', 'aria-label': 'List the folder\'s WAV files' });
  const status = el('span', { class: 'metronome-kit-status', role: 'status' });
  const low = el('select', { 'aria-label': 'Low click' });
  const high = el('select', { 'aria-label': 'High click' });
  const sub = el('select', { 'aria-label': 'Subdivision click' });
  const name = el('input', { type: 'text', spellcheck: 'false', size: '12', placeholder: 'My kit', 'aria-label': 'Name of the kit' });
  const add = el('button', { type: 'button', text: 'Add kit', 'data-action': 'metronome-kit-add' });
  const cancel = el('button', { type: 'button', text: 'Cancel', 'data-action': 'metronome-kit-cancel' });
  const element = el('div', { id: uniqueId('metronome-kit-form'), class: 'metronome-kit-form', role: 'group',
                              'aria-label': 'Add a click kit', hidden: true },
    el('span', { class: 'metronome-field' }, el('label', { for: (folder.id = uniqueId('met')), text: 'Folder' }), folder, browse, list),
    el('span', { class: 'metronome-field' }, el('label', { for: (low.id = uniqueId('met')), text: 'Low' }), low),
    el('span', { class: 'metronome-field' }, el('label', { for: (high.id = uniqueId('met')), text: 'High' }), high),
    el('span', { class: 'metronome-field' }, el('label', { for: (sub.id = uniqueId('met')), text: 'Subdivision' }), sub),
    el('span', { class: 'metronome-field' }, el('label', { for: (name.id = uniqueId('met')), text: 'Name' }), name),
    add, cancel, status);
  const form = { element, folder, status, low, high, sub, name, add };

  const listFolder = () => {
    const path = folder.value.trim();
    if (!path) {
      status.textContent = 'Type or pick the folder that holds the WAV files.';
      return;
    }
    listingFor = path;
    status.textContent = 'Listing…';
    send({ type: 'listResourceFolder', path });
  };
  folder.addEventListener('keydown', (event) => {
    if (event.key === 'Enter') listFolder();
    else if (event.key === 'Escape') showKitForm(false);
    else return;
    event.stopPropagation();
  });
  list.addEventListener('click', listFolder);
  browse.addEventListener('click', () => {
    browsing = true;
    send({ type: 'browseResourceFolder' });
  });
  name.addEventListener('keydown', (event) => {
    if (event.key === 'Enter') addOwnKit(form);
  });
  add.addEventListener('click', () => addOwnKit(form));
  cancel.addEventListener('click', () => showKitForm(false));
  fillFiles(form, []);
  return form;
}

function fillFiles(form, files) {
  const guess = guessVoices(files);
  for (const [element, voice] of [[form.low, 'lowPath'], [form.high, 'highPath'], [form.sub, 'subPath']]) {
    element.replaceChildren(el('option', { value: '', text: 'None' }),
      ...files.map((f) => el('option', { value: f.path, text: f.name })));
    element.value = guess[voice];
    element.disabled = files.length === 0;
  }
  form.add.disabled = files.length === 0;
}

function showKitForm(open) {
  if (!controls) return;
  const { kitForm, addKit } = controls;
  kitForm.element.hidden = !open;
  addKit.setAttribute('aria-expanded', open ? 'true' : 'false');
  if (open) kitForm.folder.focus();
  else {
    listingFor = null;
    browsing = false;
  }
}

function addOwnKit(form) {
  const m = state();
  if (!m || !m.editable) return;
  const settings = engine.state && engine.state.appSettings;
  const label = form.name.value.trim();
  const taken = [...kitChoices(m, settings).map((k) => k.id), ...userKits(settings).map((k) => k.id)];
  const kit = kitDescription({ id: newKitId(label, taken), label,
                               lowPath: form.low.value, highPath: form.high.value, subPath: form.sub.value });
  if (!kit) {
    form.status.textContent = label ? 'Choose a low or a high click.' : 'Give the kit a name.';
    return;
  }
  setMetronome({ clickConfig: withUserKit(userKits(settings), kit), clickType: kit.id });
  form.status.textContent = '';
  form.name.value = '';
  showKitForm(false);
}

function takeListing(message) {
  if (!controls || listingFor === null || message.path !== listingFor) return;
  listingFor = null;
  const files = wavFiles(message);
  fillFiles(controls.kitForm, files);
  controls.kitForm.status.textContent = files.length === 0 ? 'No WAV files in this folder.'
    : `${files.length} WAV file${files.length === 1 ? '' : 's'}`;
}

function takeListingFailure(message) {
  if (!controls || listingFor === null || (typeof message.path === 'string' && message.path !== listingFor)) return;
  listingFor = null;
  fillFiles(controls.kitForm, []);
  controls.kitForm.status.textContent = typeof message.message === 'string' ? message.message : 'The folder could not be listed.';
}

function takePickedFolder(message) {
  if (!controls || !browsing) return;
  browsing = false;
  if (!message.success || typeof message.path !== 'string') return;
  controls.kitForm.folder.value = message.path;
  listingFor = message.path;
  controls.kitForm.status.textContent = 'Listing…';
  send({ type: 'listResourceFolder', path: message.path });
}

// The kit choice: the engine's kits, the player's own in a group of their own.
function fillKits(element, choices, current) {
  const signature = JSON.stringify(choices);
  if (element.dataset.options !== signature) {
    element.dataset.options = signature;
    const option = (k) => el('option', { value: k.id, text: k.label });
    const builtIn = choices.filter((k) => !k.own).map(option);
    const own = choices.filter((k) => k.own).map(option);
    if (choices.length === 0) element.replaceChildren(el('option', { value: '', text: 'Synthetic click' }));
    else if (own.length === 0) element.replaceChildren(...builtIn);
    else element.replaceChildren(...builtIn, el('optgroup', { label: 'Your kits' }, ...own));
  }
  if (document.activeElement !== element || element.value !== current) element.value = current;
}

function fillOptions(element, options, current) {
  const signature = JSON.stringify(options);
  if (element.dataset.options !== signature) {
    element.dataset.options = signature;
    element.replaceChildren(...options.map(([value, text]) => el('option', { value, text })));
  }
  if (document.activeElement !== element || element.value !== current) element.value = current;
}

function render() {
  if (!root) return;
  const m = state();
  if (!m) {
    if (drawnSignature !== 'waiting') {
      root.replaceChildren(el('span', { class: 'empty', text: 'Metronome: waiting for the engine…' }));
      drawnSignature = 'waiting';
      controls = null;
    }
    return;
  }
  if (!controls) {
    build(m);
    drawnSignature = '';
  }
  const editable = m.editable !== false;
  root.classList.toggle('host-tempo', !editable);
  root.classList.toggle('running', editable && !!m.enabled);
  for (const control of controls.editable) control.disabled = !editable;
  controls.volume.element.hidden = !editable;
  controls.volume.label.hidden = !editable;
  controls.power.setAttribute('aria-pressed', editable && m.enabled ? 'true' : 'false');
  controls.power.title = editable ? '' : 'The host plays no metronome clicks';
  controls.source.textContent = editable ? '' : 'Tempo from the host';
  if (document.activeElement !== controls.bpm) controls.bpm.value = bpmText(m.bpm);

  const beats = Number.isInteger(m.timeSigNum) ? String(Math.min(MAX_BEATS, Math.max(1, m.timeSigNum))) : '4';
  const den = DENOMINATORS.includes(m.timeSigDen) ? String(m.timeSigDen) : '4';
  controls.beatsPerBar.value = beats;
  controls.noteValue.value = den;
  if (document.activeElement !== controls.grouping) {
    controls.grouping.value = typeof m.grouping === 'string' ? m.grouping : '';
    controls.grouping.removeAttribute('aria-invalid');
  }
  const subdivisions = (Array.isArray(m.subdivisions) ? m.subdivisions : [])
    .filter((s) => s && typeof s.id === 'string').map((s) => [s.id, s.id]);
  fillOptions(controls.subdivision, subdivisions, typeof m.subdivision === 'string' ? m.subdivision : '1/4');
  const kits = kitChoices(m, engine.state.appSettings);
  // Without a kit the engine plays its own synthetic clicks.
  fillKits(controls.kit, kits, kits.length ? m.clickType : '');
  if (!kits.length) controls.kit.disabled = true;
  if (!editable && !controls.kitForm.element.hidden) showKitForm(false);
  if (finite(m.volumeDb) && !controls.volume.isBusy()) controls.volume.set(m.volumeDb);

  const signature = JSON.stringify([m.timeSigNum, m.beatPattern]);
  if (signature !== drawnSignature) {
    drawnSignature = signature;
    drawBeats(m);
  }
}

function showBeat(message) {
  if (!controls) return;
  const m = state();
  if (!m || !m.enabled) return;
  const dots = controls.beats.children;
  if (!Number.isInteger(message.beatIndex) || message.beatIndex < 0) return;
  for (let i = 0; i < dots.length; i += 1) dots[i].classList.toggle('lit', i === message.beatIndex);
  clearTimeout(beatTimer);
  beatTimer = setTimeout(() => {
    for (const dot of controls.beats.children) dot.classList.remove('lit');
  }, 120);
}

export function initMetronome() {
  root = document.getElementById('metronome-bar');
  if (!root) return;
  subscribe('metronome', render);
  on('state', (message) => {
    if ('metronome' in message) changed('metronome');
  });
  on('metronomeBeat', showBeat);
  on('resourceFolderListing', takeListing);
  on('resourceFolderListingFailed', takeListingFailure);
  on('resourceFolderPicked', takePickedFolder);
  render();
}
