// The engine's telemetry messages as the diagnostics panel reads them: the
// node roster ("sldRoster"), the levels in roster order ("sld") and the DSP
// figures ("dspPerformance"). Pure helpers, no DOM, no engine traffic.
import { levelText } from './levels.js';

function finite(value) {
  return typeof value === 'number' && Number.isFinite(value);
}

// The key under which "dspPerformance" holds a node's time and latency.
export function performanceKey(scope, presetId, nodeId) {
  return `${scope === 'preset' ? presetId : scope}::${nodeId}`;
}

// One row per roster node: where it runs, its levels (when the levels were
// sent for this roster) and its processing time and latency (when known).
export function nodeRows(roster, levels, performance) {
  const nodes = roster && Array.isArray(roster.nodes) ? roster.nodes : [];
  const current = levels && Array.isArray(levels.d) && levels.seq === roster.seq ? levels.d : null;
  const stats = performance && performance.stats ? performance.stats : {};
  const times = stats.nodeProcessingTimesUs || {};
  const latencies = stats.nodeLatencySamples || {};
  return nodes.filter((n) => Array.isArray(n) && n.length >= 4).map((n, i) => {
    const [scope, presetId, nodeId, type] = n;
    const key = performanceKey(scope, presetId, nodeId);
    const at = i * 5;
    const row = { scope, presetId, nodeId, type, key, peakDb: null, rmsDb: null, clips: null, channels: null,
                  timeUs: finite(times[key]) ? times[key] : null, latency: Number.isInteger(latencies[key]) ? latencies[key] : null };
    if (current && current.length >= at + 5) {
      row.peakDb = finite(current[at]) ? current[at] : null;
      row.rmsDb = finite(current[at + 1]) ? current[at + 1] : null;
      row.clips = Number.isInteger(current[at + 2]) ? current[at + 2] : null;
      row.channels = Number.isInteger(current[at + 4]) ? current[at + 4] : null;
    }
    return row;
  });
}

// The figures of one "dspPerformance" message, null where it has none.
export function performanceFigures(performance) {
  const stats = performance && performance.stats ? performance.stats : {};
  const rate = performance && finite(performance.sampleRate) ? performance.sampleRate : null;
  const latency = Number.isInteger(stats.totalLatencySamples) ? stats.totalLatencySamples : null;
  return {
    loadPercent: finite(stats.dspLoadPercent) ? stats.dspLoadPercent : null,
    processingUs: finite(stats.totalProcessingTimeUs) ? stats.totalProcessingTimeUs : null,
    budgetUs: finite(stats.realTimeUs) ? stats.realTimeUs : null,
    sampleRate: rate,
    blockSize: performance && Number.isInteger(performance.blockSize) ? performance.blockSize : null,
    latencySamples: latency,
    latencyMs: latency !== null && rate ? (latency / rate) * 1000 : null,
  };
}

// A level in dB as the panel shows it, without its unit (the page's one form: levels.js).
export const dbText = (db) => levelText(db, '');

// A number with its unit, or a dash when there is none.
export function figureText(value, unit, decimals = 0) {
  return finite(value) ? `${value.toFixed(decimals)}${unit ? ` ${unit}` : ''}` : '–';
}
