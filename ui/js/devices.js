// The standalone program's audio and MIDI devices, through "audioDevice"
// requests; drawn from the "audioDeviceState" answers only.
import { send } from './bridge.js';
import { engine, subscribe } from './store.js';
import { el, uniqueId } from './controls.js';
import { deviceName, deviceNotice } from './devicenotice.js';
import { latencyFigures } from './latency.js';

let watchTimer = null;
let devicesShown = false;
let askedAtStart = false;

const ms = (value) => `${value.toFixed(1)} ms`;

// The latency a player hears: the device's and the effects', summed in the
// status line and apart below it. The sum waits for the engine's figure.
function latencyText(figures) {
  if (!figures) return '–';
  return figures.totalMs === null ? `${ms(figures.deviceMs)} + effects` : ms(figures.totalMs);
}

function latencyParts(figures) {
  const device = `device ${ms(figures.deviceMs)} (${figures.deviceSamples} samples)`;
  const effects = figures.effectsMs === null ? 'effects: waiting for the engine'
    : `effects ${ms(figures.effectsMs)} (${figures.effectsSamples} samples)`;
  const total = figures.totalMs === null ? 'Latency' : `Latency ${ms(figures.totalMs)}`;
  return `${total}: ${device} + ${effects}`;
}

// The notice over every view but the device settings themselves: what keeps
// the program silent and its one step, Reconnect or the device settings.
function renderNotice() {
  const notice = document.getElementById('audio-notice');
  const reason = devicesShown ? null : deviceNotice(engine.audio);
  if (!reason) {
    if (!notice.hidden) notice.replaceChildren();
    notice.hidden = true;
    return;
  }
  const step = reason.step === 'reconnect'
    ? el('button', { type: 'button', text: 'Reconnect', 'data-action': 'reconnect-audio-device' })
    : el('button', { type: 'button', text: 'Choose an audio device', 'data-action': 'open-device-settings' });
  step.addEventListener('click', () => {
    if (reason.step === 'reconnect') request('getState', { rescan: true });
    else if (window.__quillmoor) window.__quillmoor.show('devices');
  });
  notice.replaceChildren(el('span', { class: 'audio-notice-text', text: reason.text }), step);
  notice.hidden = false;
}

function request(action, args = {}) {
  send({ type: 'audioDevice', action, ...args });
}

function field(label, control) {
  const id = uniqueId('dev');
  control.id = id;
  return el('div', { class: 'field' }, el('label', { for: id, text: label }), control);
}

function selectOf(values, current, onChange, describe = (v) => String(v)) {
  const select = el('select');
  for (const value of values) select.append(el('option', { value: String(value), text: describe(value) }));
  if (current !== undefined && current !== null) select.value = String(current);
  select.addEventListener('change', () => onChange(select.value));
  return select;
}

function groupSelect(groups, action) {
  // One active group at a time; "Off" switches the side off.
  const active = groups.findIndex((g) => g.active);
  const select = el('select');
  select.append(el('option', { value: '-1', text: 'Off' }));
  groups.forEach((g, index) => select.append(el('option', { value: String(index), text: g.name })));
  select.value = String(active);
  select.addEventListener('change', () => {
    const group = Number(select.value);
    request(action, group >= 0 ? { group } : {});
  });
  return select;
}

function render() {
  const root = document.getElementById('devices');
  const message = engine.audio;
  if (!message) {
    root.replaceChildren(el('p', { class: 'empty', text: 'Asking the program for its devices…' }));
    return;
  }
  if (!message.available) {
    root.replaceChildren(el('p', { class: 'empty', text: 'The host application chooses the audio devices.' }));
    return;
  }
  const s = message.state || {};
  const audio = el('section', { class: 'card', 'aria-label': 'Audio device' }, el('h2', { text: 'Audio device' }));
  // The device, whether it plays and its latency, first: what a player checks.
  const name = deviceName(s);
  const figures = latencyFigures(s, engine.latency);
  const status = s.deviceOpen ? `${name || 'Device'} · open · latency ${latencyText(figures)}`
    : `${name ? `${name} · ` : ''}closed · no sound · latency –`;
  audio.append(el('p', { class: `device-status${s.deviceOpen ? '' : ' closed'}`, role: 'status', text: status }));
  // What the notice says elsewhere, when Rescan is the step.
  const reason = deviceNotice(message);
  if (reason && reason.step === 'reconnect') audio.append(el('p', { class: 'device-reason', text: reason.text }));
  if (figures) audio.append(el('p', { class: 'latency', 'data-latency': '', text: latencyParts(figures) }));
  if (engine.audioError) audio.append(el('p', { class: 'error', role: 'status', text: engine.audioError }));
  audio.append(field('Driver', selectOf(s.deviceTypes || [], s.deviceType, (v) => request('setDeviceType', { deviceType: v }))));
  if (s.separateIO === false) {
    audio.append(field('Device', selectOf(s.outputDevices || [], s.outputDevice, (v) => request('setDevice', { name: v, kind: 'linked' }))));
  } else {
    audio.append(field('Input device', selectOf(s.inputDevices || [], s.inputDevice, (v) => request('setDevice', { name: v, kind: 'input' }))));
    audio.append(field('Output device', selectOf(s.outputDevices || [], s.outputDevice, (v) => request('setDevice', { name: v, kind: 'output' }))));
  }
  audio.append(field('Input channels', groupSelect(s.inputChannels || [], 'setInputChannels')));
  audio.append(field('Output channels', groupSelect(s.outputChannels || [], 'setOutputChannels')));
  audio.append(field('Sample rate', selectOf(s.sampleRates || [], s.sampleRate, (v) => request('setSampleRate', { sampleRate: Number(v) }), (v) => `${v} Hz`)));
  audio.append(field('Buffer size', selectOf(s.bufferSizes || [], s.bufferSize, (v) => request('setBufferSize', { bufferSize: Number(v) }), (v) => `${v} samples`)));

  if (s.canMuteInput) {
    const id = uniqueId('dev');
    const box = el('input', { type: 'checkbox', id });
    box.checked = !!s.inputMuted;
    box.addEventListener('change', () => request('setInputMuted', { muted: box.checked }));
    audio.append(el('div', { class: 'toggle' }, box, el('label', { for: id, text: 'Mute input (feedback guard)' })));
    if (s.feedbackRisk) audio.append(el('p', { class: 'error', text: 'Input and output are the same device: feedback is possible.' }));
  }
  const tools = el('div', { class: 'row' });
  for (const [text, action, args] of [['Test tone', 'playTestTone', {}], ['Rescan', 'getState', { rescan: true }],
                                      ['Reset device', 'resetDevice', {}]]) {
    const button = el('button', { type: 'button', text });
    button.addEventListener('click', () => request(action, args));
    tools.append(button);
  }
  if (s.hasControlPanel) {
    const panel = el('button', { type: 'button', text: 'Driver panel' });
    panel.addEventListener('click', () => request('showControlPanel'));
    tools.append(panel);
  }
  audio.append(tools);

  const midi = el('section', { class: 'card', 'aria-label': 'MIDI' }, el('h2', { text: 'MIDI' }));
  const inputs = s.midiInputs || [];
  if (inputs.length === 0) midi.append(el('p', { class: 'empty', text: 'No MIDI inputs' }));
  for (const input of inputs) {
    const id = uniqueId('midi');
    const box = el('input', { type: 'checkbox', id });
    box.checked = !!input.enabled;
    box.addEventListener('change', () => request('setMidiInputEnabled', { identifier: input.identifier, enabled: box.checked }));
    midi.append(el('div', { class: 'toggle' }, box, el('label', { for: id, text: input.name })));
  }
  if (s.showMidiOutput) {
    const outputs = [{ identifier: '', name: 'None' }, ...(s.midiOutputs || [])];
    const select = el('select');
    for (const o of outputs) select.append(el('option', { value: o.identifier, text: o.name }));
    select.value = s.midiOutput || '';
    select.addEventListener('change', () => request('setMidiOutput', { identifier: select.value }));
    midi.append(field('MIDI output', select));
  }
  root.replaceChildren(audio, midi);
}

// The device's input meter runs only while the page keeps asking.
export function setDevicesVisible(visible) {
  if (devicesShown !== visible) {
    devicesShown = visible;
    renderNotice();
  }
  if (visible && !watchTimer) {
    request('getState');
    request('watchLevels', { enabled: true });
    watchTimer = setInterval(() => request('watchLevels', { enabled: true }), 3000);
  } else if (!visible && watchTimer) {
    clearInterval(watchTimer);
    watchTimer = null;
    request('watchLevels', { enabled: false });
  }
}

export function initDevices() {
  subscribe('devices', render);
  subscribe('devices', renderNotice);
  // The program's device is asked for once at the start, so that the notice
  // can say so when no sound can come out; later changes arrive by themselves.
  subscribe('environment', () => {
    const env = engine.state && engine.state.environment;
    if (askedAtStart || !(env && env.audioDeviceSettings)) return;
    askedAtStart = true;
    request('getState');
  });
}
