// The Library view's shared part: what the engine last said about the
// library, the names the lists show, the effect the player chose in the
// edited graph and the focus kept across redraws. Its three features draw
// their own sections: archives.js (preset archives), effectpresets.js
// (effect presets of the chosen effect) and layouts.js (effect layouts).
import { engine, activeGraph } from './store.js';
import { $, el } from './controls.js';

export const SPLITTER = 'f5f2541b-fcea-4cfd-9e62-eeddf583ef4e';
export const MIXER = 'd7d1e40f-9c79-4582-9a82-d5fa5bbbfb97';
export const NOT_EDITABLE = new Set(['__input__', '__output__']);

// What the engine last said about the library.
export const lib = {
  packs: [],                                   // app setting "toneSharing.installedPacks"
  session: { active: false },                  // "presetArchiveSession"
  userPresets: {},                             // "effectPresets".byEffectType
  factoryPresets: {},                          // "effectPresets".factoryByEffectType
  layouts: { byEffectType: {}, defaults: {} }, // "layoutLibraryLoaded".layoutLibrary
  images: [],                                  // "layoutImagesLoaded".images
  archiveStatus: '',                           // the engine's last answer on archives
  layoutStatus: '',                            // the engine's last answer on layouts
};

// The effect the player chose, held by the page only while the player works.
let selectedNodeId = null;

export const objectOr = (value, fallback) => (value && typeof value === 'object' && !Array.isArray(value) ? value : fallback);
export const arrayOr = (value) => (Array.isArray(value) ? value : []);

// ---- Names ----

export function nodeTitle(node) {
  return node.title || node.label || (engine.catalogByType.get(node.type) || {}).name || node.type;
}

export function effectName(type) {
  return (engine.catalogByType.get(type) || {}).name || type;
}

export function presetName(id) {
  const preset = engine.presets.find((p) => p.id === id);
  return preset ? preset.name || '(unnamed)' : null;
}

export function editableNodes() {
  const graph = activeGraph();
  if (!graph) return [];
  return (graph.nodes || []).filter((n) => !NOT_EDITABLE.has(n.id) && n.type !== SPLITTER && n.type !== MIXER
    && n.type !== 'splitter' && n.type !== 'mixer');
}

export function selectedNode() {
  const nodes = editableNodes();
  return nodes.find((n) => n.id === selectedNodeId) || nodes[0] || null;
}

export function selectNode(id) {
  selectedNodeId = id;
}

// The chosen effect and the name typed for what is saved of it; null (with the
// focus on the name) while either is missing.
export function chosenNodeAndName(inputSelector) {
  const node = selectedNode();
  const input = $(inputSelector);
  const name = input.value.trim();
  if (!node || !name) {
    input.focus();
    return null;
  }
  return { node, name, input };
}

// ---- Drawing ----

// Redraws a list; the control that had the focus gets it back in the new list.
let redrawing = false;
export function keepFocus(root, draw) {
  const focused = document.activeElement;
  const name = focused && root.contains(focused) ? focused.getAttribute('aria-label') || focused.id : null;
  redrawing = true;
  try {
    draw();
  } finally {
    redrawing = false;
  }
  if (!name || root.contains(focused)) return;
  const again = [...root.querySelectorAll('[aria-label], [id]')].find((e) => (e.getAttribute('aria-label') || e.id) === name);
  if (again) again.focus();
}

// True while keepFocus redraws: a control that loses the focus to its redraw
// was not left by the player.
export function isRedrawing() {
  return redrawing;
}

// A button of a section, found again by its data-action.
export const actionButton = (text, action, extra = {}) => el('button', { type: 'button', text, 'data-action': action, ...extra });

// The Library view's frame: each feature adds its section, in order.
export function addLibrarySection(section) {
  $('#library').append(section);
}

// What the scripted sessions read back.
export function initLibrary() {
  $('#library').replaceChildren();
  if (window.__quillmoor) window.__quillmoor.library = lib;
}
