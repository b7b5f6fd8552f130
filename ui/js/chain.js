// The signal path of the active scene: nodes in order from the input to the
// output, a split drawn as parallel rows between its splitter and its mixer.
// Parameters are drawn from the effect catalogue and sent while dragging.
import { send } from './bridge.js';
import { engine, subscribe, activeGraph } from './store.js';
import { $, el, numberControl, uniqueId } from './controls.js';
import { decorateNodeCard, noteResourceBrowse } from './plugins.js';
import { sendParam } from './params.js';
import { categoryRank, insertAfterFor, dropEdge } from './signalorder.js';
import { libraryEntries, findLibraryEntry, isFactoryEntry, resourceDisplayName } from './libraryentries.js';

const SPLITTER = 'f5f2541b-fcea-4cfd-9e62-eeddf583ef4e';
const MIXER = 'd7d1e40f-9c79-4582-9a82-d5fa5bbbfb97';
const BOUNDARY = new Set(['__input__', '__output__']);

let controls = new Map();  // "nodeId/key" -> control
let draggedId = null;      // the node being dragged by its grip
let drawnSignature = '';
const rowScroll = { presetId: undefined, left: 0 };  // where the player scrolled the row

// Rows other views add to every node card: functions of the node that return
// an element, or nothing.
const cardTools = [];
export function addNodeCardTool(tool) { cardTools.push(tool); }

// A node's parameter as the player moves it (params.js), offered here too,
// where the views that add to the node cards have taken it from.
export { sendParam };

function isSplitter(node) { return node && (node.type === SPLITTER || node.type === 'splitter'); }
function isMixer(node) { return node && (node.type === MIXER || node.type === 'mixer'); }

// Turns the graph into rows: a list of items, each a node or a split
// {splitter, branches: [items], mixer}. Stops at a node where paths join.
export function layoutGraph(graph) {
  const nodes = new Map((graph.nodes || []).map((n) => [n.id, n]));
  const outgoing = new Map();
  const incoming = new Map();
  for (const edge of graph.edges || []) {
    if (!outgoing.has(edge.from)) outgoing.set(edge.from, []);
    outgoing.get(edge.from).push(edge);
    incoming.set(edge.to, (incoming.get(edge.to) || 0) + 1);
  }
  for (const list of outgoing.values()) list.sort((a, b) => (a.fromPort || 0) - (b.fromPort || 0));
  const seen = new Set();

  function walk(startId, stopAtJoin) {
    const items = [];
    let id = startId;
    while (id && !seen.has(id)) {
      if (stopAtJoin && (incoming.get(id) || 0) > 1) return { items, end: id };
      if (id === '__output__') return { items, end: id };
      seen.add(id);
      const node = nodes.get(id);
      const outs = outgoing.get(id) || [];
      if (node && !BOUNDARY.has(id)) items.push({ node });
      if (outs.length > 1) {
        const branches = [];
        let join = null;
        for (const edge of outs) {
          const branch = walk(edge.to, true);
          branches.push({ items: branch.items, edge });
          join = join || branch.end;
        }
        const split = { splitter: node, branches, mixer: join ? nodes.get(join) : null };
        if (node && !BOUNDARY.has(id)) items.pop();
        items.push(split);
        if (!join || seen.has(join)) return { items, end: join };
        seen.add(join);
        const after = outgoing.get(join) || [];
        id = after.length ? after[0].to : null;
        if (after.length > 1) {
          // A join that splits again: draw it as its own split.
          seen.delete(join);
          id = join;
        }
        continue;
      }
      id = outs.length ? outs[0].to : null;
    }
    return { items, end: id };
  }
  return walk('__input__', false).items;
}

function nodeTitle(node) {
  return node.title || node.label || (engine.catalogByType.get(node.type) || {}).name || node.type;
}

// The resource kinds whose cards offer the Library's entries.
const PICKS = {
  nam: { noun: 'Model', choose: 'Choose a model…', empty: 'No models in the Library yet' },
  ir: { noun: 'Impulse', choose: 'Choose an impulse…', empty: 'No impulses in the Library yet' },
};
const BROWSE_LABELS = { plugin: 'Choose plug-in…', wasm: 'Choose module…' };

function library() {
  return engine.state ? engine.state.resourceLibrary : undefined;
}

// What the cards show of the Library: a card is drawn again when it changes.
// Kept per library object, which only a full state replaces.
const digest = { library: undefined, text: '' };
function libraryDigest() {
  if (digest.library === library()) return digest.text;
  const parts = [];
  for (const type of [...Object.keys(PICKS), ...Object.keys(BROWSE_LABELS)])
    for (const e of libraryEntries(library(), type))
      parts.push(`${type}:${e.id}=${e.name || ''}${e.fileMissing ? '!' : ''}`);
  digest.library = library();
  digest.text = parts.join('|');
  return digest.text;
}

function signature(graph) {
  const parts = [engine.state.activePresetId, engine.state.activeSceneId, engine.catalog.length, libraryDigest()];
  for (const n of graph.nodes || []) parts.push(n.id, n.type, n.enabled !== false, nodeTitle(n), JSON.stringify(n.resources || []));
  for (const e of graph.edges || []) parts.push(`${e.from}>${e.to}:${e.fromPort || 0}`);
  return parts.join('|');
}

function paramControl(node, def) {
  const value = node.params && typeof node.params[def.key] === 'number' ? node.params[def.key] : def.default;
  const control = numberControl({
    label: def.name || def.key,
    def,
    value,
    onChange: (v, final) => sendParam(node.id, def.key, v, final),
  });
  control.element.dataset.param = def.key;
  controls.set(`${node.id}/${def.key}`, control);
  return control;
}

// The Library's entries of the card's kind by name, the player's own before
// the factory's; choosing one sets the node's resource by library reference,
// as a file picked through "Import a file…" does once the engine has put it in
// the Library. The option of what the node holds carries data-resource-name.
function resourcePick(node, kind, title) {
  const pick = PICKS[kind];
  const ref = (node.resources || [])[0];
  const current = ref && ref.resourceId ? findLibraryEntry(library(), kind, ref.resourceId) : null;
  const entries = libraryEntries(library(), kind);
  const id = uniqueId('res');
  const select = el('select', { id, 'data-resource-pick': kind, 'aria-label': `${pick.noun} of ${title}` });
  if (!current) {
    const shown = resourceDisplayName(ref, library());
    const placeholder = el('option', { value: '', text: shown || (entries.length ? pick.choose : pick.empty) });
    placeholder.disabled = true;
    if (shown) placeholder.dataset.resourceName = '';
    select.append(placeholder);
  }
  const option = (entry) => {
    const name = entry.name || entry.id;
    const item = el('option', { value: entry.id, text: entry.fileMissing ? `${name} (file missing)` : name });
    if (entry.fileMissing && entry !== current) item.disabled = true;
    if (entry === current) item.dataset.resourceName = '';
    return item;
  };
  const own = entries.filter((e) => !isFactoryEntry(e));
  const factory = entries.filter(isFactoryEntry);
  for (const [label, group] of [['Imported', own], ['Factory', factory]])
    if (group.length) select.append(el('optgroup', { label }, ...group.map(option)));
  select.value = current ? current.id : '';
  select.addEventListener('change', () => {
    const entry = entries.find((e) => e.id === select.value);
    if (entry) send({ type: 'updateNodeResource', nodeId: node.id, resourceType: kind, resourceId: entry.id });
  });
  return el('div', { class: 'row resource-pick' }, el('label', { for: id, text: pick.noun }), select);
}

function resourceRows(node, kind, title) {
  const browse = el('button', {
    type: 'button', text: BROWSE_LABELS[kind] || 'Import a file…', 'data-action': 'browse-resource',
    'aria-label': PICKS[kind] ? `Import a file for ${title}` : undefined,
  });
  browse.addEventListener('click', () => {
    noteResourceBrowse(node.id, kind);
    send({ type: 'browseNodeResource', nodeId: node.id, resourceType: kind });
  });
  if (PICKS[kind]) return [resourcePick(node, kind, title), el('div', { class: 'row' }, browse)];
  const shown = resourceDisplayName((node.resources || [])[0], library()) || 'Nothing chosen';
  return [el('div', { class: 'row' }, browse, el('span', { class: 'node-type', 'data-resource-name': '', text: shown }))];
}

function drawNode(node, position) {
  const entry = engine.catalogByType.get(node.type);
  const enabled = node.enabled !== false;
  const titleInput = el('input', { type: 'text', 'aria-label': `Name of ${nodeTitle(node)}`, spellcheck: 'false' });
  titleInput.value = nodeTitle(node);
  titleInput.addEventListener('change', () => {
    const title = titleInput.value.trim();
    if (title) send({ type: 'renameSignalPathNode', nodeId: node.id, title });
  });
  const bypass = el('button', {
    type: 'button', 'aria-pressed': enabled ? 'false' : 'true', 'data-action': 'bypass',
    'aria-label': `Bypass ${nodeTitle(node)}`, text: 'Bypass',
  });
  bypass.addEventListener('click', () => send({ type: 'updateSignalPathNodeBypass', nodeId: node.id, enabled: !enabled }));
  const tools = el('div', { class: 'node-tools' }, bypass);
  if (position.canMoveUp) {
    const up = el('button', { type: 'button', 'aria-label': `Move ${nodeTitle(node)} earlier`, text: '◀', 'data-action': 'move-up' });
    up.addEventListener('click', () => send({ type: 'reorderSignalPathNode', nodeId: node.id, edge: position.upEdge }));
    tools.append(up);
  }
  if (position.canMoveDown) {
    const down = el('button', { type: 'button', 'aria-label': `Move ${nodeTitle(node)} later`, text: '▶', 'data-action': 'move-down' });
    down.addEventListener('click', () => send({ type: 'reorderSignalPathNode', nodeId: node.id, edge: position.downEdge }));
    tools.append(down);
  }
  const remove = el('button', { type: 'button', 'aria-label': `Remove ${nodeTitle(node)}`, text: '✕', 'data-action': 'remove-node' });
  remove.addEventListener('click', () => send({ type: 'deleteSignalPathNode', nodeId: node.id }));
  tools.append(remove);

  const card = el('article', {
    class: `node${enabled ? '' : ' bypassed'}`, 'data-node-id': node.id, 'data-node-type': node.type,
    'aria-label': nodeTitle(node),
  }, el('div', { class: 'node-head' }, titleInput), el('div', { class: 'node-type', text: entry ? `${entry.name} · ${entry.category}` : node.type }), tools);

  allowDrag(card, node, tools);

  for (const tool of cardTools) {
    const extra = tool(node);
    if (extra) card.append(extra);
  }

  if (entry && entry.requiresResource) card.append(...resourceRows(node, entry.resourceType || 'nam', nodeTitle(node)));

  decorateNodeCard(node, card, nodeTitle(node));

  const defs = entry && Array.isArray(entry.parameters) ? entry.parameters : [];
  const basic = el('div', { class: 'params' });
  const advanced = el('div', { class: 'params' });
  for (const def of defs) {
    const control = paramControl(node, def);
    (def.advanced ? advanced : basic).append(control.label, control.element);
  }
  if (advanced.childElementCount > 0)
    basic.append(el('details', {}, el('summary', { text: 'More' }), advanced));
  if (defs.length > 0) card.append(basic);
  return card;
}

// Drag a card by its grip onto another card: it moves before that card (its
// left half) or after it (its right half). The ◀ ▶ buttons do the same by keyboard.
function allowDrag(card, node, tools) {
  const grip = el('span', { class: 'node-grip', draggable: 'true', title: 'Drag to move', 'aria-hidden': 'true', text: '⠿' });
  tools.prepend(grip);
  grip.addEventListener('dragstart', (event) => {
    draggedId = node.id;
    if (event.dataTransfer) {
      event.dataTransfer.effectAllowed = 'move';
      event.dataTransfer.setData('text/plain', node.id);
    }
    card.classList.add('dragging');
  });
  grip.addEventListener('dragend', () => {
    draggedId = null;
    card.classList.remove('dragging');
    for (const c of document.querySelectorAll('.node.drop-before, .node.drop-after')) c.classList.remove('drop-before', 'drop-after');
  });
  const before = (event) => {
    const box = card.getBoundingClientRect();
    return event.clientX < box.left + box.width / 2;
  };
  card.addEventListener('dragover', (event) => {
    if (!draggedId || !dropEdge(activeGraph(), draggedId, node.id, before(event))) return;
    event.preventDefault();
    card.classList.toggle('drop-before', before(event));
    card.classList.toggle('drop-after', !before(event));
  });
  card.addEventListener('dragleave', () => card.classList.remove('drop-before', 'drop-after'));
  card.addEventListener('drop', (event) => {
    event.preventDefault();
    card.classList.remove('drop-before', 'drop-after');
    const edge = draggedId ? dropEdge(activeGraph(), draggedId, node.id, before(event)) : null;
    if (edge) send({ type: 'reorderSignalPathNode', nodeId: draggedId, edge });
    draggedId = null;
  });
}

function drawItems(items, graph, container) {
  items.forEach((item, index) => {
    if (item.node) {
      const node = item.node;
      const inEdge = (graph.edges || []).find((e) => e.to === node.id);
      const outEdge = (graph.edges || []).find((e) => e.from === node.id);
      const previous = inEdge ? (graph.edges || []).find((e) => e.to === inEdge.from) : null;
      const next = outEdge ? (graph.edges || []).find((e) => e.from === outEdge.to) : null;
      const before = items[index - 1];
      const after = items[index + 1];
      container.append(drawNode(node, {
        canMoveUp: !!(before && before.node) && !!previous,
        upEdge: previous ? { from: previous.from, to: previous.to, fromPort: previous.fromPort || 0, toPort: previous.toPort || 0 } : null,
        canMoveDown: !!(after && after.node) && !!next,
        downEdge: next ? { from: next.from, to: next.to, fromPort: next.fromPort || 0, toPort: next.toPort || 0 } : null,
      }));
    } else {
      const collapse = el('button', { type: 'button', text: 'Join branches', 'data-action': 'collapse-split' });
      collapse.addEventListener('click', () => send({
        type: 'collapseSignalPathSplit', splitterId: item.splitter.id, mixerId: item.mixer ? item.mixer.id : '',
      }));
      const addBranch = el('button', { type: 'button', text: 'Add branch', 'data-action': 'add-branch' });
      addBranch.addEventListener('click', () => send({
        type: 'setSplitBranchCount', splitterId: item.splitter.id, count: item.branches.length + 1,
      }));
      const split = el('div', { class: 'split', role: 'group', 'aria-label': 'Parallel branches' },
        el('div', { class: 'split-head' }, el('span', { text: `Split into ${item.branches.length}` }), addBranch, collapse));
      item.branches.forEach((branch, index) => {
        const row = el('div', { class: 'branch', role: 'group', 'aria-label': `Branch ${index + 1}` });
        drawItems(branch.items, graph, row);
        if (branch.items.length === 0) row.append(el('span', { class: 'chain-end', text: 'dry' }));
        split.append(row);
      });
      container.append(split);
    }
  });
}

function renderChain() {
  const root = $('#chain');
  const graph = activeGraph();
  if (!graph) {
    drawnSignature = '';
    controls = new Map();
    root.replaceChildren(el('p', { class: 'empty', text: 'No preset is loaded. Choose one from the list or press New.' }));
    renderAddAfter(null);
    return;
  }
  const sig = signature(graph);
  if (sig === drawnSignature) {
    // Same structure: only the values move, and a control in use keeps its own.
    for (const node of graph.nodes || [])
      for (const [key, value] of Object.entries(node.params || {})) {
        const control = controls.get(`${node.id}/${key}`);
        if (control && !control.isBusy()) control.set(value);
      }
    return;
  }
  const focusedLabel = document.activeElement && root.contains(document.activeElement)
    ? document.activeElement.getAttribute('aria-label') : null;
  drawnSignature = sig;
  controls = new Map();
  const row = el('div', { class: 'chain-row' }, el('span', { class: 'chain-end', text: 'In ▸' }));
  drawItems(layoutGraph(graph), graph, row);
  row.append(el('span', { class: 'chain-end', text: '▸ Out' }));
  root.replaceChildren(row);
  // Drawn again (a pick, a new Library entry), the preset's row stays where the player scrolled it.
  if (rowScroll.presetId !== engine.state.activePresetId) rowScroll.left = 0;
  rowScroll.presetId = engine.state.activePresetId;
  row.scrollLeft = rowScroll.left;
  row.addEventListener('scroll', () => { rowScroll.left = row.scrollLeft; });
  if (focusedLabel) {
    const again = [...root.querySelectorAll('[aria-label]')].find((e) => e.getAttribute('aria-label') === focusedLabel);
    if (again) again.focus();
  }
  renderAddAfter(graph);
}

function renderParams() {
  renderChain();
}

// "Where it belongs" (the default) places an added effect in the signal order
// of its category; the other choices name the node it follows.
const AUTO = '__auto__';
function renderAddAfter(graph) {
  const select = $('#add-after');
  const previous = select.value;
  const options = [el('option', { value: AUTO, text: 'Where it belongs' }), el('option', { value: '__input__', text: 'Input' })];
  for (const node of graph ? graph.nodes || [] : []) {
    if (BOUNDARY.has(node.id) || isSplitter(node) || isMixer(node)) continue;
    options.push(el('option', { value: node.id, text: nodeTitle(node) }));
  }
  select.replaceChildren(...options);
  select.value = previous && options.some((o) => o.value === previous) ? previous : AUTO;
}

function nodeCategory(node) {
  const entry = engine.catalogByType.get(node.type);
  return (entry && entry.category) || node.category || '';
}

// The node an effect of this type follows when it goes where it belongs.
function placeFor(effectType, graph) {
  const entry = engine.catalogByType.get(effectType);
  const rank = categoryRank(entry ? entry.category : '');
  const after = insertAfterFor(layoutGraph(graph), rank, (node) => categoryRank(nodeCategory(node)));
  if (after) return after;
  // The end of the chain: the node that feeds the output.
  const last = (graph.edges || []).find((e) => e.to === '__output__');
  return last ? last.from : '__input__';
}

function renderCatalog() {
  const categories = [...new Set(engine.catalog.filter(addable).map((e) => e.category || 'other'))].sort();
  const select = $('#add-category');
  const previous = select.value;
  select.replaceChildren(...categories.map((c) => el('option', { value: c, text: c })));
  if (categories.includes(previous)) select.value = previous;
  renderTypes();
}

function addable(entry) {
  return entry.type !== MIXER && entry.category !== 'boundary' && !['input', 'output'].includes(entry.type);
}

function renderTypes() {
  const category = $('#add-category').value;
  const select = $('#add-type');
  const previous = select.value;
  const types = engine.catalog.filter((e) => addable(e) && (e.category || 'other') === category)
    .sort((a, b) => a.name.localeCompare(b.name));
  select.replaceChildren(...types.map((e) => el('option', { value: e.type, text: e.name })));
  if (types.some((t) => t.type === previous)) select.value = previous;
}

function addNode() {
  const effectType = $('#add-type').value;
  if (!effectType || !activeGraph()) return;
  const chosen = $('#add-after').value || AUTO;
  const insertAfter = chosen === AUTO ? placeFor(effectType, activeGraph()) : chosen;
  send({ type: 'addSignalPathNode', effectType, insertAfter });
}

export function initChain() {
  subscribe('preset', renderChain);
  subscribe('params', renderParams);
  subscribe('catalog', renderCatalog);
  $('#add-category').addEventListener('change', renderTypes);
  $('[data-action="add-node"]').addEventListener('click', addNode);
}
