// The analyses on the node cards. "Response" draws the effect's magnitude
// curve as the engine computes it for the card's settings, and offers "Export
// as IR" where the engine can render the effect as an impulse (it saves the
// impulse in the Library). An impulse cabinet's card adds "IR alignment" (the
// engine's comparison of its impulses) and "Match a simple cabinet" (the
// designed cabinet's settings fitted to its impulse, which the player can add
// to the chain). A view asks the engine once when it opens and again when what
// it shows depends on changes while it is open (settings after a short pause,
// impulses at once); nothing is asked while it is closed.
import { send, on } from './bridge.js';
import { engine, subscribe, activeGraph, findNode } from './store.js';
import { el, uniqueId } from './controls.js';
import { addNodeCardTool } from './chain.js';
import { NOT_EDITABLE, SPLITTER, MIXER, nodeTitle } from './library.js';
import { responsePoints, responsePeak, curvePath, frequencyX, dbY, FREQUENCY_TICKS, frequencyLabel, frequencyText,
  dbText, dbTicks } from './responseplot.js';
import { alignmentRequest, cabinetImpulses, decodeWaveform, waveformPath, peakOf, alignmentRows,
  matchRows } from './iranalysis.js';

const IR_CABINET = new Set(['94fa2577-e904-43b8-968b-9c569c511160', 'cab_ir', 'ir_cab']);
const SIMPLE_CABINET = '27e0eaa3-b023-4b5a-b783-cce65254c0d3';
const POINTS = 160;
const SETTLE_MS = 200;  // the pause in a drag after which the curve is asked again

// The plot in SVG user units: the curve's area and the margins of its labels.
const PLOT = { width: 260, height: 110, left: 30, top: 6, bottom: 16 };
const WAVE = { width: 290, height: 60, ms: 10 };
const LABELLED_HZ = new Set([20, 100, 1000, 10000, 20000]);

const KINDS = {
  response: { label: 'Response', action: 'show-response', of: (title) => `Response of ${title}` },
  alignment: { label: 'IR alignment', action: 'show-ir-alignment', of: (title) => `IR alignment of ${title}` },
  match: { label: 'Match a simple cabinet', action: 'show-simple-cab-match',
    of: (title) => `Match a simple cabinet to the impulse of ${title}` },
};

const views = new Map();  // node id -> what each of its views shows and asked for
const parts = new Map();  // node id -> the elements of its card's tool as last drawn
let nextRequest = 0;

// What a scripted session reads back: the engine's last replies per node.
const hook = { replies: {} };

function isCabinet(node) { return IR_CABINET.has(node.type); }

function viewOf(nodeId) {
  if (!views.has(nodeId)) {
    views.set(nodeId, {
      response: { open: false, asked: '', requestId: '', reply: null, timer: null, exportId: '', exported: null },
      alignment: { open: false, asked: '', requestId: '', reply: null },
      match: { open: false, asked: '', requestId: '', reply: null, added: false },
    });
  }
  return views.get(nodeId);
}

function replies(nodeId) {
  if (!hook.replies[nodeId]) hook.replies[nodeId] = {};
  return hook.replies[nodeId];
}

function numericParams(node) {
  const params = {};
  for (const [key, value] of Object.entries(node.params || {}))
    if (typeof value === 'number' && Number.isFinite(value)) params[key] = value;
  return params;
}

// What a response depends on: the type and its settings.
function settingsKey(node) {
  const params = numericParams(node);
  return JSON.stringify([node.type, Object.keys(params).sort().map((key) => [key, params[key]])]);
}
// What the cabinet's analyses depend on: the alignment on both impulses, the
// match on the one in slot A.
function impulsesKey(kind, node) {
  const impulses = cabinetImpulses(node);
  return JSON.stringify(kind === 'match' ? impulses.a : impulses);
}

function requestId(kind) {
  nextRequest += 1;
  return `${kind}-${nextRequest}`;
}

function ask(kind, node) {
  const view = viewOf(node.id)[kind];
  view.requestId = requestId(kind);
  if (kind === 'response') {
    clearTimeout(view.timer);
    view.timer = null;
    view.asked = settingsKey(node);
    send({ type: 'getEffectResponse', requestId: view.requestId, effectType: node.type, params: numericParams(node),
           points: POINTS });
  } else if (kind === 'alignment') {
    view.asked = impulsesKey(kind, node);
    send(alignmentRequest(node, view.requestId));
  } else {
    view.asked = impulsesKey(kind, node);
    view.added = false;
    const { a } = cabinetImpulses(node);
    send({ type: 'matchSimpleCabToIr', requestId: view.requestId, resourceId: (a && a.resourceId) || '' });
  }
}

function toggle(nodeId, kind) {
  const view = viewOf(nodeId)[kind];
  view.open = !view.open;
  const node = findNode(nodeId);
  if (view.open && node) ask(kind, node);
  if (!view.open) {
    clearTimeout(view.timer);
    view.timer = null;
    // An export the engine never answered (its handler failed) does not hold the button for good.
    if (view.exported && view.exported.pending) {
      view.exported = null;
      view.exportId = '';
    }
  }
  draw(nodeId, kind);
}

function exportAsIr(nodeId) {
  const node = findNode(nodeId);
  if (!node) return;
  const view = viewOf(nodeId).response;
  view.exportId = requestId('export');
  view.exported = { pending: true };
  send({ type: 'exportEffectAsIr', requestId: view.exportId, effectType: node.type, params: numericParams(node) });
  draw(nodeId, 'response');
}

// The fitted cabinet goes in after this one, which is bypassed, so the chain
// holds one sounding cabinet and the player can compare the two.
function addMatchedCabinet(nodeId) {
  const view = viewOf(nodeId).match;
  const reply = view.reply;
  if (!reply || !reply.params || view.added) return;
  send({ type: 'addSignalPathNode', effectType: SIMPLE_CABINET, insertAfter: nodeId, params: reply.params });
  send({ type: 'updateSignalPathNodeBypass', nodeId, enabled: false });
  view.added = true;
  draw(nodeId, 'match');
}

// Open views follow the card: settings after a pause, impulses at once. A
// node gone from the graph takes its views with it.
function follow() {
  const graph = activeGraph();
  if (graph) for (const nodeId of parts.keys()) if (!findNode(nodeId)) parts.delete(nodeId);
  for (const [nodeId, view] of views) {
    const node = findNode(nodeId);
    if (!node) {
      if (graph) {
        clearTimeout(view.response.timer);
        views.delete(nodeId);
      }
      continue;
    }
    const response = view.response;
    if (response.open && settingsKey(node) !== response.asked) {
      clearTimeout(response.timer);
      response.timer = setTimeout(() => {
        response.timer = null;
        const now = findNode(nodeId);
        if (now && response.open && settingsKey(now) !== response.asked) {
          ask('response', now);
          draw(nodeId, 'response');
        }
      }, SETTLE_MS);
    }
    for (const kind of ['alignment', 'match'])
      if (view[kind].open && isCabinet(node) && impulsesKey(kind, node) !== view[kind].asked) {
        ask(kind, node);
        draw(nodeId, kind);
      }
  }
}

function viewAsking(kind, id) {
  if (typeof id !== 'string' || id === '') return null;
  for (const [nodeId, view] of views) if (view[kind].requestId === id) return { nodeId, view: view[kind] };
  return null;
}

function listen() {
  const answered = (kind, replyName) => (message) => {
    const found = viewAsking(kind, message.requestId);
    if (!found) return;
    found.view.requestId = '';
    found.view.reply = message;
    replies(found.nodeId)[replyName] = message;
    draw(found.nodeId, kind);
  };
  on('effectResponse', answered('response', 'response'));
  on('irAlignment', answered('alignment', 'alignment'));
  on('simpleCabIrMatch', answered('match', 'match'));
  const exported = (message) => {
    for (const [nodeId, view] of views) {
      if (!message.requestId || view.response.exportId !== message.requestId) continue;
      view.response.exportId = '';
      view.response.exported = message;
      replies(nodeId).exported = message;
      draw(nodeId, 'response');
    }
  };
  on('resourceImported', exported);
  on('resourceImportFailed', exported);
}

// ---- Drawing ----

const SVG = 'http://www.w3.org/2000/svg';
function svg(tag, attributes = {}, ...children) {
  const element = document.createElementNS(SVG, tag);
  for (const [key, value] of Object.entries(attributes)) {
    if (key === 'text') element.textContent = value;
    else element.setAttribute(key, String(value));
  }
  for (const child of children) if (child) element.append(child);
  return element;
}

function note(text, className = 'muted') {
  return el('p', { class: `analysis-note ${className}`, text });
}

function rowsList(rows, label) {
  return el('dl', { class: 'analysis-rows', 'aria-label': label },
    ...rows.flatMap(([name, value]) => [el('dt', { text: name }), el('dd', { text: value })]));
}

function responsePlot(reply, title) {
  const drawn = responsePoints(reply, PLOT.width, PLOT.height);
  const peak = responsePeak(reply);
  const { axis, points } = drawn;
  const grid = svg('g', { class: 'plot-grid' });
  const labels = svg('g', { class: 'plot-labels' });
  for (const frequency of FREQUENCY_TICKS) {
    const x = frequencyX(frequency, PLOT.width);
    grid.append(svg('line', { x1: x, x2: x, y1: 0, y2: PLOT.height }));
    if (LABELLED_HZ.has(frequency))
      labels.append(svg('text', { x, y: PLOT.height + 11, 'text-anchor': frequency === 20 ? 'start'
        : frequency === 20000 ? 'end' : 'middle', text: frequencyLabel(frequency) }));
  }
  for (const db of dbTicks(axis)) {
    const y = dbY(db, axis, PLOT.height);
    grid.append(svg('line', { x1: 0, x2: PLOT.width, y1: y, y2: y, class: db === 0 ? 'zero' : '' }));
    labels.append(svg('text', { x: -3, y: y + 3, 'text-anchor': 'end', text: String(db) }));
  }
  const curve = svg('path', { class: 'response-curve', d: curvePath(points), 'data-curve': '' });
  const width = PLOT.left + PLOT.width + 6;
  const height = PLOT.top + PLOT.height + PLOT.bottom;
  const caption = `Peak ${dbText(peak.db)} at ${frequencyText(peak.frequency)}`;
  const plot = svg('svg', {
    class: 'response-plot', viewBox: `0 0 ${width} ${height}`, role: 'img',
    'aria-label': `Response of ${title}, 20 Hz to 20 kHz: ${caption}`,
    'data-plot-width': PLOT.width, 'data-plot-height': PLOT.height, 'data-db-top': axis.top, 'data-db-bottom': axis.bottom,
  }, svg('g', { transform: `translate(${PLOT.left} ${PLOT.top})` }, grid, labels, curve));
  return [plot, el('p', { class: 'analysis-caption', 'data-response-peak': '', text: caption })];
}

function exportPart(nodeId, view, title) {
  const button = el('button', { type: 'button', text: 'Export as IR', 'data-action': 'export-effect-ir',
    'aria-label': `Export ${title} as an impulse response` });
  button.disabled = !!(view.exported && view.exported.pending);
  button.addEventListener('click', () => exportAsIr(nodeId));
  const outcome = view.exported;
  let text = '';
  let className = 'muted';
  if (outcome && outcome.pending) text = 'Saving the impulse in the Library…';
  else if (outcome && outcome.type === 'resourceImported')
    text = `Saved in the Library as “${outcome.name || outcome.id}”: ${outcome.filePath || ''}`;
  else if (outcome && outcome.type === 'resourceImportFailed') {
    text = `${outcome.message || 'Not saved'}: ${outcome.detail || 'the engine gave no reason'}`;
    className = 'error';
  }
  return [el('div', { class: 'row' }, button),
    el('p', { class: `analysis-note ${className}`, role: 'status', 'data-export-status': '', text })];
}

function responseContent(nodeId, view, title) {
  const { reply } = view;
  if (!reply) return [note('Asking the engine…')];
  const content = [];
  if (reply.supported === true && responsePoints(reply, PLOT.width, PLOT.height)) {
    content.push(...responsePlot(reply, title), ...exportPart(nodeId, view, title));
  } else {
    content.push(note('This effect has no fixed response to draw.'));
  }
  if (view.requestId) content.push(note('Updating…'));
  return content;
}

// The first 10 ms of the previews, the furthest the alignment looks for an offset.
function waveforms(reply) {
  const rate = reply.sampleRate > 0 ? reply.sampleRate : 48000;
  const shown = Math.round(rate * (WAVE.ms / 1000));
  const a = decodeWaveform(reply.waveformA).subarray(0, shown);
  const b = decodeWaveform(reply.waveformB).subarray(0, shown);
  const peak = peakOf(a, b);
  if (peak === 0) return null;
  const ms = Math.max(a.length, b.length) / (rate / 1000);
  return svg('svg', { class: 'wave-plot', viewBox: `0 0 ${WAVE.width} ${WAVE.height + 12}`, role: 'img',
    'aria-label': `The first ${ms.toFixed(0)} ms of ${b.length && a.length ? 'IR A and IR B' : 'the impulse'}` },
  svg('line', { class: 'plot-grid', x1: 0, x2: WAVE.width, y1: WAVE.height / 2, y2: WAVE.height / 2 }),
  a.length ? svg('path', { class: 'wave-a', d: waveformPath(a, WAVE.width, WAVE.height, peak), 'data-wave': 'a' }) : null,
  b.length ? svg('path', { class: 'wave-b', d: waveformPath(b, WAVE.width, WAVE.height, peak), 'data-wave': 'b' }) : null,
  svg('text', { class: 'plot-labels', x: 0, y: WAVE.height + 10, text: '0 ms' }),
  svg('text', { class: 'plot-labels', x: WAVE.width, y: WAVE.height + 10, 'text-anchor': 'end', text: `${ms.toFixed(0)} ms` }));
}

function alignmentContent(view, title) {
  const { reply } = view;
  if (!reply) return [note('Comparing the impulses…')];
  if (typeof reply.error === 'string') return [note(reply.error, 'error')];
  const content = [rowsList(alignmentRows(reply), `IR alignment of ${title}`)];
  const wave = waveforms(reply);
  if (wave) content.push(wave);
  if (reply.waveformA && reply.waveformB)
    content.push(el('p', { class: 'analysis-note muted', text: 'IR A solid, IR B dashed' }));
  return content;
}

function matchContent(nodeId, view, title) {
  const { reply } = view;
  if (!reply) return [note('Fitting a Simple Cabinet to the impulse…')];
  if (typeof reply.error === 'string') return [note(reply.error, 'error')];
  const entry = engine.catalogByType.get(SIMPLE_CABINET);
  const rows = matchRows(reply, entry && entry.parameters);
  const add = el('button', { type: 'button', text: 'Add as a Simple Cabinet', 'data-action': 'add-matched-cab',
    'aria-label': `Add a Simple Cabinet with these settings after ${title}` });
  add.disabled = view.added;
  add.addEventListener('click', () => addMatchedCabinet(nodeId));
  const level = typeof reply.levelDb === 'number' ? [note('The level: how much louder (+) or quieter (\u2212) the '
    + `fitted cabinet plays than ${title} with this impulse; the shape error leaves it out.`, 'muted analysis-level')] : [];
  return [rowsList(rows, `Simple Cabinet fitted to the impulse of ${title}`), ...level, el('div', { class: 'row' }, add),
    note(view.added ? `Added after ${title}, which is now bypassed.`
      : `It goes in after ${title}, which is bypassed.`)];
}

// Draws one view of a node's card again, keeping the focus on the control
// that had it.
function draw(nodeId, kind) {
  const part = parts.get(nodeId);
  if (!part || !part.sections[kind]) return;
  const node = findNode(nodeId) || part.node;
  const view = viewOf(nodeId)[kind];
  const title = nodeTitle(node);
  part.buttons[kind].setAttribute('aria-expanded', view.open ? 'true' : 'false');
  const section = part.sections[kind];
  section.hidden = !view.open;
  if (!view.open) {
    section.replaceChildren();
    return;
  }
  const focused = section.contains(document.activeElement) ? document.activeElement.dataset.action : null;
  if (kind === 'response') section.replaceChildren(...responseContent(nodeId, view, title));
  else if (kind === 'alignment') section.replaceChildren(...alignmentContent(view, title));
  else section.replaceChildren(...matchContent(nodeId, view, title));
  const again = focused ? section.querySelector(`[data-action="${focused}"]`) : null;
  if (again && !again.disabled) again.focus();
}

function cardTool(node) {
  if (NOT_EDITABLE.has(node.id) || [SPLITTER, MIXER, 'splitter', 'mixer'].includes(node.type)) return null;
  const title = nodeTitle(node);
  const kinds = isCabinet(node) ? ['response', 'alignment', 'match'] : ['response'];
  const part = { root: null, node, buttons: {}, sections: {} };
  const row = el('div', { class: 'row analysis-buttons' });
  const sections = kinds.map((kind) => {
    const section = el('section', { class: 'analysis', id: uniqueId('analysis'), 'data-analysis': kind,
      'aria-label': KINDS[kind].of(title), hidden: true });
    const button = el('button', { type: 'button', text: KINDS[kind].label, 'data-action': KINDS[kind].action,
      'aria-label': KINDS[kind].of(title), 'aria-expanded': 'false', 'aria-controls': section.id });
    button.addEventListener('click', () => toggle(node.id, kind));
    row.append(button);
    part.buttons[kind] = button;
    part.sections[kind] = section;
    return section;
  });
  part.root = el('div', { class: 'node-analysis', 'data-analysis-node': node.id }, row, ...sections);
  parts.set(node.id, part);
  // A card drawn again shows what its open views showed.
  for (const kind of kinds) draw(node.id, kind);
  return part.root;
}

export function initAnalysis() {
  listen();
  addNodeCardTool(cardTool);
  subscribe('preset', follow);
  subscribe('params', follow);
  subscribe('nodeParams', follow);
  if (window.__quillmoor) window.__quillmoor.analysis = hook;
}
