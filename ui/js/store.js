// A mirror of what the engine last said. Nothing here is the page's own: every
// member is filled from an engine message, so a reload shows the same rig.
import { on, send } from './bridge.js';

export const engine = {
  state: null,            // the last "state" message (full or narrow members merged)
  catalog: [],            // "effectCatalog".catalog
  catalogByType: new Map(),
  presets: [],            // "presetList".presets
  folders: [],            // "presetFolders".folders
  activeFolderId: '__all__',
  theme: null,            // "theme".theme
  audio: null,            // "audioDeviceState"
  audioError: '',
  latency: null,          // "dspPerformance": {samples, sampleRate} of the effects
  levels: { input: null, output: null, dspLoad: null, deviceInput: null },
  // The nodes' telemetry: "sldRoster" names every node of every chain once,
  // "sld" and "sldA" then carry their levels and analyser readings in its order.
  roster: { seq: null, nodes: [] },  // nodes: {key, scope, presetId, nodeId, type, hasAnalyzer}
  nodeLevels: new Map(),             // node key -> [peak dB, RMS dB, clips, clipped, channels]
  analyzers: new Map(),              // node key -> the node's last "sldA"
  spectrum: null,                    // the last "sldS"
  spatial: new Map(),                // node key -> the 3D panner's last reading of "spatialPosition"
  signalPathTest: null,              // the last "signalPathTestResult"
};

// How the telemetry names a node: its chain ("pre", "preset" or "post"), the
// voice's preset identifier and its own.
export function nodeKey(scope, presetId, nodeId) {
  return `${scope}/${presetId || ''}/${nodeId}`;
}
// The key of a node of the signal path's cards: in the voice of the active preset.
export function shownNodeKey(nodeId) {
  return nodeKey('preset', (engine.state && engine.state.activePresetId) || '', nodeId);
}

const listeners = new Map();
const dirty = new Set();
let scheduled = false;

// Views ask to be redrawn when a part of the mirror changes; redraws run once
// per frame whatever the number of messages.
export function subscribe(part, render) {
  if (!listeners.has(part)) listeners.set(part, []);
  listeners.get(part).push(render);
}

export function changed(part) {
  dirty.add(part);
  if (scheduled) return;
  scheduled = true;
  const run = () => {
    if (!scheduled) return;
    scheduled = false;
    const parts = [...dirty];
    dirty.clear();
    const done = new Set();
    for (const p of parts)
      for (const render of listeners.get(p) || [])
        if (!done.has(render)) {
          done.add(render);
          render();
        }
  };
  requestAnimationFrame(run);
  setTimeout(run, 150);
}

// The graph the page edits: the active scene's, as the state carries it, or
// the inside of the composite being edited (composites.js keeps that).
export function activeGraph() {
  if (engine.compositeEditGraph) return engine.compositeEditGraph;
  const preset = engine.state && engine.state.preset;
  if (!preset) return null;
  const sceneId = engine.state.activeSceneId;
  const scene = (preset.scenes || []).find((s) => s.id === sceneId);
  return (scene && scene.graph) || preset.graph || null;
}

export function findNode(nodeId) {
  const graph = activeGraph();
  return graph ? (graph.nodes || []).find((n) => n.id === nodeId) || null : null;
}

on('state', (message) => {
  // A narrow broadcast leaves the full-scope members as they were.
  const previous = engine.state || {};
  const next = { ...previous, ...message };
  if (!('preset' in message)) {
    delete next.preset;
    delete next.activePresetId;
    delete next.activeSceneId;
    delete next.activePresetDirty;
  }
  engine.state = next;
  changed('preset');
  changed('mixer');
  changed('global');
  if ('appSettings' in message) changed('theme');
  if ('environment' in message) changed('environment');
});

on('effectCatalog', (message) => {
  engine.catalog = Array.isArray(message.catalog) ? message.catalog : [];
  engine.catalogByType = new Map(engine.catalog.map((entry) => [entry.type, entry]));
  changed('catalog');
  changed('preset');
  changed('global');
});

on('presetList', (message) => {
  engine.presets = Array.isArray(message.presets) ? message.presets : [];
  changed('presets');
});

on('presetFolders', (message) => {
  engine.folders = Array.isArray(message.folders) ? message.folders : [];
  engine.activeFolderId = typeof message.activeFolderId === 'string' ? message.activeFolderId : '__all__';
  changed('presets');
});

function takePreset(message) {
  if (!engine.state) engine.state = {};
  if (message.preset && typeof message.preset === 'object') {
    engine.state.preset = message.preset;
    engine.state.activePresetId = message.preset.id;
  }
  if (typeof message.sceneId === 'string') engine.state.activeSceneId = message.sceneId;
  if (typeof message.activePresetDirty === 'boolean') engine.state.activePresetDirty = message.activePresetDirty;
  if (Array.isArray(message.activePresetIds)) engine.state.activePresetIds = message.activePresetIds;
  changed('preset');
}

on('presetLoaded', takePreset);
on('presetSaved', (message) => {
  takePreset(message);
  engine.state.activePresetDirty = false;
  changed('preset');
});

on('presetDirtyChanged', (message) => {
  if (!engine.state) return;
  engine.state.activePresetDirty = !!message.dirty;
  changed('dirty');
});

on('signalPathNodeParamUpdated', (message) => {
  const node = findNode(message.nodeId);
  if (node && typeof message.value === 'number') {
    node.params = node.params || {};
    node.params[message.key] = message.value;
    changed('params');
  }
});

on('globalChain', (message) => {
  if (!engine.state) engine.state = {};
  engine.state.globalSignalChain = message.config;
  changed('global');
});

on('theme', (message) => {
  engine.theme = typeof message.theme === 'string' ? message.theme : null;
  changed('theme');
});

on('audioDeviceState', (message) => {
  engine.audio = message;
  engine.audioError = typeof message.error === 'string' ? message.error : '';
  changed('devices');
});

// Levels: the telemetry of the mixer stages and the device's input meter.
// They arrive about twenty times a second and mostly repeat what is shown, so
// only a change of a shown value (a peak in tenths of a dB, the load in tenths
// of a percent) asks for a redraw, and that redraw waits for a timer rather
// than a frame: a frame request costs the page a rendering pass.
let levelsQueued = false;
function levelsChanged() {
  if (levelsQueued) return;
  levelsQueued = true;
  setTimeout(() => {
    levelsQueued = false;
    for (const render of listeners.get('levels') || []) render();
  }, 0);
}
const shownPeak = (list) => (Array.isArray(list) ? list[0] : undefined);
on('sld', (message) => {
  const { levels } = engine;
  let moved = (Array.isArray(message.i) && shownPeak(message.i) !== shownPeak(levels.input))
    || (Array.isArray(message.o) && shownPeak(message.o) !== shownPeak(levels.output));
  if (Array.isArray(message.i)) levels.input = message.i;
  if (Array.isArray(message.o)) levels.output = message.o;
  if (takeNodeLevels(message)) moved = true;
  analyzerAt = 0;
  if (moved) levelsChanged();
});

// The nodes' levels of an "sld": five numbers per roster node. Answers whether
// a node's shown peak changed. Levels numbered after another roster than the
// one held are of no use; the engine is asked for its roster once per number.
let rosterAsked = null;
function takeNodeLevels(message) {
  const { roster, nodeLevels } = engine;
  if (!Array.isArray(message.d)) return false;
  if (message.seq !== roster.seq) {
    if (rosterAsked !== message.seq) {
      rosterAsked = message.seq;
      send({ type: 'getSignalDiagnostics' });
    }
    return false;
  }
  let moved = false;
  roster.nodes.forEach((node, i) => {
    const level = message.d.slice(i * 5, i * 5 + 5);
    if (level.length !== 5) return;
    const before = nodeLevels.get(node.key);
    if (!before || before[0] !== level[0] || before[3] !== level[3]) moved = true;
    nodeLevels.set(node.key, level);
  });
  return moved;
}

on('sldRoster', (message) => {
  if (!Array.isArray(message.nodes)) return;
  const nodes = message.nodes.filter((n) => Array.isArray(n) && n.length >= 5).map(([scope, presetId, nodeId, type, hasAnalyzer]) =>
    ({ key: nodeKey(scope, presetId, nodeId), scope, presetId, nodeId, type, hasAnalyzer: hasAnalyzer === 1 }));
  engine.roster = { seq: message.seq, nodes };
  // Levels of nodes that are gone are not shown again.
  const keys = new Set(nodes.map((n) => n.key));
  for (const map of [engine.nodeLevels, engine.analyzers])
    for (const key of [...map.keys()]) if (!keys.has(key)) map.delete(key);
  levelsChanged();
});

// An analyser reading names its node only; the readings follow their "sld" in
// the roster's order of the nodes that have one.
let analyzerAt = 0;
on('sldA', (message) => {
  if (message.seq !== engine.roster.seq || typeof message.id !== 'string') return;
  const readers = engine.roster.nodes.filter((n) => n.hasAnalyzer);
  let node = readers[analyzerAt];
  if (!node || node.nodeId !== message.id) node = readers.find((n) => n.nodeId === message.id);
  analyzerAt += 1;
  if (!node) return;
  engine.analyzers.set(node.key, message);
  levelsChanged();
});

// The watched node's spectrum: drawn once per frame, and only when it moved
// (on silence every band lies on the floor, reply after reply).
const sameNumbers = (a, b) => Array.isArray(a) && Array.isArray(b) && a.length === b.length && a.every((v, i) => v === b[i]);
on('sldS', (message) => {
  const last = engine.spectrum;
  engine.spectrum = message;
  if (last && last.id === message.id && last.scope === message.scope && last.presetId === message.presetId
      && sameNumbers(last.s, message.s) && sameNumbers(last.r, message.r)) return;
  changed('spectrum');
});

// The 3D panners' positions come whether or not they move: a redraw only when one did.
const SPATIAL_FIELDS = ['azimuth', 'elevation', 'distance', 'itdUs', 'ildDb', 'rateHz', 'moving'];
on('spatialPosition', (message) => {
  if (!Array.isArray(message.nodes)) return;
  const next = new Map();
  for (const n of message.nodes)
    if (n && typeof n.nodeId === 'string') next.set(nodeKey(n.scope, n.presetId, n.nodeId), n);
  const moved = next.size !== engine.spatial.size || [...next].some(([key, n]) => {
    const before = engine.spatial.get(key);
    return !before || SPATIAL_FIELDS.some((f) => before[f] !== n[f]);
  });
  engine.spatial = next;
  if (moved) changed('spatial');
});
on('dspPerformance', (message) => {
  const load = message.stats && message.stats.dspLoadPercent;
  const next = typeof load === 'number' ? load : null;
  const tenths = (value) => (value === null ? null : Math.round(value * 10));
  const moved = tenths(next) !== tenths(engine.levels.dspLoad);
  engine.levels.dspLoad = next;
  if (moved) levelsChanged();
  // What the effects delay the signal by, as the engine tells its host.
  const samples = message.stats && message.stats.totalLatencySamples;
  if (typeof samples === 'number' && (!engine.latency || engine.latency.samples !== samples
      || engine.latency.sampleRate !== message.sampleRate)) {
    engine.latency = { samples, sampleRate: typeof message.sampleRate === 'number' ? message.sampleRate : 0 };
    changed('devices');
  }
});
// The Mixer's output mute, as the engine answers "setOutputMuted".
on('outputMutedChanged', (message) => {
  if (!engine.state || typeof message.muted !== 'boolean') return;
  engine.state.outputMuted = message.muted;
  changed('mixer');
});
// The signal path test's verdict and levels; signaltest.js shows it.
on('signalPathTestResult', (message) => {
  engine.signalPathTest = message;
  changed('signalTest');
});
on('audioDeviceLevels', (message) => {
  if (typeof message.input !== 'number' || message.input === engine.levels.deviceInput) return;
  engine.levels.deviceInput = message.input;
  levelsChanged();
});
