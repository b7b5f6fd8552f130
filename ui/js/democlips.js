// The demo clips in the preset view: hear the current preset played by a
// guitar part that ships with the page (the engine mixes the clip into the
// guitar input, so it sounds through the whole rig), stop it, and render the
// clip through the rig into a WAV file where the player chooses. The clips are
// the full state's "demoClips"; what is shown follows the engine's preview and
// render messages (demopreview.js).
import { send, on } from './bridge.js';
import { engine, subscribe } from './store.js';
import { $, el, toggleControl, afterPaint } from './controls.js';
import { clipChoices, idle, afterPlay, afterRender, afterMessage, renderLabel } from './demopreview.js';

const MESSAGES = ['previewStarted', 'previewStopped', 'previewComplete', 'error', 'demoAudioRenderSaved',
  'demoAudioRenderFailed'];

let state = idle;
let repeat = false;
let live = null;

function clips() {
  return clipChoices(engine.state && engine.state.demoClips);
}

function chosen() {
  const list = clips();
  return list.find((clip) => clip.id === live.select.value) || null;
}

function play() {
  const clip = chosen();
  if (!clip) return;
  state = afterPlay(state, clip);
  send({ type: 'previewDemoAudio', clipId: clip.id, repeat });
  render();
}

// A second Render while a dialog is open asks again: the host's new dialog
// replaces the first, whose answer then never comes. The render holds the
// engine, and the page with it, until it is saved: the page says so and lets
// that reach the screen before it asks.
function renderToFile() {
  const clip = chosen();
  if (!clip) return;
  state = afterRender(state);
  render();
  const preset = engine.state && engine.state.preset;
  const request = { type: 'renderDemoAudio', clipId: clip.id, suggestedName: renderLabel(preset && preset.name, clip.title) };
  afterPaint(() => send(request));
}

function build() {
  const select = el('select', { id: 'demo-clip' });
  select.addEventListener('change', render);
  const playButton = el('button', { type: 'button', text: 'Play', 'data-action': 'demo-play' });
  playButton.addEventListener('click', play);
  // The engine's stop ends whatever preview plays, also one this page lost track of.
  const stopButton = el('button', { type: 'button', text: 'Stop', 'data-action': 'demo-stop' });
  stopButton.addEventListener('click', () => send({ type: 'stopDemoAudio' }));
  const repeatToggle = toggleControl({ label: 'Repeat', checked: repeat, onChange: (value) => { repeat = value; } });
  repeatToggle.element.dataset.field = 'demo-repeat';
  const renderButton = el('button', { type: 'button', text: 'Render…', 'data-action': 'demo-render' });
  renderButton.addEventListener('click', renderToFile);
  const status = el('p', { id: 'demo-status', class: 'browser-note demo-status', role: 'status' });
  $('#demo-clips').replaceChildren(
    el('h2', { id: 'demo-clips-title', text: 'Hear this preset' }),
    el('label', { for: 'demo-clip', text: 'Demo clip' }), select,
    el('div', { class: 'row demo-transport' }, playButton, stopButton, repeatToggle.element),
    el('div', { class: 'row' }, renderButton),
    status);
  live = { select, playButton, stopButton, renderButton, status };
}

function render() {
  const list = clips();
  const { select } = live;
  // The options are made again only when the list changed; the choice stays.
  const listed = JSON.stringify(list);
  if (select.dataset.listed !== listed) {
    const kept = select.value;
    select.replaceChildren(...(list.length
      ? list.map((clip) => el('option', { value: clip.id, text: clip.title }))
      : [el('option', { value: '', text: 'No demo clips' })]));
    select.value = list.some((clip) => clip.id === kept) ? kept : list.length ? list[0].id : '';
    select.dataset.listed = listed;
  }
  const none = list.length === 0;
  for (const control of [select, live.playButton, live.stopButton, live.renderButton]) control.disabled = none;
  const clip = chosen();
  live.playButton.setAttribute('aria-pressed', String(!!(state.playing && clip && state.playing.id === clip.id)));
  if (live.status.textContent !== state.text) live.status.textContent = state.text;
}

export function initDemoClips() {
  build();
  subscribe('preset', render);
  for (const type of MESSAGES)
    on(type, (message) => {
      const next = afterMessage(state, message, clips());
      if (next === state) return;
      state = next;
      render();
    });
  render();
}
