// The signal path test in the Signal path view: "Test signal path" asks the
// engine to play its test tone through the whole chain in place of the guitar
// ("runSignalPathTest"); the engine's verdict and levels are shown under the
// add form, and each node card says whether the tone reached the node and at
// what level, from the node levels the telemetry sent while the test ran
// (signaltestreport.js). A test that fails names where the tone stopped. The
// result stays until the next test or until what it measured changes: the
// chain, the global chain or the Mixer.
import { send, on } from './bridge.js';
import { engine, subscribe, shownNodeKey, nodeKey } from './store.js';
import { $, el } from './controls.js';
import { addNodeCardTool } from './chain.js';
import { nodeTitle } from './library.js';
import {
  TONE, WAIT_MS, idle, started, withLevels, finished, timedOut, chainChanged, nodeNote, verdict, buttonLabel, chainKey,
  toneRoad,
} from './signaltestreport.js';

let state = idle;
let asked = null;      // the engine's last result when the test was pressed: a newer one answers it
let waiting = null;    // the timer that stops waiting for an answer
const notes = new Map();  // a card's note -> its node's identifier
let parts = null;

// The chain the engine tests: the active preset's scene, beside the other
// presets sounding, the global chain and the Mixer.
function testedGraph() {
  const s = engine.state || {};
  const preset = s.preset;
  const scene = preset && (preset.scenes || []).find((sc) => sc.id === s.activeSceneId);
  return (scene && scene.graph) || (preset && preset.graph) || null;
}

function testedChain() {
  const s = engine.state || {};
  return chainKey(testedGraph(), s.activePresetIds, s.globalSignalChain, { mixer: s.mixer, outputMuted: s.outputMuted });
}

// Where the tone can stop on its way through what was tested.
function road() {
  const s = engine.state || {};
  const global = s.globalSignalChain || {};
  return toneRoad({
    preChain: global.preChainGraph, graph: testedGraph(), postChain: global.postChainGraph,
    presetId: s.activePresetId || '', mixer: s.mixer, keyOf: nodeKey, nameOf: nodeTitle,
  });
}

function press() {
  if (state.phase === 'running') return;
  state = started(testedChain());
  asked = engine.signalPathTest;
  send({ type: 'runSignalPathTest', frequency: TONE.frequency, duration: TONE.duration });
  clearTimeout(waiting);
  waiting = setTimeout(() => {
    state = timedOut(state);
    render();
  }, WAIT_MS);
  render();
}

function answered() {
  if (engine.signalPathTest === asked) return;
  const next = finished(state, engine.signalPathTest);
  if (next === state) return;
  clearTimeout(waiting);
  state = next;
  render();
}

function followChain() {
  const next = chainChanged(state, testedChain());
  if (next === state) return;
  state = next;
  render();
}

function drawNote(note, nodeId) {
  // Inside a composite being edited the cards are not the chain tested.
  const shown = engine.compositeEditGraph ? null : nodeNote(state, shownNodeKey(nodeId));
  note.hidden = !shown;
  if (!shown) return;
  note.textContent = shown.text;
  note.classList.toggle('reached', shown.reached === true);
  note.classList.toggle('silent', shown.reached === false);
}

function cardNote(node) {
  const note = el('div', {
    class: 'node-test', 'data-signal-test': node.id,
    title: 'What the signal path test measured at this node: the RMS level of the test tone it put out',
  });
  notes.set(note, node.id);
  drawNote(note, node.id);
  return note;
}

function render() {
  const running = state.phase === 'running';
  parts.button.textContent = buttonLabel(state);
  parts.button.disabled = running;
  parts.button.setAttribute('aria-busy', String(running));
  const shown = verdict(state, state.phase === 'done' ? road() : []);
  parts.status.hidden = shown.tone === 'none';
  parts.status.dataset.tone = shown.tone;
  parts.text.textContent = shown.text;
  parts.levels.textContent = shown.levels;
  for (const [note, nodeId] of [...notes]) {
    if (note.isConnected) drawNote(note, nodeId);
    else notes.delete(note);
  }
}

export function initSignalTest() {
  const button = $('#signal-test');
  const status = $('#signal-test-result');
  const text = el('span', { class: 'signal-test-verdict' });
  const levels = el('span', { class: 'signal-test-levels' });
  status.replaceChildren(text, levels);
  parts = { button, status, text, levels };
  button.addEventListener('click', press);
  addNodeCardTool(cardNote);
  // The levels of every "sld" while the test runs (the store has taken them
  // first); none once the engine has answered.
  on('sld', (message) => {
    if (state.phase === 'running' && engine.signalPathTest === asked) state = withLevels(state, engine.roster, message);
  });
  subscribe('signalTest', answered);
  for (const part of ['preset', 'params', 'nodeParams', 'global', 'mixer', 'mixerSettings']) subscribe(part, followChain);
  render();
}
