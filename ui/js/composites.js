// The Composites view: composite effects (a signal path kept as an effect
// type), model blends (several amp models played by one NAM Blend node),
// Rigstacks (the mixer's presets kept under a name) and the custom effect
// library. Lists come from the engine's messages; the forms send the
// engine's requests and wait for its answer to show the result.
import { send, on } from './bridge.js';
import { engine, subscribe, changed, activeGraph, findNode } from './store.js';
import { $, el, clampToDef } from './controls.js';
import { addNodeCardTool } from './chain.js';
import { makeZip, toBase64 } from './files.js';
import { guardUnsaved } from './unsaved.js';


// The NAM Blend effect type: a node of it plays the models of the blend its
// configuration names.
const BLEND_TYPE = '8a22c0f8-413b-42c1-b9ba-d543cf011d9e';
const BOUNDARY = new Set(['__input__', '__output__']);

// The engine's blend categories; an empty one is allowed.
const BLEND_CATEGORIES = ['', 'pedal', 'preamp', 'amp', 'full-rig', 'cab'];

// What the engine last listed (each filled from one message type only).
const library = {
  composites: [],     // "compositeLibrary".definitions
  rigstacks: [],      // "compositePresetList".compositePresets
  editing: null,      // the last "compositeEditState" while edit mode is on
};
// The controls the player ticked to expose on the next saved composite, as
// "nodeId/paramKey".
const exposedChoice = new Set();
let exposedSignature = '';
const hook = { library, sent: [], exposedChoice };

// An identifier for something new the player names: the name's letters and a
// time stamp, so two saves of one name stay two entries.
function newId(prefix, name) {
  const slug = name.toLowerCase().normalize('NFKD').replace(/[^a-z0-9]+/g, '-').replace(/^-+|-+$/g, '').slice(0, 40);
  return `${prefix}-${slug || 'untitled'}-${Date.now().toString(36)}`;
}

function request(message) {
  hook.sent.push(message.type);
  send(message);
}

// The node that feeds the output: where an added effect goes.
function endOfChain() {
  const graph = activeGraph();
  const last = graph ? (graph.edges || []).find((e) => e.to === '__output__') : null;
  return last ? last.from : '__input__';
}

function blends() {
  const list = engine.state && engine.state.blendLibrary;
  return Array.isArray(list) ? list : [];
}

function namModels() {
  const resources = engine.state && engine.state.resourceLibrary;
  return resources && Array.isArray(resources.nam) ? resources.nam : [];
}

function emptyLine(text) {
  return el('p', { class: 'empty', text });
}

function actionButton(text, action, label, onClick, danger) {
  const button = el('button', { type: 'button', text, 'data-action': action, 'aria-label': label, class: danger ? 'danger' : null });
  button.addEventListener('click', onClick);
  return button;
}

// ---- composite effects ------------------------------------------------------

function renderComposites() {
  const root = $('#composite-list');
  if (library.composites.length === 0) {
    root.replaceChildren(emptyLine('No composite effects yet. Save the current signal path as one below.'));
    return;
  }
  const list = el('ul', { class: 'library-list', 'aria-label': 'Composite effects' });
  for (const definition of library.composites) {
    const name = definition.name || definition.id;
    const inner = definition.innerGraph && Array.isArray(definition.innerGraph.nodes)
      ? definition.innerGraph.nodes.filter((n) => !['__input__', '__output__'].includes(n.id)).length : 0;
    const meta = [definition.category, `${inner} effect${inner === 1 ? '' : 's'} inside`,
      Array.isArray(definition.exposedParams) && definition.exposedParams.length
        ? `${definition.exposedParams.length} controls` : ''].filter(Boolean).join(' · ');
    list.append(el('li', { 'data-composite-id': definition.id },
      el('span', { class: 'library-name', text: name }),
      el('span', { class: 'library-meta', text: meta }),
      actionButton('Add to signal path', 'add-composite', `Add ${name} to the signal path`, () => {
        if (activeGraph()) request({ type: 'addSignalPathNode', effectType: `composite:${definition.id}`, insertAfter: endOfChain() });
      }),
      actionButton('Edit', 'edit-composite', `Edit ${name}`, () => request({ type: 'enterCompositeEditMode', compositeId: definition.id })),
      actionButton('Delete', 'delete-composite', `Delete ${name}`, () => request({ type: 'deleteCompositeDefinition', id: definition.id }), true)));
  }
  root.replaceChildren(list);
}

function renderEditing() {
  const panel = $('#composite-editing');
  const state = library.editing;
  panel.hidden = !state;
  if (!state) return;
  const nodes = state.graph && Array.isArray(state.graph.nodes) ? state.graph.nodes : [];
  const inner = nodes.filter((n) => !['__input__', '__output__'].includes(n.id));
  const list = el('ol', { class: 'composite-inner', 'aria-label': 'Effects inside' });
  for (const node of inner) {
    const entry = engine.catalogByType.get(node.type);
    list.append(el('li', { text: node.title || node.displayName || (entry ? entry.name : node.type) }));
  }
  panel.replaceChildren(
    el('h3', { text: `Editing composite: ${state.name || state.compositeId}` }),
    el('p', { class: 'hint', text: 'The Signal path view shows and edits this composite until you leave editing; the preset keeps playing.' }),
    inner.length ? list : emptyLine('No effects inside.'),
    el('div', { class: 'row' },
      actionButton('Save and leave', 'exit-composite-save', 'Save the composite and leave editing',
        () => request({ type: 'exitCompositeEditMode', save: true })),
      actionButton('Leave without saving', 'exit-composite-cancel', 'Leave editing without saving',
        () => request({ type: 'exitCompositeEditMode', save: false }))));
}

// The inside of the composite being edited, in the form the signal path
// view draws (the engine's editor form names a few fields differently).
function editedGraph(message) {
  const graph = message.graph || {};
  const nodes = (Array.isArray(graph.nodes) ? graph.nodes : []).map((node) => ({
    id: node.id,
    type: node.type,
    label: node.displayName || '',
    title: node.title || '',
    enabled: node.bypassed !== true,
    params: node.params || {},
    config: node.config || {},
    resources: node.resources || [],
  }));
  return { nodes, edges: Array.isArray(graph.edges) ? graph.edges : [] };
}

function saveComposite() {
  const name = $('#composite-name').value.trim();
  const graph = activeGraph();
  const status = $('#composite-status');
  if (!name) {
    status.textContent = 'Give the composite a name first.';
    return;
  }
  if (!graph) {
    status.textContent = 'Load or start a preset: its signal path becomes the composite.';
    return;
  }
  const definition = {
    id: newId('composite', name),
    name,
    category: $('#composite-category').value.trim() || 'utility',
    description: $('#composite-description').value.trim(),
    version: 1,
    innerGraph: JSON.parse(JSON.stringify(graph)),
    exposedParams: exposedParams(graph),
  };
  status.textContent = `Saving ${name}…`;
  request({ type: 'saveCompositeDefinition', definition });
}

// The nodes of a graph with the parameters the catalogue describes for them.
function exposableNodes(graph) {
  const nodes = [];
  for (const node of graph ? graph.nodes || [] : []) {
    if (BOUNDARY.has(node.id)) continue;
    const entry = engine.catalogByType.get(node.type);
    const defs = entry && Array.isArray(entry.parameters) ? entry.parameters : [];
    if (defs.length) nodes.push({ node, title: node.title || node.label || entry.name || node.type, defs });
  }
  return nodes;
}

// The exposed parameters of the ticked controls, in graph order: each keeps
// its node's range, unit and taper, starts at the node's current value, and
// gets a key of its own (the node's key, numbered when two nodes share it).
function exposedParams(graph) {
  const chosen = [];
  for (const { node, title, defs } of exposableNodes(graph))
    for (const def of defs)
      if (exposedChoice.has(`${node.id}/${def.key}`)) chosen.push({ node, title, def });
  const nameCount = new Map();
  for (const { def } of chosen) nameCount.set(def.name || def.key, (nameCount.get(def.name || def.key) || 0) + 1);
  const used = new Set();
  return chosen.map(({ node, title, def }) => {
    let paramId = def.key;
    for (let n = 2; used.has(paramId); n += 1) paramId = `${def.key}_${n}`;
    used.add(paramId);
    const name = def.name || def.key;
    const min = Number.isFinite(def.min) ? def.min : 0;
    const max = Number.isFinite(def.max) ? def.max : 1;
    const current = node.params && typeof node.params[def.key] === 'number' ? node.params[def.key] : def.default;
    const value = clampToDef(current, { ...def, min, max });
    const exposed = {
      paramId,
      displayName: nameCount.get(name) > 1 ? `${title} ${name}` : name,
      nodeId: node.id,
      nodeParamKey: def.key,
      minValue: min,
      maxValue: max,
      defaultValue: value === null ? min : value,
    };
    if (def.unit) exposed.unit = def.unit;
    if (def.taper === 'log') exposed.curve = 'log';
    return exposed;
  });
}

// One group of tick boxes per node of the signal path, redrawn only when its
// nodes or their names change, so a box in use keeps its focus.
function renderExposedPicks() {
  const root = $('#composite-exposed');
  if (!root) return;
  const nodes = exposableNodes(activeGraph());
  const signature = nodes.map(({ node, title, defs }) => `${node.id}:${title}:${defs.map((d) => d.key).join(',')}`).join('|');
  if (signature === exposedSignature) return;
  exposedSignature = signature;
  const present = new Set(nodes.flatMap(({ node, defs }) => defs.map((d) => `${node.id}/${d.key}`)));
  for (const key of [...exposedChoice]) if (!present.has(key)) exposedChoice.delete(key);
  if (nodes.length === 0) {
    root.replaceChildren(emptyLine('The signal path has no controls to expose.'));
    return;
  }
  const groups = nodes.map(({ node, title, defs }) => {
    const boxes = defs.map((def) => {
      const key = `${node.id}/${def.key}`;
      const id = `expose-${node.id}-${def.key}`.replace(/[^A-Za-z0-9_-]/g, '_');
      const box = el('input', { type: 'checkbox', id, 'data-expose': key });
      box.checked = exposedChoice.has(key);
      box.addEventListener('change', () => {
        if (box.checked) exposedChoice.add(key);
        else exposedChoice.delete(key);
      });
      return el('span', { class: 'expose-pick' }, box, el('label', { for: id, text: def.name || def.key }));
    });
    return el('fieldset', { class: 'expose-node' }, el('legend', { text: title }), ...boxes);
  });
  root.replaceChildren(...groups);
}

// ---- model blends -----------------------------------------------------------

function renderBlends() {
  const root = $('#blend-list');
  const list = blends();
  if (list.length === 0) {
    root.replaceChildren(emptyLine('No blends yet. Blend two models below.'));
  } else {
    const items = el('ul', { class: 'library-list', 'aria-label': 'Model blends' });
    const names = new Map(namModels().map((m) => [m.id, m.name || m.id]));
    for (const blend of list) {
      if (!blend || typeof blend !== 'object') continue;
      const name = blend.name || blend.id;
      const models = Array.isArray(blend.modelMappings) && blend.modelMappings.length
        ? blend.modelMappings.map((m) => (m && m.id) || '') : Array.isArray(blend.models) ? blend.models : [];
      const meta = [blend.category, blend.blendMode === 'snap' ? 'snap' : 'interpolate',
        models.filter(Boolean).map((id) => names.get(id) || id).join(' + '), blend.factory ? 'factory' : ''].filter(Boolean).join(' · ');
      const row = el('li', { 'data-blend-id': blend.id },
        el('span', { class: 'library-name', text: name }), el('span', { class: 'library-meta', text: meta }));
      row.append(actionButton('Export', 'export-blend', `Export blend ${name} as an archive`, () => exportBlend(blend)));
      if (!blend.factory)
        row.append(actionButton('Delete', 'delete-blend', `Delete blend ${name}`,
          () => request({ type: 'deleteBlendDefinition', blendId: blend.id }), true));
      items.append(row);
    }
    root.replaceChildren(items);
  }
  renderModelPicks();
}

function renderModelPicks() {
  const models = namModels();
  for (const id of ['#blend-model-a', '#blend-model-b']) {
    const select = $(id);
    const previous = select.value;
    select.replaceChildren(el('option', { value: '', text: models.length ? 'Choose a model…' : 'No models in the library' }),
      ...models.map((m) => el('option', { value: m.id, text: m.name || m.id })));
    if (models.some((m) => m.id === previous)) select.value = previous;
  }
}

function saveBlend() {
  const name = $('#blend-name').value.trim();
  const a = $('#blend-model-a').value;
  const b = $('#blend-model-b').value;
  const status = $('#blend-status');
  if (!name) {
    status.textContent = 'Give the blend a name first.';
    return;
  }
  if (!a || !b || a === b) {
    status.textContent = 'Choose two different models.';
    return;
  }
  const category = $('#blend-category').value;
  const blend = {
    id: newId('blend', name),
    name,
    blendMode: $('#blend-mode').value === 'snap' ? 'snap' : 'interpolate',
    // The first model sits at 0, the second at 1 along the node's blend position.
    models: [a, b],
  };
  if (BLEND_CATEGORIES.includes(category) && category) blend.category = category;
  status.textContent = `Saving ${name}…`;
  request({ type: 'saveBlendDefinition', blend });
}

// ---- blend archives ---------------------------------------------------------
// A blend archive is a zip holding "blend.json" ({"blends": [the blend],
// "resources": [one descriptor per model]}) and each model file under
// "resources/", as the engine hands them over ("resourceData"). The engine
// only saves the bytes ("saveBlendArchive").

let blendExport = null;   // {blend, waiting: Map requestId -> model id, files: []}
let blendExportCount = 0;

function setBlendStatus(text) {
  $('#blend-status').textContent = text;
}

function exportBlend(blend) {
  const ids = [...new Set(blendModels(blend))];
  const name = blend.name || blend.id;
  if (ids.length === 0) {
    setBlendStatus(`${name} has no models to export.`);
    return;
  }
  blendExportCount += 1;
  blendExport = { blend, waiting: new Map(), files: [] };
  ids.forEach((id, index) => {
    const requestId = `blend-export-${blendExportCount}-${index}`;
    blendExport.waiting.set(requestId, id);
    request({ type: 'requestResourceData', requestId, resourceType: 'nam', resourceId: id });
  });
  setBlendStatus(`Collecting the models of ${name}…`);
}

function fromBase64(text) {
  const raw = atob(text);
  const bytes = new Uint8Array(raw.length);
  for (let i = 0; i < raw.length; i += 1) bytes[i] = raw.charCodeAt(i);
  return bytes;
}

function takeBlendModel(message) {
  const job = blendExport;
  if (!job || !job.waiting.has(message.requestId)) return;
  job.waiting.delete(message.requestId);
  job.files.push({ id: message.resourceId, fileName: String(message.fileName || message.resourceId), data: String(message.data || '') });
  if (job.waiting.size > 0) return;
  blendExport = null;
  const names = new Map(namModels().map((m) => [m.id, m]));
  const used = new Set();
  const resources = [];
  const entries = [];
  for (const file of job.files) {
    // One file name per model inside the archive.
    const base = file.fileName.replace(/[\\/]/g, '_') || 'model.nam';
    let fileName = base;
    for (let n = 2; used.has(fileName.toLowerCase()); n += 1) fileName = `${n}-${base}`;
    used.add(fileName.toLowerCase());
    const entry = names.get(file.id) || {};
    resources.push({ id: file.id, type: 'nam', name: entry.name || file.id, category: entry.category || '', fileName });
    entries.push({ name: `resources/${fileName}`, data: fromBase64(file.data) });
  }
  const blend = { ...job.blend };
  delete blend.factory;
  const document = { blends: [blend], resources };
  entries.unshift({ name: 'blend.json', data: new TextEncoder().encode(JSON.stringify(document)) });
  const fileName = `${(blend.name || 'blend').replace(/[\\/:*?"<>|]/g, '_')}.namz`;
  request({ type: 'saveBlendArchive', data: toBase64(makeZip(entries)), fileName });
  setBlendStatus('Choose where to save the blend archive…');
}

function failBlendModel(message) {
  const job = blendExport;
  if (!job || !job.waiting.has(message.requestId)) return;
  blendExport = null;
  const id = job.waiting.get(message.requestId);
  const model = namModels().find((m) => m.id === id);
  setBlendStatus(`The blend was not exported: ${(model && model.name) || id}: ${message.message || 'not available'}`);
}

// ---- a NAM Blend node's blend -------------------------------------------------

function blendModels(blend) {
  if (Array.isArray(blend.modelMappings) && blend.modelMappings.length)
    return blend.modelMappings.map((m) => (m && typeof m.id === 'string' ? m.id : '')).filter(Boolean);
  return Array.isArray(blend.models) ? blend.models.filter((m) => typeof m === 'string' && m) : [];
}

function nodeBlendId(node) {
  const id = node && node.config && node.config.blendId;
  return typeof id === 'string' ? id : '';
}

function fillBlendPick(pick, blendId) {
  const list = blends().filter((b) => b && typeof b.id === 'string' && b.id);
  const options = [el('option', { value: '', text: list.length ? 'No blend' : 'No blends in the library' }),
    ...list.map((b) => el('option', { value: b.id, text: b.name || b.id }))];
  // A blend the library no longer holds stays named on the node.
  if (blendId && !list.some((b) => b.id === blendId)) options.push(el('option', { value: blendId, text: `${blendId} (missing)` }));
  pick.replaceChildren(...options);
  pick.value = blendId;
}

function blendStatusText(node) {
  const blendId = nodeBlendId(node);
  if (!blendId) return 'No blend chosen: the node plays no model.';
  const blend = blends().find((b) => b && b.id === blendId);
  if (!blend) return 'This blend is not in the library: the node plays no model.';
  const names = new Map(namModels().map((m) => [m.id, m.name || m.id]));
  const models = blendModels(blend).map((id) => names.get(id) || id);
  const mode = (node.config && node.config.blendMode) || blend.blendMode || 'interpolate';
  return `${blend.name || blend.id}: ${models.length} model${models.length === 1 ? '' : 's'} (${models.join(' + ')}), ${mode === 'snap' ? 'snap' : 'interpolate'}`;
}

// Choosing a blend replaces the node by a NAM Blend node with the same id,
// values and names whose configuration names the blend: the engine fills it
// from the library and rebuilds its slot off the audio thread, the blend's
// models loaded. A configuration edit alone would leave the models unloaded.
function chooseBlend(nodeId, blendId) {
  const node = findNode(nodeId);
  if (!node) return;
  const config = {};
  for (const [key, value] of Object.entries(node.config || {}))
    if (typeof value === 'string' && key !== 'blendId') config[key] = value;
  if (blendId) config.blendId = blendId;
  const params = {};
  for (const [key, value] of Object.entries(node.params || {}))
    if (typeof value === 'number' && Number.isFinite(value)) params[key] = value;
  const message = { type: 'replaceSignalPathNode', nodeId, newEffectType: BLEND_TYPE, params, config };
  if (node.label) message.label = node.label;
  if (node.category) message.category = node.category;
  request(message);
  // A replaced node starts enabled; a bypassed one stays bypassed.
  if (node.enabled === false) request({ type: 'updateSignalPathNodeBypass', nodeId, enabled: false });
}

function blendCardTool(node) {
  if (!node || node.type !== BLEND_TYPE) return null;
  const pickId = `blend-pick-${node.id}`;
  const pick = el('select', { id: pickId, 'data-blend-pick': '' });
  fillBlendPick(pick, nodeBlendId(node));
  pick.addEventListener('change', () => chooseBlend(node.id, pick.value));
  const status = el('div', { class: 'plugin-status', 'data-blend-status': '', 'aria-live': 'polite', text: blendStatusText(node) });
  return el('div', { class: 'plugin-part', 'data-blend-node': node.id },
    el('div', { class: 'row' }, el('label', { for: pickId, text: 'Blend' }), pick), status);
}

function refreshBlendCards() {
  for (const part of document.querySelectorAll('[data-blend-node]')) {
    const node = findNode(part.dataset.blendNode);
    if (!node) continue;
    const pick = part.querySelector('[data-blend-pick]');
    if (pick && document.activeElement !== pick) fillBlendPick(pick, nodeBlendId(node));
    part.querySelector('[data-blend-status]').textContent = blendStatusText(node);
  }
}

// ---- Rigstacks (composite presets) ------------------------------------------

function renderRigstacks() {
  const root = $('#rigstack-list');
  if (library.rigstacks.length === 0) {
    root.replaceChildren(emptyLine('No Rigstacks yet. Save the presets now in the mixer under a name.'));
    return;
  }
  const list = el('ul', { class: 'library-list', 'aria-label': 'Rigstacks' });
  for (const rig of library.rigstacks) {
    const name = rig.name || rig.id;
    const slots = Array.isArray(rig.slots) ? rig.slots.length : 0;
    list.append(el('li', { 'data-rigstack-id': rig.id },
      el('span', { class: 'library-name', text: name }),
      el('span', { class: 'library-meta', text: `${slots} preset${slots === 1 ? '' : 's'}` }),
      // A Rigstack takes the place of every preset in the mixer, the edited one too.
      actionButton('Load', 'load-rigstack', `Load Rigstack ${name}`,
        () => guardUnsaved('before loading a Rigstack', () => request({ type: 'loadCompositePreset', id: rig.id }))),
      actionButton('Delete', 'delete-rigstack', `Delete Rigstack ${name}`,
        () => request({ type: 'removeCompositePreset', id: rig.id }), true)));
  }
  root.replaceChildren(list);
}

function saveRigstack() {
  const name = $('#rigstack-name').value.trim();
  if (!name) {
    $('#rigstack-status').textContent = 'Give the Rigstack a name first.';
    return;
  }
  $('#rigstack-status').textContent = `Saving ${name}…`;
  request({ type: 'saveCompositePreset', name });
}

// ---- the view ---------------------------------------------------------------

function field(id, label, control) {
  control.id = id;
  return el('div', { class: 'field' }, el('label', { for: id, text: label }), control);
}

function section(title, id, ...children) {
  return el('section', { class: 'library-section', 'aria-labelledby': `${id}-title` },
    el('h2', { id: `${id}-title`, text: title }), ...children);
}

function buildView() {
  const root = $('#composites');
  const categorySelect = el('select');
  for (const c of BLEND_CATEGORIES) categorySelect.append(el('option', { value: c, text: c || 'none' }));
  const mode = el('select');
  mode.append(el('option', { value: 'interpolate', text: 'Interpolate' }), el('option', { value: 'snap', text: 'Snap' }));
  const compositeCategory = el('input', { type: 'text', spellcheck: 'false' });
  compositeCategory.value = 'utility';

  root.replaceChildren(
    el('div', { id: 'composite-editing', class: 'composite-editing', role: 'region', 'aria-label': 'Composite editing', hidden: true }),
    section('Composite effects', 'composites-section',
      el('div', { id: 'composite-list' }),
      el('div', { class: 'library-form', role: 'group', 'aria-label': 'Save the signal path as a composite' },
        field('composite-name', 'Name', el('input', { type: 'text', spellcheck: 'false' })),
        field('composite-category', 'Category', compositeCategory),
        field('composite-description', 'Description', el('input', { type: 'text', spellcheck: 'false' })),
        el('details', { class: 'expose-picks' },
          el('summary', { text: 'Controls to expose' }),
          el('p', { class: 'hint', text: 'Ticked controls become the composite\'s own knobs.' }),
          el('div', { id: 'composite-exposed' })),
        actionButton('Save signal path as composite', 'save-composite', null, saveComposite),
        el('span', { id: 'composite-status', class: 'form-status', 'aria-live': 'polite' }))),
    section('Model blends', 'blends-section',
      el('div', { id: 'blend-list' }),
      el('div', { class: 'library-form', role: 'group', 'aria-label': 'Blend two models' },
        field('blend-name', 'Name', el('input', { type: 'text', spellcheck: 'false' })),
        field('blend-model-a', 'First model', el('select')),
        field('blend-model-b', 'Second model', el('select')),
        field('blend-category', 'Category', categorySelect),
        field('blend-mode', 'Mode', mode),
        actionButton('Save blend', 'save-blend', null, saveBlend),
        el('span', { id: 'blend-status', class: 'form-status', 'aria-live': 'polite' }))),
    section('Rigstacks', 'rigstacks-section',
      el('div', { id: 'rigstack-list' }),
      el('div', { class: 'library-form', role: 'group', 'aria-label': 'Save the mixer as a Rigstack' },
        field('rigstack-name', 'Name', el('input', { type: 'text', spellcheck: 'false' })),
        actionButton('Save mixer as Rigstack', 'save-rigstack', null, saveRigstack),
        el('span', { id: 'rigstack-status', class: 'form-status', 'aria-live': 'polite' }))),
    section('Custom effects', 'custom-effects-section', el('div', { id: 'custom-effects' })),
  );
}

export function initComposites() {
  buildView();
  on('compositeLibrary', (message) => {
    library.composites = Array.isArray(message.definitions) ? message.definitions : [];
    changed('composites');
  });
  on('compositeDefinitionAdded', (message) => {
    const name = message.definition && message.definition.name;
    $('#composite-status').textContent = name ? `Saved ${name}.` : '';
    $('#composite-name').value = '';
    exposedChoice.clear();
    exposedSignature = '';
    renderExposedPicks();
  });
  on('compositeEditState', (message) => {
    library.editing = message;
    engine.compositeEditGraph = editedGraph(message);
    changed('composites');
    changed('preset');
  });
  on('compositeEditModeExited', () => {
    library.editing = null;
    engine.compositeEditGraph = null;
    changed('composites');
    changed('preset');
  });
  on('compositePresetList', (message) => {
    library.rigstacks = Array.isArray(message.compositePresets) ? message.compositePresets : [];
    changed('composites');
  });
  on('compositePresetSaved', (message) => {
    $('#rigstack-status').textContent = `Saved ${message.name || message.id}.`;
    $('#rigstack-name').value = '';
  });
  on('state', (message) => {
    // A blend save is answered by the state; the form empties once the blend is listed.
    if (!Array.isArray(message.blendLibrary)) return;
    const name = $('#blend-name').value.trim();
    if (name && message.blendLibrary.some((b) => b && b.name === name)) {
      $('#blend-status').textContent = `Saved ${name}.`;
      $('#blend-name').value = '';
    }
  });
  on('resourceData', takeBlendModel);
  on('resourceDataFailed', failBlendModel);
  on('blendExportSaved', (message) => setBlendStatus(`Blend archive saved: ${message.path}`));
  on('blendExportFailed', (message) => setBlendStatus(`The blend archive was not saved: ${message.message}`));
  on('error', (message) => {
    // Failures of these forms are shown beside them as well as in the toast.
    const title = String(message.message || '');
    const text = `${title}${message.detail ? `: ${message.detail}` : ''}`;
    if (/^(Composite|Enter composite)/.test(title)) $('#composite-status').textContent = text;
    else if (/^Blend/.test(title)) $('#blend-status').textContent = text;
    else if (/Rigstack/.test(title)) $('#rigstack-status').textContent = text;
  });
  subscribe('composites', renderComposites);
  subscribe('composites', renderEditing);
  subscribe('composites', renderRigstacks);
  subscribe('preset', renderBlends);
  subscribe('preset', refreshBlendCards);
  subscribe('preset', renderExposedPicks);
  subscribe('catalog', renderExposedPicks);
  subscribe('catalog', renderEditing);
  addNodeCardTool(blendCardTool);
  renderComposites();
  renderBlends();
  renderRigstacks();
  renderExposedPicks();
  request({ type: 'requestCompositeLibrary' });
  request({ type: 'getCompositePresetList' });
  window.__quillmoor.composites = hook;
}
