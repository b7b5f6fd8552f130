// What the signal path test shows, without the DOM. The engine's test
// ("runSignalPathTest") plays a full-scale sine in place of the guitar through
// the whole chain and answers with the RMS that went in and came out of each
// output channel and its verdict ("signalPathTestResult"). Whether the tone
// reached each node the page reads from the node levels the telemetry sends
// meanwhile ("sld" in the order of "sldRoster"): a level is one block's,
// caught a few times a second, so the loudest reading of the test stands for
// the node.
import { levelText, amplitudeText } from './levels.js';

export const TONE = Object.freeze({ frequency: 440, duration: 1 });
// The engine passes a test when an output channel's RMS is above 0.001; a node
// and the Mixer's output stage count as reached by the same measure.
export const REACHED_DB = -60;
const REACHED_RMS = 0.001;
// The engine drops a test that its audio never finished 5 s after its due end,
// and says nothing: the page stops waiting a little later.
export const WAIT_MS = (TONE.duration + 6) * 1000;

// phase: "idle", "running" (pressed, no answer yet), "done" (the engine's
// result is in `result`) or "unanswered" (no result came in time). chain: the
// key of the chain tested (chainKey); seen: node key -> {peakDb, rmsDb,
// readings}, the loudest levels seen of the node during the test.
export const idle = Object.freeze({ phase: 'idle', chain: null, seen: new Map(), result: null });

const finite = (value) => typeof value === 'number' && Number.isFinite(value);

export function started(chain) {
  return { phase: 'running', chain, seen: new Map(), result: null };
}

// Folds one "sld" into what the test has seen. Levels numbered after another
// roster than the one held are not in the order of the nodes the page knows.
export function withLevels(state, roster, message) {
  if (state.phase !== 'running' || !roster || !Array.isArray(roster.nodes) || !message
      || message.seq !== roster.seq || !Array.isArray(message.d)) return state;
  const seen = new Map(state.seen);
  roster.nodes.forEach((node, i) => {
    const peakDb = message.d[i * 5];
    const rmsDb = message.d[i * 5 + 1];
    if (!finite(peakDb) || !finite(rmsDb)) return;
    const before = seen.get(node.key);
    seen.set(node.key, before
      ? { peakDb: Math.max(before.peakDb, peakDb), rmsDb: Math.max(before.rmsDb, rmsDb), readings: before.readings + 1 }
      : { peakDb, rmsDb, readings: 1 });
  });
  return { ...state, seen };
}

// The engine's answer to the test pressed here; a late one still counts.
export function finished(state, result) {
  if ((state.phase !== 'running' && state.phase !== 'unanswered') || !result || typeof result !== 'object') return state;
  return { ...state, phase: 'done', result };
}

export function timedOut(state) {
  return state.phase === 'running' ? { ...state, phase: 'unanswered' } : state;
}

// The chain changed: a result shown is of another chain and goes; while the
// test runs, the levels seen so far are of the chain before and are dropped.
export function chainChanged(state, chain) {
  if (state.phase === 'idle' || chain === state.chain) return state;
  if (state.phase === 'running') return { ...state, chain, seen: new Map() };
  return idle;
}

// What a node's card says after the test, or null for nothing.
export function nodeNote(state, nodeKey) {
  if (state.phase !== 'done') return null;
  const seen = state.seen.get(nodeKey);
  if (!seen) return { reached: null, text: 'Test: no reading' };
  if (seen.rmsDb > REACHED_DB) return { reached: true, text: `Test: ${levelText(seen.rmsDb)} \u2713` };
  return { reached: false, text: 'Test: no signal \u2717' };
}

// The nodes of a graph that the input reaches, each after every node that
// feeds it (a split's branches in the order of their edges); a node on no road
// from the input, or on a loop, is left out.
export function signalOrder(graph) {
  const nodes = graph && Array.isArray(graph.nodes) ? graph.nodes : [];
  const edges = graph && Array.isArray(graph.edges) ? graph.edges : [];
  const byId = new Map(nodes.map((n) => [n.id, n]));
  const reached = new Set();
  const stack = ['__input__'];
  while (stack.length > 0) {
    const at = stack.pop();
    for (const e of edges)
      if (e.from === at && byId.has(e.to) && !reached.has(e.to)) {
        reached.add(e.to);
        stack.push(e.to);
      }
  }
  const feeds = new Map([...reached].map((id) =>
    [id, edges.filter((e) => e.to === id && (e.from === '__input__' || reached.has(e.from))).length]));
  const order = [];
  const queue = ['__input__'];
  while (queue.length > 0) {
    const at = queue.shift();
    for (const e of edges) {
      if (e.from !== at || !feeds.has(e.to)) continue;
      const left = feeds.get(e.to) - 1;
      feeds.set(e.to, left);
      if (left === 0) {
        order.push(byId.get(e.to));
        queue.push(e.to);
      }
    }
  }
  return order;
}

// The places where the test tone may stop, in the order it meets them: the
// global pre-chain's nodes, the Mixer's slot of the preset tested (muted, or
// another slot soloed), the preset's nodes, the slot's mix and the Mixer's mix
// gain, the global post-chain's nodes. A node is {node: its telemetry key,
// name, bypassed}; a Mixer setting that silences the preset is {stop: words}.
// keyOf(scope, presetId, nodeId) gives a node's key, nameOf(node) its name.
export function toneRoad({ preChain, graph, postChain, presetId, mixer, keyOf, nameOf }) {
  const nodesOf = (g, scope, id) => signalOrder(g).map((node) =>
    ({ node: keyOf(scope, id, node.id), name: nameOf(node), bypassed: node.enabled === false }));
  const slots = mixer && mixer.presets && typeof mixer.presets === 'object' ? mixer.presets : {};
  const slot = slots[presetId] || null;
  const name = slot && slot.name ? slot.name : presetId;
  const before = [];
  const after = [];
  if (slot) {
    const ids = Array.isArray(mixer.activePresetIds) ? mixer.activePresetIds : Object.keys(slots);
    const soloed = ids.filter((id) => id !== presetId && slots[id] && slots[id].solo === true);
    if (slot.mute === true) before.push({ stop: `the Mixer mutes ${name}` });
    else if (soloed.length > 0 && slot.solo !== true)
      before.push({ stop: `${slots[soloed[0]].name || soloed[0]} is soloed in the Mixer, so ${name} is not heard` });
    if (typeof slot.mix === 'number' && slot.mix <= 0) after.push({ stop: `the mix of ${name} is at 0 in the Mixer` });
  }
  if (mixer && typeof mixer.mixGainDb === 'number' && mixer.mixGainDb <= -60)
    after.push({ stop: 'the Mixer\'s mix gain is all the way down' });
  return [...nodesOf(preChain, 'pre', ''), ...before, ...nodesOf(graph, 'preset', presetId), ...after,
    ...nodesOf(postChain, 'post', '')];
}

// Where the tone of a failed test stopped, in words, or null when nothing
// says. The engine measured it at the Mixer's output stage: when it got there,
// the output stage silenced it. Otherwise the first place on its road that
// silenced it: a Mixer setting, or a node whose output carried no tone.
function stoppedAt(state, road) {
  const r = state.result;
  if (Array.isArray(r.chainRMS) && r.chainRMS.some((rms) => finite(rms) && rms > REACHED_RMS)) {
    return r.outputMuted === true ? 'the tone came through the chain, but the Mixer\'s output is muted'
      : 'the tone came through the chain, but the Mixer\'s master gain is all the way down';
  }
  for (const place of Array.isArray(road) ? road : []) {
    if (place.stop) return place.stop;
    const seen = state.seen.get(place.node);
    if (seen && !(seen.rmsDb > REACHED_DB))
      return `the tone stopped at ${place.name}${place.bypassed ? ' (bypassed)' : ''}: it put out no signal`;
  }
  return null;
}

// tone: "none", "running", "passed", "failed" or "unanswered"; text the
// verdict in words, levels the engine's figures. `road` (toneRoad) names
// where the tone stopped when it did not come out.
export function verdict(state, road = []) {
  if (state.phase === 'running')
    return { tone: 'running', text: `Testing: a ${TONE.frequency} Hz tone replaces the guitar for ${TONE.duration} s\u2026`, levels: '' };
  if (state.phase === 'unanswered')
    return { tone: 'unanswered', text: 'No result: the engine played no test tone. Is the audio device running?', levels: '' };
  if (state.phase !== 'done') return { tone: 'none', text: '', levels: '' };
  const r = state.result;
  const out = Array.isArray(r.outputRMS) ? r.outputRMS : [];
  const tone = finite(r.frequency) ? `${r.frequency} Hz` : '\u2013';
  const length = finite(r.duration) ? `${r.duration.toFixed(1)} s` : '\u2013';
  const levels = `In ${amplitudeText(r.inputRMS)}, out ${amplitudeText(out[0])} left, ${amplitudeText(out[1])} right`
    + ` (RMS of a ${tone} tone for ${length})`;
  if (r.passed === true) return { tone: 'passed', text: '\u2713 Passed: the test tone came through the chain', levels };
  if (!(finite(r.inputRMS) && r.inputRMS > 0)) return { tone: 'failed', text: '\u2717 Failed: no test tone was played', levels };
  return { tone: 'failed', text: `\u2717 Failed: ${stoppedAt(state, road) || 'no sound came out of the chain'}`, levels };
}

export function buttonLabel(state) {
  return state.phase === 'running' ? 'Testing\u2026 guitar muted' : 'Test signal path';
}

// What the test measures, as one text: the active scene's nodes (type,
// bypass, settings, resources) and edges, the presets sounding, the global
// chain and the Mixer (its output mute, its gains, each slot's mix, pan, mute
// and solo). A node's name or place on the screen changes nothing of it.
export function chainKey(graph, presetIds, globalChain, { mixer = null, outputMuted = false } = {}) {
  const nodes = graph && Array.isArray(graph.nodes) ? graph.nodes : [];
  const slots = mixer && mixer.presets && typeof mixer.presets === 'object' ? mixer.presets : {};
  return JSON.stringify([
    nodes.map((n) => [n.id, n.type, n.enabled !== false, n.params || {}, n.resources || []]),
    graph && Array.isArray(graph.edges) ? graph.edges : [],
    Array.isArray(presetIds) ? presetIds : [],
    globalChain || null,
    outputMuted === true,
    mixer ? [mixer.masterGain, mixer.mixGainDb] : null,
    Object.keys(slots).sort().map((id) => [id, slots[id].mix, slots[id].pan, slots[id].mute, slots[id].solo]),
  ]);
}
