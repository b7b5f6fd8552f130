// Hosted plug-ins and Custom Effects (WebAssembly modules) on the node cards:
// what the engine says about a node's plug-in (its name, whether it loaded,
// the failure in words), its own editor window, and the custom effect library.
// The file itself is chosen through the node's resource browse request
// (chain.js draws that button); everything shown here comes from the
// engine's messages.
import { send, on } from './bridge.js';
import { engine, subscribe, changed, findNode } from './store.js';
import { el, numberControl } from './controls.js';
import { sendParam } from './params.js';

export const HOSTED_TYPE = '7ebf3f9a-bf7d-4f1c-b11c-73a4b3c27546';
export const WASM_TYPE = 'b96693c3-b1f4-44f8-99b4-016620f89d95';
const HOSTED_ALIASES = new Set([HOSTED_TYPE, 'plugin_host', 'juce_plugin_host']);
const WASM_ALIASES = new Set([WASM_TYPE, 'wasm_host']);

export function isHostedNode(node) { return !!node && HOSTED_ALIASES.has(node.type); }
export function isWasmNode(node) { return !!node && WASM_ALIASES.has(node.type); }

// The engine's last word on each node's plug-in choice: "loaded" or the
// failure it reported. Keyed by node id.
const outcomes = new Map();
const hook = { outcomes, editorRequests: 0 };

function pluginText(node) {
  const config = node.config || {};
  const ref = (node.resources || []).find((r) => r.resourceType === 'plugin') || {};
  const name = config.pluginName || '';
  if (name) {
    const maker = config.pluginManufacturer ? ` by ${config.pluginManufacturer}` : '';
    const format = config.pluginFormat ? ` · ${config.pluginFormat}` : '';
    return `${name}${maker}${format}`;
  }
  if (ref.resourceId || ref.filePath) return 'Plug-in chosen, waiting for the engine';
  return 'No plug-in chosen';
}

function failureText(outcome) {
  const code = outcome.errorCode ? ` (${outcome.errorCode})` : '';
  return `Plug-in not loaded${code}: ${outcome.message || 'the engine gave no reason'}`;
}

// Fills a node card's plug-in part from the mirror and the last outcome.
function renderHostedStatus(part, node) {
  const outcome = outcomes.get(node.id);
  const status = part.querySelector('[data-plugin-status]');
  const failure = part.querySelector('[data-plugin-failure]');
  status.textContent = pluginText(node);
  const failed = outcome && outcome.state === 'failed';
  failure.hidden = !failed;
  failure.textContent = failed ? failureText(outcome) : '';
  const hasPlugin = !!(node.config && node.config.pluginName);
  for (const button of part.querySelectorAll('[data-action="open-plugin-editor"], [data-action="close-plugin-editor"]'))
    button.disabled = !hasPlugin;
}

function setEditorShown(nodeId, shown) {
  hook.editorRequests += 1;
  // The editor window is the running plug-in's, not part of the preset.
  send({ type: 'updateSignalPathNodeConfig', nodeId, key: 'showPluginEditor', value: shown ? '1' : '0', persist: false });
}

function hostedPart(node, title) {
  const part = el('div', { class: 'plugin-part', 'data-plugin-node': node.id });
  const status = el('div', { class: 'plugin-status', 'data-plugin-status': '', 'aria-live': 'polite' });
  const failure = el('div', { class: 'plugin-failure', 'data-plugin-failure': '', role: 'alert', hidden: true });
  const open = el('button', { type: 'button', 'data-action': 'open-plugin-editor', text: 'Open plug-in editor',
    'aria-label': `Open the editor of ${title}` });
  open.addEventListener('click', () => setEditorShown(node.id, true));
  const close = el('button', { type: 'button', 'data-action': 'close-plugin-editor', text: 'Close editor',
    'aria-label': `Close the editor of ${title}` });
  close.addEventListener('click', () => setEditorShown(node.id, false));
  part.append(status, failure, el('div', { class: 'row' }, open, close));
  renderHostedStatus(part, node);
  return part;
}

// Custom effects that a Custom Effect node can play, and saving the node as one.
function customEffects() {
  const list = engine.state && engine.state.customEffectLibrary;
  return Array.isArray(list) ? list : [];
}

function fillCustomEffectPick(pick, linkedId) {
  const entries = customEffects();
  pick.replaceChildren(el('option', { value: '', text: entries.length ? 'Choose…' : 'None saved yet' }),
    ...entries.map((entry) => el('option', { value: entry.id, text: entry.name || entry.id })));
  pick.value = entries.some((e) => e.id === linkedId) ? linkedId : '';
}

// The module's own description as the engine cached it on the node: a JSON
// text of {key, value} entries ("effect.name", "param.0.id", "param.0.min", …).
export function readGuestDescriptor(node) {
  const text = node.config && node.config.wasmGuestDescriptor;
  if (typeof text !== 'string' || !text) return null;
  let entries;
  try {
    entries = JSON.parse(text);
  } catch {
    return null;
  }
  if (!Array.isArray(entries)) return null;
  const effect = {};
  const params = new Map();
  for (const entry of entries) {
    if (!entry || typeof entry.key !== 'string') continue;
    const value = typeof entry.value === 'string' ? entry.value : '';
    const match = entry.key.match(/^param\.(\d+)\.(.+)$/);
    if (match) {
      if (!params.has(match[1])) params.set(match[1], {});
      params.get(match[1])[match[2]] = value;
    } else if (entry.key.startsWith('effect.')) {
      effect[entry.key.slice(7)] = value;
    }
  }
  const number = (text, fallback) => {
    const v = Number(text);
    return text !== undefined && text !== '' && Number.isFinite(v) ? v : fallback;
  };
  const parameters = [];
  for (const index of [...params.keys()].sort((a, b) => a - b)) {
    const fields = params.get(index);
    if (!fields.id) continue;
    const min = number(fields.min, 0);
    const max = number(fields.max, 1);
    if (!(max >= min)) continue;
    const labels = fields.labels ? fields.labels.split('|').map((l) => l.trim()) : [];
    parameters.push({
      key: fields.id, name: fields.title || fields.name || fields.id, min, max,
      default: Math.min(max, Math.max(min, number(fields.default, 0))),
      step: number(fields.step, labels.length ? 1 : 0), unit: fields.unit || (labels.length ? 'enum' : ''),
      labels: labels.length ? labels : undefined,
    });
  }
  return { name: effect.name || effect.title || '', version: effect.version || '', parameters };
}

function guestParams(node) {
  const descriptor = readGuestDescriptor(node);
  const hasModule = (node.resources || []).some((r) => r.resourceId || r.filePath);
  if (!descriptor) {
    return el('div', { class: 'plugin-status', 'data-wasm-status': '',
      text: hasModule ? 'The module gave no description of itself' : 'No module chosen' });
  }
  const version = descriptor.version ? ` v${descriptor.version}` : '';
  const box = el('div', { class: 'plugin-guest' },
    el('div', { class: 'plugin-status', 'data-wasm-status': '', text: `${descriptor.name || 'Module'}${version}` }));
  const grid = el('div', { class: 'params' });
  for (const def of descriptor.parameters) {
    const value = node.params && typeof node.params[def.key] === 'number' ? node.params[def.key] : def.default;
    const control = numberControl({ label: def.name, def, value, onChange: (v, final) => sendParam(node.id, def.key, v, final) });
    control.element.dataset.guestParam = def.key;
    grid.append(control.label, control.element);
  }
  if (descriptor.parameters.length) box.append(grid);
  return box;
}

function wasmPart(node, title) {
  const part = el('div', { class: 'plugin-part', 'data-wasm-node': node.id });
  const config = node.config || {};
  const pickId = `custom-effect-${node.id}`;
  const pick = el('select', { id: pickId, 'data-custom-effect-pick': '' });
  fillCustomEffectPick(pick, config.customEffectId);
  pick.addEventListener('change', () => {
    const entry = customEffects().find((e) => e.id === pick.value);
    if (!entry) return;
    send({ type: 'updateNodeResource', nodeId: node.id, resourceType: entry.moduleResourceType || 'wasm',
      resourceId: entry.moduleResourceId, resourceIndex: 0 });
  });
  const nameId = `custom-effect-name-${node.id}`;
  const name = el('input', { type: 'text', id: nameId, spellcheck: 'false', placeholder: title });
  const save = el('button', { type: 'button', 'data-action': 'save-custom-effect', text: 'Save as custom effect' });
  save.addEventListener('click', () => {
    const entry = {};
    const typed = name.value.trim();
    if (typed) entry.name = typed;
    send({ type: 'saveCurrentCustomEffect', nodeId: node.id, applyToNode: true, entry });
  });
  part.append(
    guestParams(node),
    el('div', { class: 'row' }, el('label', { for: pickId, text: 'Custom effect' }), pick),
    el('div', { class: 'row' }, el('label', { for: nameId, text: 'Name' }), name, save),
  );
  return part;
}

// Called by chain.js for every node card it draws.
export function decorateNodeCard(node, card, title) {
  if (isHostedNode(node)) card.append(hostedPart(node, title));
  else if (isWasmNode(node)) card.append(wasmPart(node, title));
}

// The browse button of a hosted node starts a new choice: its last failure goes.
export function noteResourceBrowse(nodeId, resourceType) {
  if (resourceType === 'plugin') outcomes.delete(nodeId);
}

function refreshCards() {
  for (const part of document.querySelectorAll('[data-plugin-node]')) {
    const node = findNode(part.dataset.pluginNode);
    if (node) renderHostedStatus(part, node);
  }
  for (const part of document.querySelectorAll('[data-wasm-node]')) {
    const node = findNode(part.dataset.wasmNode);
    const pick = part.querySelector('[data-custom-effect-pick]');
    if (node && pick && document.activeElement !== pick) fillCustomEffectPick(pick, (node.config || {}).customEffectId);
  }
}

// The custom effect library as a list, with its one action (delete); drawn
// into the Composites view.
function renderCustomEffectList() {
  const root = document.getElementById('custom-effects');
  if (!root) return;
  const entries = customEffects();
  if (entries.length === 0) {
    root.replaceChildren(el('p', { class: 'empty', text: 'No custom effects saved. Save a Custom Effect node from the signal path.' }));
    return;
  }
  const list = el('ul', { class: 'library-list', 'aria-label': 'Custom effects' });
  for (const entry of entries) {
    const remove = el('button', { type: 'button', class: 'danger', text: 'Delete', 'data-action': 'delete-custom-effect',
      'aria-label': `Delete custom effect ${entry.name || entry.id}` });
    remove.addEventListener('click', () => send({ type: 'deleteCustomEffectEntry', id: entry.id }));
    const summary = entry.descriptorSummary || {};
    const details = [entry.category, summary.version ? `v${summary.version}` : '',
      typeof summary.parameterCount === 'number'
        ? `${summary.parameterCount} parameter${summary.parameterCount === 1 ? '' : 's'}` : ''].filter(Boolean).join(' · ');
    list.append(el('li', {}, el('span', { class: 'library-name', text: entry.name || entry.id }),
      el('span', { class: 'library-meta', text: details }), remove));
  }
  root.replaceChildren(list);
}

export function initPlugins() {
  on('hostedPluginResourceLoadFailed', (message) => {
    outcomes.set(message.nodeId, {
      state: 'failed', message: message.message, errorCode: message.errorCode || '', filePath: message.filePath || '',
    });
    changed('plugins');
  });
  on('hostedPluginResourceLoadCompleted', (message) => {
    outcomes.set(message.nodeId, { state: 'loaded' });
    changed('plugins');
  });
  on('customEffectLibrary', (message) => {
    if (!engine.state) engine.state = {};
    engine.state.customEffectLibrary = Array.isArray(message.entries) ? message.entries : [];
    changed('customEffects');
  });
  subscribe('preset', refreshCards);
  subscribe('plugins', refreshCards);
  subscribe('preset', renderCustomEffectList);
  subscribe('customEffects', renderCustomEffectList);
  subscribe('customEffects', refreshCards);
  send({ type: 'requestCustomEffectLibrary' });
  window.__quillmoor.plugins = hook;
}
