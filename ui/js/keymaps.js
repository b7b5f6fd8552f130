// Keyboard shortcuts as the engine stores them: key maps {key, mode, value}
// on automation slots ("keyMap"), which the engine keeps and hands back and
// the page interprets. Pure helpers, no DOM, no engine traffic.
//
// A key map's mode reads like a MIDI map's: 0 sets the slot to the map's
// value, 1 steps it by the value from where its target is, 2 toggles it
// between 0 and the value (1 when the value is 0), 3 (pickup, which a key
// cannot catch) sets it like 0. A trigger target fires on a press that sets
// it to 1.
//
// The page's own actions have no engine target: each is a custom slot of its
// own with no address (so the engine moves nothing for it), made when a key
// is first given to it and removed with its last key.

export const MODES = { set: 0, step: 1, toggle: 2, pickup: 3 };

export const PAGE_ACTIONS = [
  { action: 'nextPreset', slotId: 'page.nextPreset', label: 'Next preset', mode: MODES.set },
  { action: 'previousPreset', slotId: 'page.previousPreset', label: 'Previous preset', mode: MODES.set },
  { action: 'tuner', slotId: 'page.tuner', label: 'Tuner open/close', mode: MODES.toggle },
  { action: 'bypass', slotId: 'page.bypassFocused', label: 'Bypass the focused effect', mode: MODES.toggle },
  { action: 'metronome', slotId: 'page.metronome', label: 'Metronome start/stop', mode: MODES.toggle },
];

export function pageAction(slotId) {
  return PAGE_ACTIONS.find((a) => a.slotId === slotId) || null;
}

const NAMED = { ' ': 'Space', Spacebar: 'Space', Esc: 'Escape', Left: 'ArrowLeft', Right: 'ArrowRight', Up: 'ArrowUp', Down: 'ArrowDown' };
const MODIFIERS = new Set(['Shift', 'Control', 'Alt', 'Meta', 'AltGraph', 'OS', 'Super', 'Hyper', 'CapsLock', 'NumLock', 'Fn']);
// Keys that keep their own meaning on the page: leaving a field or a
// dialog, moving the focus, opening the context menu.
const RESERVED = new Set(['Escape', 'Tab', 'ContextMenu', 'Dead', 'Unidentified', 'Process']);

// The name a key press is stored under ("N", "Shift+ArrowUp", "Ctrl+1",
// "F5", "Space"), from a keydown event's key and modifier flags; null for a
// modifier alone and for the keys the page keeps. A letter is named in upper
// case; Shift is named only with keys whose name it does not change already.
export function keyName(event) {
  if (!event || typeof event.key !== 'string' || event.key === '') return null;
  let key = NAMED[event.key] || event.key;
  if (MODIFIERS.has(key) || RESERVED.has(key)) return null;
  const printable = [...key].length === 1;
  if (printable) key = key.toUpperCase();
  const parts = [];
  if (event.ctrlKey) parts.push('Ctrl');
  if (event.altKey) parts.push('Alt');
  if (event.metaKey) parts.push('Meta');
  if (event.shiftKey && !printable) parts.push('Shift');
  parts.push(key);
  return parts.join('+');
}

// Whether a key press lands where the player is typing: a text field, a
// text area, a list box or editable text. Shortcuts leave those alone.
export function isTyping(target) {
  if (!target || typeof target !== 'object') return false;
  if (target.isContentEditable) return true;
  const tag = typeof target.tagName === 'string' ? target.tagName.toUpperCase() : '';
  if (tag === 'TEXTAREA' || tag === 'SELECT') return true;
  if (tag !== 'INPUT') return false;
  const type = String(target.type || 'text').toLowerCase();
  return !['button', 'checkbox', 'radio', 'range', 'reset', 'submit', 'color', 'file', 'image'].includes(type);
}

function clamp01(v) {
  return Math.min(1, Math.max(0, v));
}

// The normalised value a press of `map` gives a slot now at `current`.
export function pressValue(map, current) {
  const value = typeof map.value === 'number' && Number.isFinite(map.value) ? map.value : 0;
  const now = typeof current === 'number' && Number.isFinite(current) ? current : 0;
  if (map.mode === MODES.step) return clamp01(now + value);
  if (map.mode === MODES.toggle) {
    const on = value > 0 ? clamp01(value) : 1;
    return now > on / 2 ? 0 : on;
  }
  return clamp01(value);
}

// The key map a key gets when it is first given to a slot: a press that
// fires a trigger or a page action; a toggle for on/off page actions; a
// step of a twentieth of the range for anything continuous.
export function defaultKeyMap(key, { isTrigger = false, pageMode = null } = {}) {
  if (pageMode !== null) return { key, mode: pageMode, value: 1 };
  if (isTrigger) return { key, mode: MODES.set, value: 1 };
  return { key, mode: MODES.step, value: 0.05 };
}

function isPresetSlot(slot) {
  return typeof slot.presetId === 'string' && slot.presetId !== '';
}

function mapsOf(slot) {
  return slot && Array.isArray(slot.keyMap) ? slot.keyMap.filter((m) => m && typeof m.key === 'string') : [];
}

// The requests that give `map` (its key) to the slot `slotId`, taking that key
// from any other slot first: one key, one action. Answers a list of
// {slotId, keyMap, create?, remove?}: keyMap null clears a slot's keys,
// create {label} makes a page action's slot, remove drops one left without keys.
export function planAssignment(slots, slotId, map) {
  const changes = [];
  for (const slot of slots) {
    if (slot.slotId === slotId || isPresetSlot(slot)) continue;
    const maps = mapsOf(slot);
    if (!maps.some((m) => m.key === map.key)) continue;
    changes.push(keysLeft(slot.slotId, maps.filter((m) => m.key !== map.key)));
  }
  const own = slots.find((s) => s.slotId === slotId);
  const maps = [...mapsOf(own).filter((m) => m.key !== map.key), map];
  const change = { slotId, keyMap: maps };
  const action = pageAction(slotId);
  if (!own && action) change.create = { label: action.label };
  changes.push(change);
  return changes;
}

// The request that takes `key` from the slot `slotId`.
export function planRemoval(slots, slotId, key) {
  const own = slots.find((s) => s.slotId === slotId);
  return keysLeft(slotId, mapsOf(own).filter((m) => m.key !== key));
}

function keysLeft(slotId, maps) {
  if (maps.length > 0) return { slotId, keyMap: maps };
  return pageAction(slotId) ? { slotId, keyMap: null, remove: true } : { slotId, keyMap: null };
}

// The slots a key press moves, with the key map that matched: page actions
// and default and custom slots (preset slots carry no key maps).
export function mappedTo(slots, key) {
  const out = [];
  for (const slot of slots) {
    if (isPresetSlot(slot)) continue;
    const map = mapsOf(slot).find((m) => m.key === key);
    if (map) out.push({ slot, map });
  }
  return out;
}
