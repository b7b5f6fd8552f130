// The global chain around every preset: input and output gain, gate,
// transpose, EQ, doubler and the output limiter. Values come from the chain's
// graphs in the state; ranges from the catalogue entries of the chain's types.
import { send, sendLatest, flushNow } from './bridge.js';
import { engine, subscribe } from './store.js';
import { el, numberControl, toggleControl } from './controls.js';

const GATE = 'e8388de1-d262-4123-a123-8dbc56f657bc';
const TRANSPOSE = '9b89cc46-e05b-4f06-981e-1d74d1f628cf';
const EQ = '4b4025ca-64cd-4180-be79-81873b618dba';
const DOUBLER = '778aaef4-40e3-4efa-8782-6a8bfa1d1661';

// Section, chain graph, node, type, and the parameter keys with their paths.
const SECTIONS = [
  { title: 'Noise gate', graph: 'preChainGraph', nodeId: 'global_gate', type: GATE, enable: 'gate.enabled',
    keys: { threshold: 'gate.threshold', attack: 'gate.attack', hold: 'gate.hold', release: 'gate.release',
            hysteresis: 'gate.hysteresis', range: 'gate.range', stereoLink: 'gate.stereoLink' } },
  { title: 'Transpose', graph: 'preChainGraph', nodeId: 'global_transpose', type: TRANSPOSE, enable: 'transpose.enabled',
    keys: { semitones: 'transpose.semitones' } },
  { title: 'EQ', graph: 'postChainGraph', nodeId: 'global_eq', type: EQ, enable: 'eq.enabled',
    keys: { lowGain: 'eq.lowGain', lowFreq: 'eq.lowFreq', lowMidGain: 'eq.lowMidGain', lowMidFreq: 'eq.lowMidFreq',
            lowMidQ: 'eq.lowMidQ', highMidGain: 'eq.highMidGain', highMidFreq: 'eq.highMidFreq',
            highMidQ: 'eq.highMidQ', highGain: 'eq.highGain', highFreq: 'eq.highFreq' } },
  { title: 'Doubler', graph: 'postChainGraph', nodeId: 'global_doubler', type: DOUBLER, enable: 'doubler.enabled',
    keys: { time: 'doubler.delay', mix: 'doubler.mix', detune: 'doubler.detune' } },
];

const GAIN_DEF = { min: -24, max: 24, step: 0.1, unit: 'dB', default: 0 };

let drawn = '';
let live = new Map();  // path -> control

function config() {
  return engine.state && engine.state.globalSignalChain ? engine.state.globalSignalChain : null;
}

function chainNode(cfg, graphKey, nodeId) {
  const graph = cfg && cfg[graphKey];
  return graph && Array.isArray(graph.nodes) ? graph.nodes.find((n) => n.id === nodeId) || null : null;
}

function setPath(path, value, final) {
  sendLatest(`global:${path}`, { type: 'setGlobalChainParam', path, value });
  if (final) {
    flushNow();
    send({ type: 'getGlobalChain' });
  }
}

function values(cfg) {
  const out = new Map();
  out.set('input.gain', cfg.inputGain);
  out.set('output.gain', cfg.outputGain);
  out.set('limiter.enabled', !!cfg.limiterEnabled);
  for (const section of SECTIONS) {
    const node = chainNode(cfg, section.graph, section.nodeId);
    out.set(section.enable, !!node && node.enabled !== false);
    for (const [key, path] of Object.entries(section.keys))
      if (node && node.params && typeof node.params[key] === 'number') out.set(path, node.params[key]);
  }
  return out;
}

function render() {
  const root = document.getElementById('global');
  const cfg = config();
  if (!cfg) {
    root.replaceChildren(el('p', { class: 'empty', text: 'Waiting for the engine…' }));
    drawn = '';
    return;
  }
  const current = values(cfg);
  const sig = `${engine.catalog.length}`;
  if (sig === drawn) {
    for (const [path, control] of live) if (current.has(path) && !(control.isBusy && control.isBusy())) control.set(current.get(path));
    return;
  }
  drawn = sig;
  live = new Map();

  const levels = el('section', { class: 'card', 'aria-label': 'Input and output' }, el('h2', { text: 'Input and output' }));
  const params = el('div', { class: 'params' });
  for (const [path, label] of [['input.gain', 'Input gain'], ['output.gain', 'Output gain']]) {
    const control = numberControl({ label, def: GAIN_DEF, value: current.get(path), onChange: (v, final) => setPath(path, v, final) });
    live.set(path, control);
    params.append(control.label, control.element);
  }
  const limiter = toggleControl({ label: 'Output limiter', checked: current.get('limiter.enabled'),
                                  onChange: (on) => setPath('limiter.enabled', on, true) });
  live.set('limiter.enabled', limiter);
  levels.append(limiter.element, params);
  const cards = [levels];

  for (const section of SECTIONS) {
    const card = el('section', { class: 'card', 'aria-label': section.title }, el('h2', { text: section.title }));
    const toggle = toggleControl({ label: `${section.title} on`, checked: current.get(section.enable),
                                   onChange: (on) => setPath(section.enable, on, true) });
    live.set(section.enable, toggle);
    card.append(toggle.element);
    const entry = engine.catalogByType.get(section.type);
    const grid = el('div', { class: 'params' });
    for (const [key, path] of Object.entries(section.keys)) {
      const def = entry && (entry.parameters || []).find((p) => p.key === key);
      if (!def) continue;
      const control = numberControl({ label: def.name || key, def, value: current.has(path) ? current.get(path) : def.default,
                                       onChange: (v, final) => setPath(path, v, final) });
      live.set(path, control);
      grid.append(control.label, control.element);
    }
    card.append(grid);
    cards.push(card);
  }
  root.replaceChildren(...cards);
}

export function initGlobal() {
  subscribe('global', render);
  subscribe('catalog', render);
}
