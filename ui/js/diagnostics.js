// The Diagnostics panel of the Global view: the engine's DSP figures (load,
// processing time against the block's real time, rate, block, latency), each
// node's levels, time and latency as the telemetry sends them, a chart of the
// nodes' times, and "Capture debug snapshot" for a bug report. The figures
// are asked for ("getSignalDiagnostics", "getPerformanceStats") only while
// the panel is on the screen; hidden, the page does no work for it beyond
// keeping the newest messages. The snapshot is the engine's: it asks the
// page for its state ("captureDebugSnapshot"), the page answers
// ("debugReportUiState") and the engine says where it wrote the file.
import { send, on, metrics } from './bridge.js';
import { engine } from './store.js';
import { el } from './controls.js';
import { nodeRows, performanceFigures, dbText, figureText } from './telemetry.js';

const REDRAW_MS = 250;
const ASK_MS = 1000;
const ERRORS_KEPT = 20;
const SVG = 'http://www.w3.org/2000/svg';

const latest = { roster: null, levels: null, performance: null, performanceAt: 0 };
const errors = [];
let root = null;
let parts = null;
let shown = false;
let askTimer = null;
let drawTimer = null;
let lastDraw = 0;
let snapshotWaiting = false;

function visible() {
  const view = document.getElementById('view-global');
  return !!view && !view.hidden && !document.hidden;
}

function ask() {
  send({ type: 'getPerformanceStats' });
  // The levels come in the roster's order: without a roster for them, ask for one.
  if (!latest.roster || !latest.levels || latest.levels.seq !== latest.roster.seq) send({ type: 'getSignalDiagnostics' });
}

function follow() {
  const now = visible();
  if (now === shown) return;
  shown = now;
  clearInterval(askTimer);
  askTimer = null;
  if (!shown) return;
  send({ type: 'getSignalDiagnostics' });
  send({ type: 'getPerformanceStats' });
  askTimer = setInterval(() => {
    // The engine sends its figures by itself while the page is seen; ask
    // only when they stopped coming (a resting engine sends them seldom).
    if (performance.now() - latest.performanceAt > ASK_MS) ask();
  }, ASK_MS);
  draw();
}

function svgEl(tag, attributes) {
  const element = document.createElementNS(SVG, tag);
  for (const [key, value] of Object.entries(attributes)) element.setAttribute(key, String(value));
  return element;
}

function nodeName(row) {
  const entry = engine.catalogByType.get(row.type);
  return entry && entry.name ? entry.name : row.type;
}

function whereText(row) {
  if (row.scope === 'pre') return 'Global, before';
  if (row.scope === 'post') return 'Global, after';
  const active = engine.state && engine.state.activePresetId;
  return row.presetId === active ? 'This preset' : `Preset ${row.presetId}`;
}

// The nodes' processing times as bars, the longest across the chart.
function drawChart(rows) {
  const timed = rows.filter((r) => r.timeUs !== null);
  const width = 320;
  const line = 16;
  const height = Math.max(1, timed.length) * line + 4;
  const svg = svgEl('svg', { viewBox: `0 0 ${width} ${height}`, width, height, role: 'img',
                             'aria-label': 'Processing time of each node' });
  const longest = Math.max(1, ...timed.map((r) => r.timeUs));
  timed.forEach((row, i) => {
    const y = 2 + i * line;
    const bar = svgEl('rect', { x: 120, y: y + 2, height: line - 6, width: Math.max(1, (row.timeUs / longest) * (width - 180)), class: 'diag-bar' });
    const label = svgEl('text', { x: 0, y: y + line - 4, class: 'diag-label' });
    label.textContent = nodeName(row).slice(0, 18);
    const value = svgEl('text', { x: width - 2, y: y + line - 4, 'text-anchor': 'end', class: 'diag-value' });
    value.textContent = `${row.timeUs.toFixed(1)} µs`;
    svg.append(bar, label, value);
  });
  if (timed.length === 0) {
    const none = svgEl('text', { x: 0, y: line - 4, class: 'diag-label' });
    none.textContent = 'No node times yet';
    svg.append(none);
  }
  return svg;
}

function build() {
  const figures = el('dl', { class: 'diag-figures' });
  const stages = el('dl', { class: 'diag-figures diag-stages' });
  const chart = el('div', { class: 'diag-chart' });
  const body = el('tbody');
  const table = el('table', { class: 'slots diag-nodes', 'aria-label': 'Nodes' },
    el('thead', {}, el('tr', {}, ...['Node', 'Where', 'Peak', 'RMS', 'Clips', 'Time', 'Latency']
      .map((t) => el('th', { scope: 'col', text: t })))), body);
  const capture = el('button', { type: 'button', text: 'Capture debug snapshot', 'data-action': 'capture-debug-snapshot' });
  const written = el('p', { class: 'diag-snapshot', role: 'status' });
  capture.addEventListener('click', () => {
    snapshotWaiting = true;
    written.textContent = 'Capturing…';
    send({ type: 'captureDebugSnapshot', source: 'manual' });
  });
  const card = el('section', { class: 'card diagnostics-card', 'aria-label': 'Diagnostics' },
    el('h2', { text: 'Diagnostics' }), figures, stages, chart, table,
    el('div', { class: 'row' }, capture), written);
  root.replaceChildren(card);
  parts = { figures, stages, chart, body, written };
}

function pair(term, value) {
  return [el('dt', { text: term }), el('dd', { text: value })];
}

// A level figure: one width whatever the value (levels.js).
const level = (db) => el('span', { class: 'level level-bare', text: dbText(db) });

function draw() {
  if (!shown || !root) return;
  const now = performance.now();
  if (now - lastDraw < REDRAW_MS) {
    if (!drawTimer) drawTimer = setTimeout(() => { drawTimer = null; draw(); }, REDRAW_MS - (now - lastDraw));
    return;
  }
  lastDraw = now;
  if (!parts) build();
  const f = performanceFigures(latest.performance);
  parts.figures.replaceChildren(
    ...pair('DSP load', figureText(f.loadPercent, '%', 1)),
    ...pair('Processing', f.processingUs !== null && f.budgetUs !== null
      ? `${f.processingUs.toFixed(1)} of ${f.budgetUs.toFixed(0)} µs per block` : '–'),
    ...pair('Sample rate', figureText(f.sampleRate, 'Hz')),
    ...pair('Block', figureText(f.blockSize, 'samples')),
    ...pair('Latency', f.latencySamples !== null ? `${f.latencySamples} samples (${f.latencyMs.toFixed(2)} ms)` : '–'));
  const levels = latest.levels || {};
  const stage = (term, list) => [el('dt', { text: term }), el('dd', {}, ...(Array.isArray(list)
    ? [level(list[0]), ' peak, ', level(list[1]), ` RMS dB${list[2] > 0 ? `, ${list[2]} clipped` : ''}`] : ['–']))];
  parts.stages.replaceChildren(...stage('Input', levels.r), ...stage('After the input stage', levels.i),
    ...stage('Output', levels.o));
  const rows = latest.roster ? nodeRows(latest.roster, latest.levels, latest.performance) : [];
  parts.chart.replaceChildren(drawChart(rows));
  parts.body.replaceChildren(...rows.map((row) => el('tr', { 'data-node-key': row.key },
    el('th', { scope: 'row', text: nodeName(row), title: row.nodeId }),
    el('td', { text: whereText(row) }),
    el('td', { class: 'level', text: dbText(row.peakDb) }),
    el('td', { class: 'level', text: dbText(row.rmsDb) }),
    el('td', { text: row.clips === null ? '–' : String(row.clips) }),
    el('td', { text: figureText(row.timeUs, 'µs', 1) }),
    el('td', { text: row.latency === null ? '–' : String(row.latency) }))));
  if (rows.length === 0) parts.body.append(el('tr', {}, el('td', { colspan: '7', class: 'empty', text: 'Waiting for the engine…' })));
}

// What the page holds, for the engine's snapshot: counts and choices, not
// copies of the engine's own state (the snapshot has that already).
function pageState() {
  const state = engine.state || {};
  const tab = document.querySelector('[role="tab"][aria-selected="true"]');
  return {
    view: tab ? tab.dataset.view : null,
    hidden: document.hidden,
    window: { width: window.innerWidth, height: window.innerHeight },
    theme: document.documentElement.dataset.theme || null,
    userAgent: navigator.userAgent,
    activePresetId: state.activePresetId || null,
    activeSceneId: state.activeSceneId || null,
    activePresetDirty: !!state.activePresetDirty,
    presets: engine.presets.length,
    catalog: engine.catalog.length,
    automationSlots: engine.automation ? engine.automation.slots.length : 0,
    metronome: state.metronome ? { enabled: !!state.metronome.enabled, clickType: state.metronome.clickType } : null,
    bridge: { sent: metrics.sent, received: metrics.received, unreadable: metrics.unreadable,
              sentByType: { ...metrics.sentByType }, receivedByType: { ...metrics.receivedByType } },
    errors: [...errors],
  };
}

export function initDiagnostics() {
  root = document.getElementById('diagnostics');
  if (!root) return;
  on('sldRoster', (message) => { latest.roster = message; if (shown) draw(); });
  on('sld', (message) => { latest.levels = message; if (shown) draw(); });
  on('dspPerformance', (message) => {
    latest.performance = message;
    latest.performanceAt = performance.now();
    if (shown) draw();
  });
  on('error', (message) => {
    errors.push(`${message.message || 'Error'}${message.detail ? `: ${message.detail}` : ''}`);
    if (errors.length > ERRORS_KEPT) errors.shift();
  });
  on('captureDebugSnapshot', (message) => {
    send({ type: 'debugReportUiState', source: typeof message.source === 'string' ? message.source : 'ui-auto',
           snapshot: pageState() });
  });
  on('debugSnapshotWritten', (message) => {
    if (!snapshotWaiting && !parts) return;
    snapshotWaiting = false;
    if (!parts) build();
    parts.written.textContent = typeof message.path === 'string' ? `Snapshot written to ${message.path}` : 'Snapshot written';
    parts.written.dataset.path = typeof message.path === 'string' ? message.path : '';
  });
  new MutationObserver(follow).observe(document.getElementById('view-global'), { attributes: true, attributeFilter: ['hidden'] });
  document.addEventListener('visibilitychange', follow);
  follow();
}
