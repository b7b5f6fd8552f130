// The Composites view: composite effects (a signal path kept as an effect
// type), model blends (several amp models played by one NAM Blend node),
// Rigstacks (the mixer's presets kept under a name) and the custom effect
// library. Lists come from the engine's messages; the forms send the
// engine's requests and wait for its answer to show the result.
import { send, on } from './bridge.js';
import { engine, subscribe, changed, activeGraph } from './store.js';
import { el } from './controls.js';

const $ = (selector) => document.querySelector(selector);

// The engine's blend categories; an empty one is allowed.
const BLEND_CATEGORIES = ['', 'pedal', 'preamp', 'amp', 'full-rig', 'cab'];

// What the engine last listed (each filled from one message type only).
const library = {
  composites: [],     // "compositeLibrary".definitions
  rigstacks: [],      // "compositePresetList".compositePresets
  editing: null,      // the last "compositeEditState" while edit mode is on
};
const hook = { library, sent: [] };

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
    exposedParams: [],
  };
  status.textContent = `Saving ${name}…`;
  request({ type: 'saveCompositeDefinition', definition });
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
      actionButton('Load', 'load-rigstack', `Load Rigstack ${name}`, () => request({ type: 'loadCompositePreset', id: rig.id })),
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
  subscribe('catalog', renderEditing);
  renderComposites();
  renderBlends();
  renderRigstacks();
  request({ type: 'requestCompositeLibrary' });
  request({ type: 'getCompositePresetList' });
  window.__quillmoor.composites = hook;
}
