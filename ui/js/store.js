// A mirror of what the engine last said. Nothing here is the page's own: every
// member is filled from an engine message, so a reload shows the same rig.
import { on } from './bridge.js';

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
};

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
  const moved = (Array.isArray(message.i) && shownPeak(message.i) !== shownPeak(levels.input))
    || (Array.isArray(message.o) && shownPeak(message.o) !== shownPeak(levels.output));
  if (Array.isArray(message.i)) levels.input = message.i;
  if (Array.isArray(message.o)) levels.output = message.o;
  if (moved) levelsChanged();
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
on('audioDeviceLevels', (message) => {
  if (typeof message.input !== 'number' || message.input === engine.levels.deviceInput) return;
  engine.levels.deviceInput = message.input;
  levelsChanged();
});
