// The page's keyboard shortcuts: a key press anywhere on the page (but not
// while typing, nor in a dialog that asks something) runs what the engine's
// slot list maps it to: a page action (next or previous preset, the tuner,
// bypass of the focused effect, the metronome) or a slot value sent with the
// source "keyboard". Which key does what is the engine's ("keyMap" of the
// slots, keymaps.js); the Automation view assigns them through
// captureKey.
import { send, on } from './bridge.js';
import { engine, findNode } from './store.js';
import { keyName, isTyping, pressValue, mappedTo, pageAction, MODES } from './keymaps.js';
import { openTuner, closeTuner } from './tuner.js';
import { guardUnsaved } from './unsaved.js';

let capture = null;        // { onKey, onCancel } while a key is being assigned
let lastNodeId = null;     // the effect card that last had the focus

function slots() {
  return engine.automation ? engine.automation.slots : [];
}

// The preset after (or before) the active one in the engine's preset list,
// round at the ends; the first (or last) one when the active preset is none
// of the list's.
function stepPreset(delta) {
  const presets = engine.presets;
  if (presets.length === 0) return;
  const active = engine.state && engine.state.activePresetId;
  const at = presets.findIndex((p) => p.id === active);
  const next = at < 0 ? (delta > 0 ? 0 : presets.length - 1) : (at + delta + presets.length) % presets.length;
  const id = presets[next].id;
  if (id === active) return;
  guardUnsaved('before loading another preset', () => send({ type: 'loadPreset', presetId: id }));
}

function focusedNodeId() {
  const card = document.activeElement && document.activeElement.closest
    ? document.activeElement.closest('#chain .node[data-node-id]') : null;
  if (card) return card.dataset.nodeId;
  return lastNodeId && document.querySelector(`#chain .node[data-node-id="${CSS.escape(lastNodeId)}"]`) ? lastNodeId : null;
}

const ACTIONS = {
  nextPreset: () => stepPreset(1),
  previousPreset: () => stepPreset(-1),
  tuner: () => {
    const dialog = document.getElementById('tuner');
    if (dialog && dialog.open) closeTuner();
    else openTuner();
  },
  bypass: () => {
    const nodeId = focusedNodeId();
    const node = nodeId && findNode(nodeId);
    if (node) send({ type: 'updateSignalPathNodeBypass', nodeId, enabled: node.enabled === false });
  },
  metronome: () => {
    const m = engine.state && engine.state.metronome;
    if (m && m.editable) send({ type: 'setMetronome', enabled: !m.enabled });
  },
};

function sendValue(slotId, value) {
  send({ type: 'setAutomationValue', slotId, value, source: 'keyboard' });
}

// A step or a toggle starts from where the target is now (a trim moved in
// the Global view, a knob moved by MIDI), which only the engine's answer to
// "getAutomation" says: the press waits for the next slot list and is
// applied to it, presses made meanwhile one after the other.
const waiting = [];  // { slotId, map }
let askedAt = -Infinity;
const ASK_AGAIN_MS = 500;

function pressWhenKnown(slotId, map) {
  waiting.push({ slotId, map });
  const now = performance.now();
  if (now - askedAt < ASK_AGAIN_MS) return;
  askedAt = now;
  send({ type: 'getAutomation' });
}

function takeSlotList(message) {
  askedAt = -Infinity;
  if (waiting.length === 0 || !Array.isArray(message.slots)) return;
  const values = new Map(message.slots.filter((s) => s && typeof s.slotId === 'string').map((s) => [s.slotId, s.value]));
  for (const { slotId, map } of waiting.splice(0)) {
    const value = pressValue(map, values.get(slotId));
    values.set(slotId, value);
    sendValue(slotId, value);
  }
}

function press(slot, map, repeat) {
  const action = pageAction(slot.slotId);
  if (action) {
    if (!repeat) ACTIONS[action.action]();
    return;
  }
  // Held keys repeat only what steps.
  if (repeat && map.mode !== MODES.step) return;
  if (map.mode === MODES.step || map.mode === MODES.toggle) pressWhenKnown(slot.slotId, map);
  else sendValue(slot.slotId, pressValue(map, 0));
}

function onKeyDown(event) {
  if (capture) {
    if (event.key === 'Escape') {
      const { onCancel } = capture;
      capture = null;
      onCancel();
    } else {
      const key = keyName(event);
      if (!key) return;
      const { onKey } = capture;
      capture = null;
      onKey(key);
    }
    event.preventDefault();
    event.stopPropagation();
    return;
  }
  if (event.defaultPrevented || isTyping(event.target)) return;
  const dialog = event.target && event.target.closest ? event.target.closest('dialog[open]') : null;
  if (dialog && dialog.id !== 'tuner') return;
  const key = keyName(event);
  if (!key) return;
  const hits = mappedTo(slots(), key);
  if (hits.length === 0) return;
  event.preventDefault();
  for (const { slot, map } of hits) press(slot, map, event.repeat);
}

// The next key pressed goes to onKey (by its stored name) instead of its
// shortcut; Escape calls onCancel. A second call replaces the first.
export function captureKey(onKey, onCancel) {
  if (capture) capture.onCancel();
  capture = { onKey, onCancel };
}

export function cancelCapture() {
  if (!capture) return;
  const { onCancel } = capture;
  capture = null;
  onCancel();
}

export function initShortcuts() {
  on('automation', takeSlotList);
  // Before every other key handler, so that an assignment takes the key whole.
  window.addEventListener('keydown', (event) => { if (capture) onKeyDown(event); }, true);
  document.addEventListener('keydown', (event) => { if (!capture) onKeyDown(event); });
  document.getElementById('chain').addEventListener('focusin', (event) => {
    const card = event.target.closest('.node[data-node-id]');
    if (card) lastNodeId = card.dataset.nodeId;
  });
}
