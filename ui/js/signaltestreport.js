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
// counts as reached by the same measure.
export const REACHED_DB = -60;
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

// tone: "none", "running", "passed", "failed" or "unanswered"; text the
// verdict in words, levels the engine's figures.
export function verdict(state) {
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
  const played = finite(r.inputRMS) && r.inputRMS > 0;
  return { tone: 'failed', text: played ? '\u2717 Failed: no sound came out of the chain' : '\u2717 Failed: no test tone was played', levels };
}

export function buttonLabel(state) {
  return state.phase === 'running' ? 'Testing\u2026 guitar muted' : 'Test signal path';
}

// What the test measures, as one text: the active scene's nodes (type,
// bypass, settings, resources) and edges, the presets sounding and the global
// chain. A node's name or place on the screen changes nothing of it.
export function chainKey(graph, presetIds, globalChain) {
  const nodes = graph && Array.isArray(graph.nodes) ? graph.nodes : [];
  return JSON.stringify([
    nodes.map((n) => [n.id, n.type, n.enabled !== false, n.params || {}, n.resources || []]),
    graph && Array.isArray(graph.edges) ? graph.edges : [],
    Array.isArray(presetIds) ? presetIds : [],
    globalChain || null,
  ]);
}
