// The Library's effect presets: the settings of the chosen effect saved under
// a name, applied again (from here or from a row on each node card) and
// deleted; the factory's presets of each effect are listed beside them.
import { send, on } from './bridge.js';
import { subscribe, changed, findNode } from './store.js';
import { $, el } from './controls.js';
import { addNodeCardTool } from './chain.js';
import { lib, SPLITTER, MIXER, NOT_EDITABLE, arrayOr, objectOr, nodeTitle, effectName, editableNodes, selectedNode, selectNode,
  keepFocus, addLibrarySection, actionButton, chosenNodeAndName } from './library.js';

function presetsFor(type) {
  const user = arrayOr(lib.userPresets[type]).filter((p) => p && typeof p.id === 'string');
  const factory = arrayOr(lib.factoryPresets[type]).filter((p) => p && typeof p.id === 'string');
  return [...user.map((p) => ({ preset: p, factory: false })), ...factory.map((p) => ({ preset: p, factory: true }))];
}

function applyEffectPreset(node, presetId) {
  if (node && presetId) send({ type: 'applyEffectPreset', nodeId: node.id, effectType: node.type, presetId });
}

function saveEffectPreset() {
  const chosen = chosenNodeAndName('#lib-effect-preset-name');
  if (!chosen) return;
  const { node, name, input } = chosen;
  send({ type: 'saveEffectPreset', effectType: node.type, name, nodeId: node.id });
  input.value = '';
}

// The row each node card gets: apply one of its type's presets there, or go
// to the Library to save its settings as one.
const cardSelects = new Set();

function fillCardSelect(select, node) {
  const entries = presetsFor(node.type);
  select.replaceChildren(el('option', { value: '', text: entries.length ? 'Apply effect preset…' : 'No effect presets' }),
    ...entries.map(({ preset, factory }) =>
      el('option', { value: preset.id, text: `${preset.name || preset.id}${factory ? ' (factory)' : ''}` })));
  select.value = '';
  select.disabled = entries.length === 0;
}

function cardTool(node) {
  if (NOT_EDITABLE.has(node.id) || [SPLITTER, MIXER, 'splitter', 'mixer'].includes(node.type)) return null;
  const title = nodeTitle(node);
  const select = el('select', { 'aria-label': `Effect preset for ${title}`, 'data-action': 'apply-effect-preset' });
  fillCardSelect(select, node);
  select.addEventListener('change', () => {
    applyEffectPreset(findNode(node.id) || node, select.value);
    select.value = '';
  });
  cardSelects.add({ select, node });
  const save = el('button', { type: 'button', text: 'Save…', 'aria-label': `Save ${title} as an effect preset`,
                              'data-action': 'save-effect-preset-of-node' });
  save.addEventListener('click', () => {
    selectNode(node.id);
    $('#tab-library').click();
    renderNodes();
    $('#lib-effect-preset-name').focus();
  });
  return el('div', { class: 'node-presets' }, select, save);
}

function refreshCardSelects() {
  for (const entry of [...cardSelects]) {
    if (!entry.select.isConnected) cardSelects.delete(entry);
    else fillCardSelect(entry.select, entry.node);
  }
}

// ---- Drawing ----

function renderNodes() {
  const select = $('#lib-node');
  const nodes = editableNodes();
  const node = selectedNode();
  selectNode(node ? node.id : null);
  select.replaceChildren(...nodes.map((n) => el('option', { value: n.id, text: `${nodeTitle(n)} (${effectName(n.type)})` })));
  if (node) select.value = node.id;
  select.disabled = nodes.length === 0;
  $('[data-action="save-effect-preset"]').disabled = !node;

  keepFocus($('#lib-effect-presets'), () => drawEffectPresets(node));
}

function drawEffectPresets(node) {
  const list = $('#lib-effect-presets');
  if (!node) {
    list.replaceChildren(el('li', { class: 'empty', text: 'No preset is loaded.' }));
    return;
  }
  const entries = presetsFor(node.type);
  list.replaceChildren(...entries.map(({ preset, factory }) => {
    const name = preset.name || preset.id;
    const apply = el('button', { type: 'button', text: 'Apply', 'aria-label': `Apply ${name} to ${nodeTitle(node)}`,
                                 'data-action': 'apply-effect-preset' });
    apply.addEventListener('click', () => applyEffectPreset(node, preset.id));
    const row = el('li', { 'data-effect-preset-id': preset.id }, el('span', { text: name }),
      el('span', { class: 'muted', text: factory ? 'factory' : '' }), el('span', { class: 'spacer' }), apply);
    if (!factory) {
      const remove = el('button', { type: 'button', text: 'Delete', 'aria-label': `Delete effect preset ${name}`,
                                    'data-action': 'delete-effect-preset' });
      remove.addEventListener('click', () => send({ type: 'deleteEffectPreset', effectType: node.type, presetId: preset.id }));
      row.append(remove);
    }
    return row;
  }));
  if (entries.length === 0) list.append(el('li', { class: 'empty', text: `No presets for ${effectName(node.type)} yet` }));
}

function skeleton() {
  const effects = el('section', { class: 'card lib-effects', 'aria-label': 'Effect presets' },
    el('h2', { text: 'Effect presets' }),
    el('div', { class: 'field' }, el('label', { for: 'lib-node', text: 'Effect' }), el('select', { id: 'lib-node' })),
    el('div', { class: 'field' }, el('label', { for: 'lib-effect-preset-name', text: 'Preset name' }),
      el('input', { type: 'text', id: 'lib-effect-preset-name', spellcheck: 'false' })),
    el('div', { class: 'row' }, actionButton('Save its settings', 'save-effect-preset')),
    el('ul', { id: 'lib-effect-presets', class: 'lib-list', 'aria-label': 'Effect presets of the chosen effect' }));
  addLibrarySection(effects);
  $('[data-action="save-effect-preset"]').addEventListener('click', saveEffectPreset);
  $('#lib-effect-preset-name').addEventListener('keydown', (event) => { if (event.key === 'Enter') saveEffectPreset(); });
  $('#lib-node').addEventListener('change', (event) => {
    selectNode(event.target.value);
    renderNodes();
  });
}

function listen() {
  on('effectPresets', (message) => {
    lib.userPresets = objectOr(message.byEffectType, {});
    lib.factoryPresets = objectOr(message.factoryByEffectType, {});
    refreshCardSelects();
    changed('library');
  });
}

export function initEffectPresets() {
  skeleton();
  listen();
  addNodeCardTool(cardTool);
  subscribe('library', renderNodes);
  subscribe('preset', renderNodes);
  subscribe('catalog', renderNodes);
  renderNodes();
  send({ type: 'getEffectPresets' });
}
