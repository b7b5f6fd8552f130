// The spectrum on the signal path: what a chosen node receives, or what leaves
// the chain at the output, on a log-frequency axis in dB, drawn from the
// engine's replies ("sldS") as they come. The engine analyses only while it is
// asked to ("setSpectrumWatch", repeated before its watch lapses), so the
// watch is set only while the panel is open on a shown page and view, and
// cleared as soon as it is not.
import { send } from './bridge.js';
import { engine, subscribe } from './store.js';
import { $, el, svgEl } from './controls.js';
import { editableNodes, nodeTitle } from './library.js';
import { spectrumPoints, pointsAttribute, spectrumRange, frequencyTicks, dbTicks, logFrequencyX, dbY } from './plots.js';

const OUTPUT = 'output';
const REFRESH_MS = 2000;  // the engine forgets a watch 5 s after it was last asked for
const MARGIN = { left: 34, right: 8, top: 6, bottom: 18 };

let open = false;
let viewShown = false;  // the signal path is the view shown, on a shown page
let target = OUTPUT;    // OUTPUT or a node of the signal path
let watch = null;       // the "setSpectrumWatch" in force
let refresh = null;
let size = { width: 0, height: 0 };  // the plot area inside the margins
let drawn = { points: [], reply: null };
let parts = null;

function watchMessage() {
  if (target === OUTPUT) return { type: 'setSpectrumWatch', scope: 'post', nodeId: '__output__' };
  const message = { type: 'setSpectrumWatch', scope: 'preset', nodeId: target };
  const presetId = engine.state && engine.state.activePresetId;
  if (presetId) message.presetId = presetId;
  return message;
}

const sameWatch = (a, b) => !!a && !!b && a.scope === b.scope && a.nodeId === b.nodeId && a.presetId === b.presetId;

// Sets, moves or clears the engine's watch to match what is on the screen.
function follow() {
  const wanted = open && viewShown ? watchMessage() : null;
  if (sameWatch(wanted, watch)) return;
  if (!wanted) {
    send({ type: 'setSpectrumWatch', nodeId: '' });
    clearInterval(refresh);
    refresh = null;
  } else {
    send(wanted);
    if (!refresh) refresh = setInterval(() => { if (watch) send(watch); }, REFRESH_MS);
  }
  watch = wanted;
  drawCurve(null);
}

function answersWatch(reply) {
  return !!reply && !!watch && reply.id === watch.nodeId && reply.scope === watch.scope
    && (!watch.presetId || (reply.presetId || '') === watch.presetId);
}

function drawCurve(reply) {
  if (!parts) return;
  const points = reply ? spectrumPoints(reply, size.width, size.height) : [];
  drawn = { points, reply };
  const line = pointsAttribute(points);
  parts.curve.setAttribute('points', line);
  parts.area.setAttribute('points', points.length ? `0,${size.height} ${line} ${size.width},${size.height}` : '');
}

function renderSpectrum() {
  if (!watch || !answersWatch(engine.spectrum)) return;
  drawCurve(engine.spectrum);
}

// The grid for the plot's size and the range of the replies.
function drawGrid() {
  const { loHz, hiHz, loDb, hiDb } = spectrumRange(engine.spectrum);
  const lines = [];
  for (const tick of frequencyTicks(loHz, hiHz)) {
    const x = logFrequencyX(tick.hz, loHz, hiHz, size.width).toFixed(1);
    lines.push(svgEl('line', { x1: x, x2: x, y1: 0, y2: size.height }),
      svgEl('text', { x, y: size.height + 13, 'text-anchor': 'middle', text: tick.label }));
  }
  for (const db of dbTicks(loDb, hiDb, 24)) {
    const y = dbY(db, loDb, hiDb, size.height).toFixed(1);
    lines.push(svgEl('line', { x1: 0, x2: size.width, y1: y, y2: y }),
      svgEl('text', { x: -4, y: Number(y) + 4, 'text-anchor': 'end', text: String(db) }));
  }
  parts.grid.replaceChildren(...lines);
}

function resize() {
  const box = parts.svg.getBoundingClientRect();
  const width = Math.max(0, Math.round(box.width) - MARGIN.left - MARGIN.right);
  const height = Math.max(0, Math.round(box.height) - MARGIN.top - MARGIN.bottom);
  if (width === size.width && height === size.height) return;
  size = { width, height };
  parts.svg.setAttribute('viewBox', `0 0 ${Math.round(box.width)} ${Math.round(box.height)}`);
  drawGrid();
  drawCurve(drawn.reply);
}

function renderTargets() {
  const nodes = editableNodes();
  if (target !== OUTPUT && !nodes.some((n) => n.id === target)) target = OUTPUT;
  parts.select.replaceChildren(el('option', { value: OUTPUT, text: 'Output' }),
    ...nodes.map((n) => el('option', { value: n.id, text: nodeTitle(n) })));
  parts.select.value = target;
  // Another preset, or the node gone: the watch follows.
  follow();
}

function setOpen(next) {
  open = next;
  parts.toggle.setAttribute('aria-expanded', String(open));
  parts.toggle.setAttribute('aria-pressed', String(open));
  parts.panel.hidden = !open;
  if (open) resize();
  follow();
}

function choose(nodeId) {
  target = nodeId === OUTPUT || editableNodes().some((n) => n.id === nodeId) ? nodeId : OUTPUT;
  parts.select.value = target;
  follow();
}

function skeleton() {
  const toggle = $('#spectrum-toggle');
  const panel = $('#spectrum');
  const select = el('select', { id: 'spectrum-target' });
  const grid = svgEl('g', { class: 'spectrum-grid' });
  const area = svgEl('polygon', { class: 'spectrum-area', points: '' });
  const curve = svgEl('polyline', { class: 'spectrum-curve', points: '' });
  const svg = svgEl('svg', { class: 'spectrum-plot', role: 'img', 'aria-label': 'Spectrum, level by frequency' },
    svgEl('g', { transform: `translate(${MARGIN.left},${MARGIN.top})` }, grid, area, curve));
  panel.replaceChildren(
    el('div', { class: 'row' }, el('label', { for: 'spectrum-target', text: 'Spectrum of' }), select),
    svg);
  parts = { toggle, panel, select, svg, grid, area, curve };
  toggle.addEventListener('click', () => setOpen(!open));
  select.addEventListener('change', () => choose(select.value));
  if (typeof ResizeObserver === 'function') new ResizeObserver(() => { if (open) resize(); }).observe(svg);
}

// Whether the signal path is the view shown on a shown page (main.js says so).
export function setSpectrumVisible(shown) {
  viewShown = shown;
  if (parts) follow();
}

export function initSpectrum() {
  skeleton();
  subscribe('spectrum', renderSpectrum);
  subscribe('preset', renderTargets);
  subscribe('catalog', renderTargets);
  renderTargets();
  // The scripted sessions and the idle measurement open it through the test hook.
  if (window.__quillmoor) {
    window.__quillmoor.spectrum = {
      open: (nodeId) => {
        if (typeof nodeId === 'string') choose(nodeId);
        setOpen(true);
      },
      close: () => setOpen(false),
      watch: () => watch,
      drawn: () => ({ points: drawn.points, reply: drawn.reply, width: size.width, height: size.height }),
    };
  }
}
