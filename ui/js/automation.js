// Automation and MIDI: MIDI learn on any parameter of the signal path (a
// right-click, the context-menu key or L on the control), the bar that says
// what is being learned, and the Automation view: the engine's slot list with
// each slot's MIDI map, value and actions, a form to add a slot, the keyboard
// shortcuts (each slot's and each page action's keys, assigned by pressing
// them) and the MIDI monitor. Slots, maps, key maps and values are the
// engine's ("automation", "midiLearnCapture", "midiLog"); the page holds only
// which learn or key assignment it asked for.
import { send, sendLatest, flushNow, on } from './bridge.js';
import { engine, subscribe, changed, activeGraph } from './store.js';
import { $, el, numberControl, toggleControl, uniqueId, toFraction, fromFraction, clampToDef } from './controls.js';
import { initSetlists } from './setlists.js';
import { PAGE_ACTIONS, MODES as KEY_MODE, pageAction, defaultKeyMap, planAssignment, planRemoval } from './keymaps.js';
import { initShortcuts, captureKey, cancelCapture } from './shortcuts.js';

const EVENT_NAMES = ['CC', 'Program', 'Note', 'Note off', 'Pitch bend'];
const MODES = ['Absolute', 'Relative', 'Toggle', 'Pickup'];
const LOG_LENGTH = 16;
const VALUE_DEF = { min: 0, max: 1, default: 0, unit: '' };

// What the engine said last.
engine.automation = { slots: [], registry: [], maxCustomSlots: 16, maxPresetSlots: 16, capture: null, log: [], logEnabled: false };
const automation = engine.automation;

// The learn this page asked for: { slotId, address, label, created }, where
// created says the slot was made for it; null when none.
let learning = null;
let learnBar = null;
let valueControls = new Map();  // slotId -> control
let drawnSignature = '';

function isPresetSlot(slot) { return typeof slot.presetId === 'string' && slot.presetId !== ''; }
function keyMapsOf(slot) { return slot && Array.isArray(slot.keyMap) ? slot.keyMap.filter((m) => m && typeof m.key === 'string') : []; }
function findSlot(slotId) { return automation.slots.find((s) => s.slotId === slotId) || null; }
function customCount() { return automation.slots.filter((s) => !s.isDefault && !isPresetSlot(s)).length; }

export function mappingText(map) {
  if (!map || typeof map !== 'object') return '';
  const kind = EVENT_NAMES[map.eventType] || 'MIDI';
  const number = map.eventType === 4 ? '' : ` ${map.controller}`;
  const channel = map.channel === -1 ? 'any channel' : `channel ${Number(map.channel) + 1}`;
  return `${kind}${number} · ${channel}`;
}

// The slot that a parameter's address already has: a custom or default slot,
// never another preset's.
function slotForAddress(address) {
  return automation.slots.find((s) => s.address === address && !isPresetSlot(s)) || null;
}

function newSlotId(address) {
  let id = `custom.${address}`;
  for (let n = 2; findSlot(id); n += 1) id = `custom.${address}.${n}`;
  return id;
}

// Arms MIDI learn for a target address: its slot when it has one, else a new
// custom slot made for it (removed again if the learn is cancelled unmapped).
export function armLearn(address, label) {
  if (typeof address !== 'string' || address === '') return;
  if (learning && learning.address === address) return;
  if (learning) cancelLearn();
  const slot = slotForAddress(address);
  if (slot) {
    armSlot(slot, false);
    return;
  }
  if (customCount() >= automation.maxCustomSlots) {
    showBar({ text: `All ${automation.maxCustomSlots} custom controls are in use: remove one in the Automation view to learn ${label}.` });
    return;
  }
  const slotId = newSlotId(address);
  send({ type: 'setAutomationSlot', slotId, label, address });
  armSlot({ slotId, label, address }, true);
}

// Arms MIDI learn for one slot of the engine's list.
function armSlot(slot, created) {
  if (learning && learning.slotId !== slot.slotId) cancelLearn();
  learning = { slotId: slot.slotId, address: slot.address, label: slot.label || slot.slotId, created };
  automation.capture = null;
  send({ type: 'armMidiLearn', slotId: slot.slotId });
  showBar({ text: `Move a MIDI controller for ${learning.label}…`, cancel: true });
  changed('automation');
}

export function cancelLearn() {
  if (!learning) return;
  const { slotId, created } = learning;
  learning = null;
  send({ type: 'cancelMidiLearn' });
  const slot = findSlot(slotId);
  if (created && !(slot && slot.midiMap)) {
    send({ type: 'removeAutomationSlot', slotId });
    // Gone from the mirror at once, so a new learn does not take it up again;
    // the engine's list follows.
    automation.slots = automation.slots.filter((s) => s.slotId !== slotId);
  }
  hideBar();
  changed('automation');
}

function forgetMapping(slotId) {
  send({ type: 'setAutomationSlot', slotId, midiMap: null });
}

// The bar over the page while a learn is armed, and for a while after it.
let barTimer = null;
function showBar({ text, cancel = false, slotId = null }) {
  clearTimeout(barTimer);
  if (!cancel) barTimer = setTimeout(hideBar, 8000);
  const buttons = [];
  if (cancel) {
    const stop = el('button', { type: 'button', text: 'Cancel', 'data-action': 'cancel-learn' });
    stop.addEventListener('click', cancelLearn);
    buttons.push(stop);
  }
  if (slotId) {
    const forget = el('button', { type: 'button', text: 'Forget mapping', 'data-action': 'forget-learned' });
    forget.addEventListener('click', () => { forgetMapping(slotId); hideBar(); });
    buttons.push(forget);
  }
  if (!cancel) {
    const close = el('button', { type: 'button', text: 'Close', 'data-action': 'close-learn' });
    close.addEventListener('click', hideBar);
    buttons.push(close);
  }
  learnBar.replaceChildren(el('span', { class: 'learn-text', text }), ...buttons);
  learnBar.classList.toggle('armed', cancel);
  learnBar.hidden = false;
}

function hideBar() {
  clearTimeout(barTimer);
  learnBar.hidden = true;
  learnBar.replaceChildren();
}

// Parameter controls of the signal path: what each drives and is called.
function paramTarget(element) {
  const holder = element.closest('[data-param]');
  const card = element.closest('.node[data-node-type]');
  if (!holder || !card) return null;
  const key = holder.dataset.param;
  const entry = engine.catalogByType.get(card.dataset.nodeType);
  const def = entry && (entry.parameters || []).find((p) => p.key === key);
  const nodeName = card.getAttribute('aria-label') || (entry ? entry.name : card.dataset.nodeType);
  return { address: `node.${card.dataset.nodeType}.${key}`, label: `${nodeName} · ${def ? def.name || key : key}` };
}

// The control a label or a focused element belongs to.
function controlOf(target) {
  if (!(target instanceof Element)) return null;
  if (target.closest('[data-param]')) return target.closest('[data-param]');
  const label = target.closest('label.param-name');
  if (!label) return null;
  const control = label.htmlFor ? document.getElementById(label.htmlFor) : null;
  return control ? control.closest('[data-param]') || (control.parentElement && control.parentElement.closest('[data-param]')) : null;
}

function initKnobLearn() {
  const chain = $('#chain');
  chain.addEventListener('contextmenu', (event) => {
    const control = controlOf(event.target);
    const target = control && paramTarget(control);
    if (!target) return;
    event.preventDefault();
    armLearn(target.address, target.label);
  });
  chain.addEventListener('keydown', (event) => {
    if (event.key !== 'l' && event.key !== 'L') return;
    if (event.ctrlKey || event.altKey || event.metaKey) return;
    if (event.target.matches('input[type="text"]')) return;
    const control = controlOf(event.target);
    const target = control && paramTarget(control);
    if (!target) return;
    event.preventDefault();
    armLearn(target.address, target.label);
  });
  document.addEventListener('keydown', (event) => {
    if (event.key === 'Escape' && learning) {
      event.preventDefault();
      cancelLearn();
    }
  });
}

// Marks each parameter of the signal path: how to learn it, and its mapping.
function decorateChain() {
  const mapped = new Map();
  const active = engine.state && engine.state.activePresetId;
  for (const slot of automation.slots)
    if (slot.midiMap && (!isPresetSlot(slot) || slot.presetId === active)) mapped.set(slot.address, slot);
  for (const holder of document.querySelectorAll('#chain [data-param]')) {
    const target = paramTarget(holder);
    if (!target) continue;
    const focusable = holder.matches('select') ? holder : holder.querySelector('[role="slider"], select, input[type="checkbox"]');
    if (focusable && focusable.getAttribute('aria-keyshortcuts') !== 'L') focusable.setAttribute('aria-keyshortcuts', 'L');
    const labelEl = focusable && focusable.id ? document.querySelector(`label[for="${focusable.id}"]`) : null;
    if (!labelEl) continue;
    const slot = mapped.get(target.address);
    // The badge is short (the label is narrow); its title says it all.
    const isLearning = learning && learning.address === target.address;
    const map = slot ? slot.midiMap : null;
    const text = isLearning ? 'learning…' : map ? `${EVENT_NAMES[map.eventType] || 'MIDI'}${map.eventType === 4 ? '' : ` ${map.controller}`}` : '';
    const title = isLearning ? 'Move a MIDI controller' : map ? `MIDI: ${mappingText(map)}` : '';
    let badge = labelEl.querySelector('.midi-badge');
    if (!text) {
      if (badge) badge.remove();
      continue;
    }
    if (!badge) {
      badge = el('span', { class: 'midi-badge' });
      labelEl.append(' ', badge);
    }
    if (badge.textContent !== text) badge.textContent = text;
    if (badge.title !== title) badge.title = title;
  }
}

function targetText(slot) {
  const info = automation.registry.find((r) => r.address === slot.address);
  if (info) return info.label;
  const match = /^node\.([^.]+)\.(.+)$/.exec(slot.address || '');
  if (match) {
    const entry = engine.catalogByType.get(match[1]);
    const def = entry && (entry.parameters || []).find((p) => p.key === match[2]);
    const param = match[2] === 'enabled' ? 'On/off' : match[2] === 'bypass' || match[2] === 'bypassed' ? 'Bypass' : def ? def.name || def.key : match[2];
    return `${entry ? entry.name : match[1]} · ${param}`;
  }
  return slot.address || 'Nothing';
}

function mapControls(slot) {
  const map = slot.midiMap;
  const cells = el('div', { class: 'row' });
  if (!map) return cells;
  const modeId = uniqueId('mode');
  const mode = el('select', { id: modeId, 'aria-label': `MIDI mode of ${slot.label}` });
  MODES.forEach((name, index) => mode.append(el('option', { value: String(index), text: name })));
  mode.value = String(map.mode);
  mode.addEventListener('change', () => {
    const value = Math.min(3, Math.max(0, Math.trunc(Number(mode.value))));
    if (Number.isFinite(value)) send({ type: 'setAutomationSlot', slotId: slot.slotId, midiMap: { ...map, mode: value } });
  });
  const channel = el('select', { 'aria-label': `MIDI channel of ${slot.label}` });
  channel.append(el('option', { value: '-1', text: 'Any channel' }));
  for (let c = 0; c < 16; c += 1) channel.append(el('option', { value: String(c), text: `Channel ${c + 1}` }));
  channel.value = String(map.channel);
  channel.addEventListener('change', () => {
    const value = Math.min(15, Math.max(-1, Math.trunc(Number(channel.value))));
    if (Number.isFinite(value)) send({ type: 'setAutomationSlot', slotId: slot.slotId, midiMap: { ...map, channel: value } });
  });
  cells.append(mode, channel);
  return cells;
}

// The range a slot's value is shown in: its target's own (dB, a bank number,
// the parameter's range and taper); the engine takes the normalised value.
function slotDef(slot) {
  const info = automation.registry.find((r) => r.address === slot.address);
  if (info && Number.isFinite(info.min) && Number.isFinite(info.max) && info.max > info.min)
    return { min: info.min, max: info.max, default: info.min, unit: info.unit || '', step: info.isStepped ? 1 : 0 };
  const match = /^node\.([^.]+)\.(.+)$/.exec(slot.address || '');
  if (match) {
    if (['enabled', 'bypass', 'bypassed'].includes(match[2])) return { min: 0, max: 1, default: 0, unit: 'toggle' };
    const entry = engine.catalogByType.get(match[1]);
    const def = entry && (entry.parameters || []).find((p) => p.key === match[2]);
    if (def && Number.isFinite(def.min) && Number.isFinite(def.max) && def.max > def.min) return def;
  }
  return VALUE_DEF;
}

function valueCell(slot) {
  const info = automation.registry.find((r) => r.address === slot.address);
  if (info && info.isTrigger) {
    const fire = el('button', { type: 'button', text: 'Fire', 'data-action': 'fire-slot', 'aria-label': `Fire ${slot.label}` });
    fire.addEventListener('click', () => send({ type: 'setAutomationValue', slotId: slot.slotId, value: 1 }));
    return fire;
  }
  const def = slotDef(slot);
  const shown = (normalised) => clampToDef(fromFraction(typeof normalised === 'number' ? normalised : 0, def), def);
  const control = numberControl({
    label: `Value of ${slot.label}`,
    def,
    value: shown(slot.value),
    onChange: (v, final) => {
      const value = Math.min(1, Math.max(0, toFraction(v, def)));
      if (!Number.isFinite(value)) return;
      sendLatest(`automation:${slot.slotId}`, { type: 'setAutomationValue', slotId: slot.slotId, value });
      if (final) flushNow();
    },
  });
  valueControls.set(slot.slotId, { control, shown });
  return control.element;
}

function slotRow(slot) {
  const active = engine.state && engine.state.activePresetId;
  const owner = isPresetSlot(slot) ? engine.presets.find((p) => p.id === slot.presetId) : null;
  const kind = slot.isDefault ? 'Built-in' : !isPresetSlot(slot) ? 'Custom'
    : slot.presetId === active ? 'This preset' : `Preset ${owner ? owner.name : slot.presetId}`;
  const learnThis = el('button', { type: 'button', text: learning && learning.slotId === slot.slotId ? 'Learning…' : 'Learn',
                                   'data-action': 'learn-slot', 'aria-label': `Learn a MIDI controller for ${slot.label}` });
  learnThis.addEventListener('click', () => {
    if (learning && learning.slotId === slot.slotId) cancelLearn();
    else armSlot(slot, false);
  });
  if (!slot.address) learnThis.disabled = true;
  const actions = el('div', { class: 'row' }, learnThis);
  if (slot.midiMap) {
    const forget = el('button', { type: 'button', text: 'Forget', 'data-action': 'forget-mapping', 'aria-label': `Forget the MIDI mapping of ${slot.label}` });
    forget.addEventListener('click', () => forgetMapping(slot.slotId));
    actions.append(forget);
  }
  if (!slot.isDefault) {
    const remove = el('button', { type: 'button', text: '✕', 'data-action': 'remove-slot', 'aria-label': `Remove ${slot.label}` });
    remove.addEventListener('click', () => send({ type: 'removeAutomationSlot', slotId: slot.slotId }));
    actions.append(remove);
  }
  return el('tr', { 'data-slot-id': slot.slotId },
    el('th', { scope: 'row' }, el('span', { text: slot.label || slot.slotId }), el('span', { class: 'slot-kind', text: kind })),
    el('td', { text: targetText(slot) }),
    el('td', { class: 'midi-map', text: slot.midiMap ? mappingText(slot.midiMap) : '–' }),
    el('td', {}, mapControls(slot)),
    el('td', {}, valueCell(slot)),
    el('td', {}, actions));
}

// What a new slot can drive: the engine's targets and the current graph's parameters.
function targetOptions() {
  const options = [];
  for (const info of automation.registry) options.push({ value: info.address, text: info.label, group: 'Engine' });
  const graph = activeGraph();
  const seen = new Set();
  for (const node of graph ? graph.nodes || [] : []) {
    const entry = engine.catalogByType.get(node.type);
    if (!entry || seen.has(node.type) || !Array.isArray(entry.parameters) || entry.parameters.length === 0) continue;
    seen.add(node.type);
    options.push({ value: `node.${node.type}.enabled`, text: `${entry.name} · On/off`, group: 'Signal path' });
    for (const def of entry.parameters) options.push({ value: `node.${node.type}.${def.key}`, text: `${entry.name} · ${def.name || def.key}`, group: 'Signal path' });
  }
  return options;
}

function addForm() {
  const labelId = uniqueId('slot-label');
  const targetId = uniqueId('slot-target');
  const presetId = uniqueId('slot-preset');
  const name = el('input', { id: labelId, type: 'text', spellcheck: 'false', placeholder: 'Name' });
  const target = el('select', { id: targetId });
  const groups = new Map();
  for (const option of targetOptions()) {
    if (!groups.has(option.group)) {
      groups.set(option.group, el('optgroup', { label: option.group }));
      target.append(groups.get(option.group));
    }
    groups.get(option.group).append(el('option', { value: option.value, text: option.text }));
  }
  const presetOnly = el('input', { id: presetId, type: 'checkbox' });
  const active = engine.state && engine.state.activePresetId;
  presetOnly.disabled = !active;
  const add = el('button', { type: 'button', text: 'Add control', 'data-action': 'add-slot' });
  add.addEventListener('click', () => {
    const address = target.value;
    if (!address) return;
    const label = name.value.trim() || target.selectedOptions[0].textContent;
    const message = { type: 'setAutomationSlot', slotId: newSlotId(address), label, address };
    if (presetOnly.checked && active) {
      message.slotId = `preset.${active}.${address}`;
      message.presetId = active;
    }
    send(message);
    name.value = '';
  });
  const full = customCount() >= automation.maxCustomSlots;
  if (full) add.title = `All ${automation.maxCustomSlots} custom controls are in use`;
  return el('div', { class: 'add-slot', role: 'group', 'aria-label': 'Add a control' },
    el('label', { for: targetId, text: 'Target' }), target,
    el('label', { for: labelId, text: 'Name' }), name,
    el('span', { class: 'toggle' }, presetOnly, el('label', { for: presetId, text: 'This preset only' })),
    add);
}

// Keyboard shortcuts: the page's own actions, then every slot that can carry
// keys (default and custom slots). A key goes to one of them only.
const KEY_MODE_NAMES = [[KEY_MODE.set, 'Set to'], [KEY_MODE.step, 'Step by'], [KEY_MODE.toggle, 'Toggle']];
let assigning = null;  // slotId whose key is awaited

function isTrigger(slot) {
  const info = slot && automation.registry.find((r) => r.address === slot.address);
  return !!(info && info.isTrigger);
}

function sendKeyChanges(changes) {
  for (const change of changes) {
    if (change.remove) {
      send({ type: 'removeAutomationSlot', slotId: change.slotId });
      continue;
    }
    const message = { type: 'setAutomationSlot', slotId: change.slotId, keyMap: change.keyMap };
    if (change.create) message.label = change.create.label;
    send(message);
  }
}

function assignKey(slotId, button, note) {
  if (assigning === slotId) {
    cancelCapture();
    return;
  }
  const action = pageAction(slotId);
  const slot = findSlot(slotId);
  if (action && !slot && customCount() >= automation.maxCustomSlots) {
    note.textContent = `All ${automation.maxCustomSlots} custom controls are in use: remove one to give ${action.label} a key.`;
    return;
  }
  const idle = button.textContent;
  const done = () => {
    assigning = null;
    button.textContent = idle;
    button.setAttribute('aria-pressed', 'false');
  };
  assigning = slotId;
  button.textContent = 'Press a key…';
  button.setAttribute('aria-pressed', 'true');
  note.textContent = '';
  captureKey((key) => {
    done();
    const map = defaultKeyMap(key, { isTrigger: isTrigger(slot), pageMode: action ? action.mode : null });
    sendKeyChanges(planAssignment(automation.slots, slotId, map));
  }, done);
}

// A continuous slot's key: what a press does, in the target's own units.
function keyMapControls(slot, map, maps) {
  const def = slotDef(slot);
  const span = def.max - def.min;
  const shown = map.mode === KEY_MODE.step ? map.value * span : fromFraction(map.value, def);
  const mode = el('select', { 'aria-label': `What ${map.key} does to ${slot.label}` });
  for (const [value, text] of KEY_MODE_NAMES) mode.append(el('option', { value: String(value), text }));
  mode.value = String(KEY_MODE_NAMES.some(([v]) => v === map.mode) ? map.mode : KEY_MODE.set);
  const amount = el('input', { type: 'text', size: '5', spellcheck: 'false', class: 'key-amount',
                               'aria-label': `Amount of ${map.key} for ${slot.label}` });
  amount.value = Number.isFinite(shown) ? String(Number(shown.toFixed(3))) : '';
  const store = () => {
    const m = Number(mode.value);
    const typed = Number(String(amount.value).trim().replace(',', '.'));
    if (!Number.isFinite(typed) || !(span > 0)) return;
    const value = m === KEY_MODE.step ? Math.max(-1, Math.min(1, typed / span)) : Math.min(1, Math.max(0, toFraction(typed, def)));
    const next = maps.map((k) => (k === map ? { key: map.key, mode: m, value } : k));
    send({ type: 'setAutomationSlot', slotId: slot.slotId, keyMap: next });
  };
  mode.addEventListener('change', store);
  amount.addEventListener('change', store);
  amount.addEventListener('keydown', (event) => { if (event.key === 'Enter') store(); });
  const unit = def.unit && def.unit !== 'toggle' ? el('span', { class: 'key-unit', text: def.unit }) : null;
  return [mode, amount, unit];
}

function keyRow({ slotId, label, kind, slot, editable }) {
  const maps = keyMapsOf(slot);
  const note = el('span', { class: 'key-note', role: 'status' });
  const chips = maps.map((map) => {
    const remove = el('button', { type: 'button', text: '✕', 'data-action': 'remove-key', 'aria-label': `Remove the key ${map.key} from ${label}` });
    remove.addEventListener('click', () => sendKeyChanges([planRemoval(automation.slots, slotId, map.key)]));
    return el('span', { class: 'key-chip', 'data-key': map.key }, el('kbd', { text: map.key }),
      ...(editable ? keyMapControls(slot, map, maps) : []), remove);
  });
  const assign = el('button', { type: 'button', text: maps.length ? 'Add key' : 'Assign key', 'data-action': 'assign-key',
                                'aria-pressed': 'false', 'aria-label': `Assign a key to ${label}` });
  assign.addEventListener('click', () => assignKey(slotId, assign, note));
  assign.addEventListener('blur', () => { if (assigning === slotId) cancelCapture(); });
  return el('tr', { 'data-key-slot': slotId },
    el('th', { scope: 'row' }, el('span', { text: label }), el('span', { class: 'slot-kind', text: kind })),
    el('td', { class: 'key-maps' }, ...(chips.length ? chips : [el('span', { class: 'empty', text: 'No key' })])),
    el('td', {}, assign, note));
}

function keysCard() {
  const rows = PAGE_ACTIONS.map((a) => keyRow({ slotId: a.slotId, label: a.label, kind: 'Page', slot: findSlot(a.slotId), editable: false }));
  for (const slot of automation.slots) {
    if (isPresetSlot(slot) || pageAction(slot.slotId)) continue;
    rows.push(keyRow({ slotId: slot.slotId, label: slot.label || slot.slotId, kind: slot.isDefault ? 'Built-in' : 'Custom',
                       slot, editable: !isTrigger(slot) }));
  }
  return el('section', { class: 'card keys-card', 'aria-label': 'Keyboard shortcuts' },
    el('h2', { text: 'Keyboard shortcuts' }),
    el('p', { class: 'hint', text: 'Press Assign, then the key. Keys typed into a text field stay text; Escape cancels.' }),
    el('table', { class: 'slots keys', 'aria-label': 'Keyboard shortcuts' },
      el('thead', {}, el('tr', {}, ...['Shortcut', 'Keys', ''].map((t) => el('th', { scope: 'col', text: t })))),
      el('tbody', {}, ...rows)));
}

let logList = null;
function monitorCard() {
  const toggle = toggleControl({
    label: 'Show incoming MIDI',
    checked: automation.logEnabled,
    onChange: (on) => {
      automation.logEnabled = on;
      automation.log = [];
      send({ type: 'setMidiLogEnabled', enabled: on });
      changed('automation');
    },
  });
  logList = el('ol', { class: 'midi-log', 'aria-label': 'Incoming MIDI', 'aria-live': 'off' });
  renderLog();
  return el('section', { class: 'card', 'aria-label': 'MIDI monitor' }, el('h2', { text: 'MIDI monitor' }), toggle.element, logList);
}

// The monitor's list alone: events come in bursts while a knob turns.
function renderLog() {
  if (!logList) return;
  const items = automation.log.map((entry) =>
    el('li', { text: `${entry.midiType} · channel ${Number(entry.channel) + 1} · ${entry.data1} ${entry.data2}` }));
  if (automation.logEnabled && items.length === 0) items.push(el('li', { class: 'empty', text: 'Nothing received yet' }));
  logList.replaceChildren(...items);
}

function signature() {
  return JSON.stringify([automation.slots.map((s) => [s.slotId, s.label, s.address, s.midiMap || null, s.presetId || '', keyMapsOf(s)]),
    automation.registry.length, engine.catalog.length, learning && learning.slotId,
    automation.logEnabled, engine.presets.length,
    engine.state && engine.state.activePresetId, JSON.stringify((activeGraph() || {}).nodes ? activeGraph().nodes.map((n) => n.type) : [])]);
}

function renderView() {
  const root = $('#automation');
  const sig = signature();
  if (sig === drawnSignature) {
    for (const slot of automation.slots) {
      const entry = valueControls.get(slot.slotId);
      if (entry && !entry.control.isBusy() && typeof slot.value === 'number') entry.control.set(entry.shown(slot.value));
    }
    return;
  }
  const focusedLabel = document.activeElement && root.contains(document.activeElement)
    ? document.activeElement.getAttribute('aria-label') : null;
  drawnSignature = sig;
  valueControls = new Map();
  const table = el('table', { class: 'slots', 'aria-label': 'Automation controls' },
    el('thead', {}, el('tr', {}, ...['Control', 'Drives', 'MIDI', 'Mode', 'Value', ''].map((t) => el('th', { scope: 'col', text: t })))),
    el('tbody', {}, ...automation.slots.filter((slot) => !pageAction(slot.slotId)).map(slotRow)));
  const count = `${customCount()} of ${automation.maxCustomSlots} custom controls`;
  const slotsCard = el('section', { class: 'card slots-card', 'aria-label': 'Controls' },
    el('h2', { text: 'Controls' }),
    el('p', { class: 'hint', text: `Right-click a knob in the signal path, or press L on it, to learn a MIDI controller. ${count}.` }),
    addForm(), table);
  if (assigning) cancelCapture();
  root.replaceChildren(slotsCard, keysCard(), monitorCard());
  if (focusedLabel) {
    const again = [...root.querySelectorAll('[aria-label]')].find((e) => e.getAttribute('aria-label') === focusedLabel);
    if (again) again.focus({ preventScroll: true });
  }
}

function render() {
  decorateChain();
  renderView();
}

function takeSlots(message) {
  if (Array.isArray(message.slots)) automation.slots = message.slots.filter((s) => s && typeof s.slotId === 'string');
  if (Array.isArray(message.registry)) automation.registry = message.registry;
  if (Number.isInteger(message.maxCustomSlots)) automation.maxCustomSlots = message.maxCustomSlots;
  if (Number.isInteger(message.maxPresetSlots)) automation.maxPresetSlots = message.maxPresetSlots;
  changed('automation');
}

// Values that MIDI or the host moved: the list is asked for again, at most
// four times a second, while the view is open.
let refreshTimer = null;
function refreshSoon() {
  if (refreshTimer || $('#view-automation').hidden) return;
  refreshTimer = setTimeout(() => {
    refreshTimer = null;
    send({ type: 'getAutomation' });
  }, 250);
}

export function initAutomation() {
  learnBar = el('div', { id: 'midi-learn-bar', class: 'learn-bar', role: 'status', 'aria-live': 'polite', hidden: true });
  document.body.append(learnBar);

  on('automation', takeSlots);
  on('state', (message) => {
    if (Array.isArray(message.automation)) takeSlots({ slots: message.automation });
  });
  on('midiLearnCapture', (message) => {
    automation.capture = message;
    const slot = findSlot(message.slotId);
    const label = (learning && learning.slotId === message.slotId && learning.label) || (slot && slot.label) || message.slotId;
    if (learning && learning.slotId === message.slotId) learning = null;
    showBar({ text: `${label} ← ${mappingText(message)}`, slotId: message.slotId });
    changed('automation');
  });
  on('midiLog', (message) => {
    if (!automation.logEnabled) return;
    automation.log.push(message);
    if (automation.log.length > LOG_LENGTH) automation.log.splice(0, automation.log.length - LOG_LENGTH);
    changed('midiLog');
    refreshSoon();
  });
  on('signalPathNodeParamUpdated', refreshSoon);

  subscribe('automation', render);
  subscribe('midiLog', renderLog);
  subscribe('preset', render);
  subscribe('params', decorateChain);
  subscribe('catalog', render);
  subscribe('presets', renderView);
  initKnobLearn();
  initSetlists();
  initShortcuts();
  // The view asks for the values again each time it is shown.
  new MutationObserver(() => {
    if (!$('#view-automation').hidden) send({ type: 'getAutomation' });
  }).observe($('#view-automation'), { attributes: true, attributeFilter: ['hidden'] });
  send({ type: 'getAutomation' });
  // The monitor starts off with the page: a reloaded page does not leave the
  // engine sending events nobody shows.
  send({ type: 'setMidiLogEnabled', enabled: false });
}
