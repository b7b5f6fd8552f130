// The Library view: preset archives (install, try without installing, remove,
// save a set of presets as an archive), effect presets of the edited graph's
// nodes (save, apply, delete) and effect layouts (save, make default, images,
// export, delete). Every list comes from the engine's messages; the page only
// reads the archive file the player picks and packs the files it saves.
import { send, on } from './bridge.js';
import { engine, subscribe, changed, activeGraph, findNode } from './store.js';
import { guardUnsaved } from './unsaved.js';
import { el } from './controls.js';
import { addNodeCardTool } from './chain.js';

const $ = (selector) => document.querySelector(selector);
const INSTALLED = 'toneSharing.installedPacks';
const SPLITTER = 'f5f2541b-fcea-4cfd-9e62-eeddf583ef4e';
const MIXER = 'd7d1e40f-9c79-4582-9a82-d5fa5bbbfb97';
const NOT_EDITABLE = new Set(['__input__', '__output__']);

// What the engine last said about the library.
const lib = {
  packs: [],                                   // app setting "toneSharing.installedPacks"
  session: { active: false },                  // "presetArchiveSession"
  userPresets: {},                             // "effectPresets".byEffectType
  factoryPresets: {},                          // "effectPresets".factoryByEffectType
  layouts: { byEffectType: {}, defaults: {} }, // "layoutLibraryLoaded".layoutLibrary
  images: [],                                  // "layoutImagesLoaded".images
  archiveStatus: '',                           // the engine's last answer on archives
  layoutStatus: '',                            // the engine's last answer on layouts
};

// Held by the page only while the player works: the chosen node, and the
// presets ticked for an archive.
let selectedNodeId = null;
const ticked = new Set();
let removeArmedFor = null;

const objectOr = (value, fallback) => (value && typeof value === 'object' && !Array.isArray(value) ? value : fallback);
const arrayOr = (value) => (Array.isArray(value) ? value : []);
const token = () => `${Date.now().toString(36)}-${Math.random().toString(36).slice(2, 8)}`;

// ---- Bytes: Base64 and a small zip writer (entries stored as they are) ----

export function toBase64(bytes) {
  let text = '';
  for (let i = 0; i < bytes.length; i += 0x8000)
    text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
  return btoa(text);
}

function fromBase64(text) {
  const raw = atob(text);
  const bytes = new Uint8Array(raw.length);
  for (let i = 0; i < raw.length; i += 1) bytes[i] = raw.charCodeAt(i);
  return bytes;
}

const CRC_TABLE = (() => {
  const table = new Uint32Array(256);
  for (let n = 0; n < 256; n += 1) {
    let c = n;
    for (let k = 0; k < 8; k += 1) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    table[n] = c >>> 0;
  }
  return table;
})();

function crc32(bytes) {
  let c = 0xffffffff;
  for (let i = 0; i < bytes.length; i += 1) c = CRC_TABLE[(c ^ bytes[i]) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

// entries: [{name, data: Uint8Array}] -> the zip file's bytes. Names are UTF-8
// (flag bit 11); no compression, so the engine's reader takes them as they are.
export function makeZip(entries) {
  const encoder = new TextEncoder();
  const now = new Date();
  const time = (now.getHours() << 11) | (now.getMinutes() << 5) | (now.getSeconds() >> 1);
  const date = ((Math.max(1980, now.getFullYear()) - 1980) << 9) | ((now.getMonth() + 1) << 5) | now.getDate();
  const parts = [];
  const central = [];
  let offset = 0;
  for (const entry of entries) {
    const name = encoder.encode(entry.name);
    const crc = crc32(entry.data);
    const local = new DataView(new ArrayBuffer(30));
    local.setUint32(0, 0x04034b50, true);
    local.setUint16(4, 20, true);
    local.setUint16(6, 0x0800, true);
    local.setUint16(8, 0, true);
    local.setUint16(10, time, true);
    local.setUint16(12, date, true);
    local.setUint32(14, crc, true);
    local.setUint32(18, entry.data.length, true);
    local.setUint32(22, entry.data.length, true);
    local.setUint16(26, name.length, true);
    local.setUint16(28, 0, true);
    const head = new DataView(new ArrayBuffer(46));
    head.setUint32(0, 0x02014b50, true);
    head.setUint16(4, 20, true);
    head.setUint16(6, 20, true);
    head.setUint16(8, 0x0800, true);
    head.setUint16(10, 0, true);
    head.setUint16(12, time, true);
    head.setUint16(14, date, true);
    head.setUint32(16, crc, true);
    head.setUint32(20, entry.data.length, true);
    head.setUint32(24, entry.data.length, true);
    head.setUint16(28, name.length, true);
    head.setUint32(42, offset, true);
    parts.push(new Uint8Array(local.buffer), name, entry.data);
    central.push(new Uint8Array(head.buffer), name);
    offset += 30 + name.length + entry.data.length;
  }
  const centralSize = central.reduce((sum, part) => sum + part.length, 0);
  const end = new DataView(new ArrayBuffer(22));
  end.setUint32(0, 0x06054b50, true);
  end.setUint16(8, entries.length, true);
  end.setUint16(10, entries.length, true);
  end.setUint32(12, centralSize, true);
  end.setUint32(16, offset, true);
  const all = [...parts, ...central, new Uint8Array(end.buffer)];
  const out = new Uint8Array(all.reduce((sum, part) => sum + part.length, 0));
  let at = 0;
  for (const part of all) {
    out.set(part, at);
    at += part.length;
  }
  return out;
}

// A zip file's entries (stored or deflated) by name; entries that say they
// unpack to more than 64 MiB are left out.
async function readZip(bytes) {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  let end = -1;
  for (let i = bytes.length - 22; i >= Math.max(0, bytes.length - 22 - 0xffff); i -= 1)
    if (view.getUint32(i, true) === 0x06054b50) {
      end = i;
      break;
    }
  if (end < 0) throw new Error('not a zip file');
  const decoder = new TextDecoder();
  const entries = new Map();
  let at = view.getUint32(end + 16, true);
  for (let n = view.getUint16(end + 10, true); n > 0; n -= 1) {
    if (at + 46 > bytes.length || view.getUint32(at, true) !== 0x02014b50) throw new Error('a damaged zip file');
    const method = view.getUint16(at + 10, true);
    const packed = view.getUint32(at + 20, true);
    const size = view.getUint32(at + 24, true);
    const nameLength = view.getUint16(at + 28, true);
    const local = view.getUint32(at + 42, true);
    const name = decoder.decode(bytes.subarray(at + 46, at + 46 + nameLength));
    at += 46 + nameLength + view.getUint16(at + 30, true) + view.getUint16(at + 32, true);
    if (local + 30 > bytes.length) throw new Error('a damaged zip file');
    const start = local + 30 + view.getUint16(local + 26, true) + view.getUint16(local + 28, true);
    if (start + packed > bytes.length) throw new Error('a damaged zip file');
    const raw = bytes.subarray(start, start + packed);
    if (size > 64 * 1024 * 1024 || name.endsWith('/')) continue;
    if (method === 0) entries.set(name, raw);
    else if (method === 8 && typeof DecompressionStream === 'function') {
      const stream = new Blob([raw]).stream().pipeThrough(new DecompressionStream('deflate-raw'));
      entries.set(name, new Uint8Array(await new Response(stream).arrayBuffer()));
    }
  }
  return entries;
}

function newUuid() {
  const b = crypto.getRandomValues(new Uint8Array(16));
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const hex = [...b].map((x) => x.toString(16).padStart(2, '0')).join('');
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}

function readFile(input, report) {
  const file = input.files && input.files[0];
  if (!file) {
    report('Choose a file first.');
    return Promise.resolve(null);
  }
  return new Promise((resolve) => {
    const reader = new FileReader();
    reader.onload = () => {
      const bytes = new Uint8Array(reader.result);
      if (bytes.length === 0) {
        report(`${file.name} is empty.`);
        resolve(null);
      } else resolve({ name: file.name, bytes });
    };
    reader.onerror = () => {
      report(`${file.name} could not be read.`);
      resolve(null);
    };
    reader.readAsArrayBuffer(file);
  });
}

// ---- Names ----

function nodeTitle(node) {
  return node.title || node.label || (engine.catalogByType.get(node.type) || {}).name || node.type;
}

function effectName(type) {
  return (engine.catalogByType.get(type) || {}).name || type;
}

function presetName(id) {
  const preset = engine.presets.find((p) => p.id === id);
  return preset ? preset.name || '(unnamed)' : null;
}

function editableNodes() {
  const graph = activeGraph();
  if (!graph) return [];
  return (graph.nodes || []).filter((n) => !NOT_EDITABLE.has(n.id) && n.type !== SPLITTER && n.type !== MIXER
    && n.type !== 'splitter' && n.type !== 'mixer');
}

function selectedNode() {
  const nodes = editableNodes();
  return nodes.find((n) => n.id === selectedNodeId) || nodes[0] || null;
}

function archiveBaseName(fileName) {
  const lower = fileName.toLowerCase();
  for (const suffix of ['.quillmoor.presets', '.quillmoor.preset', '.presets', '.preset', '.zip'])
    if (lower.endsWith(suffix)) return fileName.slice(0, fileName.length - suffix.length);
  return fileName;
}

function setArchiveStatus(text) {
  lib.archiveStatus = text;
  changed('library');
}

function setLayoutStatus(text) {
  lib.layoutStatus = text;
  changed('library');
}

// ---- Preset archives ----

async function readChosenFile() {
  const chosen = await readFile($('#lib-archive-file'), setArchiveStatus);
  return chosen ? { name: chosen.name, data: toBase64(chosen.bytes) } : null;
}

async function installArchive() {
  const chosen = await readChosenFile();
  if (!chosen) return;
  const title = archiveBaseName(chosen.name);
  const message = {
    type: 'installPresetArchives',
    requestId: `lib-install-${token()}`,
    // Each installation is its own item, so each can be removed again.
    entry: { id: `archive-file-${token()}`, title, source: 'presetArchiveFile' },
    archives: [{ data: chosen.data, title }],
  };
  const folder = $('#lib-archive-folder').value.trim();
  if (folder) message.folder = folder;
  setArchiveStatus(`Installing ${chosen.name}…`);
  send(message);
}

async function tryArchive() {
  const chosen = await readChosenFile();
  if (!chosen) return;
  setArchiveStatus(`Opening ${chosen.name}…`);
  send({ type: 'startPresetArchiveSession', data: chosen.data, fileName: chosen.name });
}

function removePack(id, button) {
  // Two presses: the first arms, the second removes.
  if (removeArmedFor !== id) {
    removeArmedFor = id;
    button.textContent = 'Confirm remove';
    button.classList.add('danger');
    return;
  }
  removeArmedFor = null;
  send({ type: 'deleteInstalledPresetArchive', id });
}

// An archive is built from the presets as the engine sends them ("presetData")
// and the library files they use ("resourceData").
let exportJob = null;

function saveArchive() {
  const ids = engine.presets.map((p) => p.id).filter((id) => ticked.has(id));
  if (ids.length === 0) {
    setArchiveStatus('Tick the presets to put in the archive.');
    return;
  }
  const typed = $('#lib-export-name').value.trim();
  const id = token();
  exportJob = {
    name: typed || (ids.length === 1 ? presetName(ids[0]) : 'Presets') || 'Presets',
    order: ids,
    presets: new Map(),
    waiting: new Map(),    // requestId -> preset id or resource key
    files: new Map(),      // resource key -> {descriptor, data}
  };
  ids.forEach((presetId, index) => {
    const requestId = `lib-export-${id}-p${index}`;
    exportJob.waiting.set(requestId, presetId);
    send({ type: 'getPresetById', presetId, requestId });
  });
  setArchiveStatus(`Collecting ${ids.length} preset${ids.length === 1 ? '' : 's'}…`);
}

function graphsOf(preset) {
  const graphs = [];
  if (preset.graph) graphs.push(preset.graph);
  for (const scene of arrayOr(preset.scenes)) if (scene && scene.graph) graphs.push(scene.graph);
  return graphs;
}

function resourceEntry(type, id) {
  const library = engine.state && engine.state.resourceLibrary;
  return arrayOr(objectOr(library, {})[type]).find((entry) => entry && entry.id === id) || null;
}

function takePresetData(message) {
  const job = exportJob;
  if (!job || !job.waiting.has(message.requestId)) return;
  const presetId = job.waiting.get(message.requestId);
  job.waiting.delete(message.requestId);
  job.presets.set(presetId, message.preset);
  // The library files the preset loads travel inside the archive.
  for (const graph of graphsOf(objectOr(message.preset, {})))
    for (const node of arrayOr(graph.nodes))
      for (const ref of arrayOr(node.resources)) {
        if (!ref || !ref.resourceType || !ref.resourceId) continue;
        const key = `${ref.resourceType}:${ref.resourceId}`;
        if (job.files.has(key) || [...job.waiting.values()].includes(key)) continue;
        const requestId = `${message.requestId}-r${job.waiting.size}-${job.files.size}`;
        job.waiting.set(requestId, key);
        send({ type: 'requestResourceData', requestId, resourceType: ref.resourceType, resourceId: ref.resourceId });
      }
  finishArchive();
}

function takeResourceData(message) {
  const job = exportJob;
  if (!job || !job.waiting.has(message.requestId)) return;
  const key = job.waiting.get(message.requestId);
  job.waiting.delete(message.requestId);
  const entry = resourceEntry(message.resourceType, message.resourceId);
  job.files.set(key, {
    descriptor: {
      id: message.resourceId, type: message.resourceType,
      name: (entry && entry.name) || message.resourceId,
      category: (entry && entry.category) || '',
    },
    fileName: String(message.fileName || message.resourceId),
    data: fromBase64(String(message.data || '')),
  });
  finishArchive();
}

function failArchive(message) {
  const job = exportJob;
  if (!job || !job.waiting.has(message.requestId)) return;
  exportJob = null;
  const what = job.waiting.get(message.requestId);
  setArchiveStatus(`The archive was not saved: ${what} — ${message.detail || message.message || 'not available'}`);
}

function finishArchive() {
  const job = exportJob;
  if (!job || job.waiting.size > 0) return;
  exportJob = null;
  const encoder = new TextEncoder();
  const files = [];
  const used = new Set();
  for (const file of job.files.values()) {
    // One file name per resource inside the archive.
    let fileName = file.fileName.replace(/[\\/]/g, '_') || 'resource';
    for (let n = 2; used.has(fileName.toLowerCase()); n += 1) fileName = `${n}-${file.fileName}`;
    used.add(fileName.toLowerCase());
    files.push({ descriptor: { ...file.descriptor, fileName }, data: file.data });
  }
  const presets = job.order.map((id) => job.presets.get(id)).filter((p) => p && typeof p === 'object');
  const single = presets.length === 1;
  const document = { resources: files.map((f) => f.descriptor) };
  if (single) document.preset = presets[0];
  else document.presets = presets;
  const entries = [{ name: single ? 'preset.json' : 'presets.json', data: encoder.encode(JSON.stringify(document)) }];
  for (const f of files) entries.push({ name: `resources/${f.descriptor.fileName}`, data: f.data });
  const extension = single ? '.quillmoor.preset' : '.quillmoor.presets';
  send({ type: 'savePresetArchive', data: toBase64(makeZip(entries)), fileName: `${job.name}${extension}` });
  setArchiveStatus('Choose where to save the archive…');
}

// ---- Effect presets ----

function presetsFor(type) {
  const user = arrayOr(lib.userPresets[type]).filter((p) => p && typeof p.id === 'string');
  const factory = arrayOr(lib.factoryPresets[type]).filter((p) => p && typeof p.id === 'string');
  return [...user.map((p) => ({ preset: p, factory: false })), ...factory.map((p) => ({ preset: p, factory: true }))];
}

function applyEffectPreset(node, presetId) {
  if (node && presetId) send({ type: 'applyEffectPreset', nodeId: node.id, effectType: node.type, presetId });
}

function saveEffectPreset() {
  const node = selectedNode();
  const input = $('#lib-effect-preset-name');
  const name = input.value.trim();
  if (!node || !name) {
    input.focus();
    return;
  }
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
    selectedNodeId = node.id;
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

// ---- Layouts ----

function splitKey(key) {
  const at = key.indexOf('::');
  return at < 0 ? { effectType: key, blendId: '' } : { effectType: key.slice(0, at), blendId: key.slice(at + 2) };
}

function saveLayout() {
  const node = selectedNode();
  const input = $('#lib-layout-name');
  const name = input.value.trim();
  if (!node || !name) {
    input.focus();
    return;
  }
  const entry = engine.catalogByType.get(node.type);
  const blendId = node.config && typeof node.config.blendId === 'string' ? node.config.blendId : '';
  const layout = {
    name, effectType: node.type, blendId,
    controls: arrayOr(entry && entry.parameters).map((p) => p.key),
    images: [],
  };
  send({ type: 'saveEffectLayout', effectType: node.type, blendId, layout, isNewLayout: true, referencedImageIds: [] });
  input.value = '';
}

function resaveLayout(key, entry, layout) {
  const { effectType, blendId } = splitKey(key);
  send({ type: 'saveEffectLayout', effectType, blendId, layoutId: entry.layoutId, layout });
}

// The image the engine copied for a layout is added to that layout's images.
let imageFor = null;
function takeLayoutImage(message) {
  if (message.purpose !== 'library' || !imageFor) return;
  const { key, entry } = imageFor;
  imageFor = null;
  const layout = { ...objectOr(entry.layout, {}) };
  layout.images = [...arrayOr(layout.images), { imageId: message.imageId, fileName: message.fileName }];
  resaveLayout(key, entry, layout);
  send({ type: 'requestLayoutImages' });
}

function exportLayout(key, entry) {
  const layout = objectOr(entry.layout, {});
  const text = JSON.stringify(layout);
  const encoder = new TextEncoder();
  const images = [];
  const files = [];
  // The layout's own images go with it, each file named by its identifier.
  for (const image of lib.images) {
    if (!image || typeof image.imageId !== 'string' || !text.includes(`"${image.imageId}"`)) continue;
    const comma = String(image.dataUrl || '').indexOf(',');
    if (comma < 0) continue;
    const dot = String(image.fileName || '').lastIndexOf('.');
    const fileName = `${image.imageId}${dot > 0 ? image.fileName.slice(dot) : '.png'}`.replace(/[\\/]/g, '_');
    images.push({ imageId: image.imageId, fileName });
    files.push({ name: `images/${fileName}`, data: fromBase64(image.dataUrl.slice(comma + 1)) });
  }
  const entries = [{ name: 'layout.json', data: encoder.encode(JSON.stringify({ ...splitKey(key), layout, images })) }, ...files];
  const base = String(layout.name || entry.layoutId).replace(/[\\/:*?"<>|]/g, '_');
  send({ type: 'exportEffectLayout', data: toBase64(makeZip(entries)), fileName: `${base}.vornlayout.zip` });
}

// A layout archive (as exported above) becomes a new user layout: its images
// first, into the new layout's folder, then the layout itself.
async function importLayout() {
  const chosen = await readFile($('#lib-layout-file'), setLayoutStatus);
  if (!chosen) return;
  let document = null;
  let entries = null;
  try {
    entries = await readZip(chosen.bytes);
    const text = entries.get('layout.json');
    document = text ? JSON.parse(new TextDecoder().decode(text)) : null;
  } catch (error) {
    setLayoutStatus(`${chosen.name} could not be read: ${error.message}`);
    return;
  }
  const layout = objectOr(document && document.layout, null);
  const effectType = document && typeof document.effectType === 'string' ? document.effectType
    : layout && typeof layout.effectType === 'string' ? layout.effectType : '';
  if (!layout || !effectType) {
    setLayoutStatus(`${chosen.name} is not a layout archive.`);
    return;
  }
  const blendId = typeof document.blendId === 'string' ? document.blendId : '';
  const layoutId = newUuid();
  for (const [name, data] of entries) {
    if (!name.startsWith('images/') || data.length === 0) continue;
    const fileName = name.split('/').pop();
    const dot = fileName.lastIndexOf('.');
    const imageId = dot > 0 ? fileName.slice(0, dot) : fileName;
    if (imageId) send({ type: 'saveLayoutImage', imageId, fileName, data: toBase64(data), layoutId });
  }
  send({ type: 'saveEffectLayout', effectType, blendId, layoutId, layout: { ...layout, layoutId } });
  send({ type: 'requestLayoutImages' });
  $('#lib-layout-file').value = '';
}

// ---- Drawing ----

// Redraws a list; the control that had the focus gets it back in the new list.
let redrawing = false;
function keepFocus(root, draw) {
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

function renderArchives() {
  const session = lib.session;
  $('#lib-session-text').textContent = session.active
    ? `Trying ${session.archiveName || 'an archive'} (${session.presetCount || 0} preset${session.presetCount === 1 ? '' : 's'}); your own presets come back when the session ends.`
    : 'No archive is being tried.';
  $('[data-action="end-archive-session"]').hidden = !session.active;
  // Presets installed while an archive is tried would go with its session.
  $('[data-action="install-archive"]').disabled = !!session.active;
  $('#lib-archive-status').textContent = lib.archiveStatus;
  keepFocus($('#lib-packs'), drawPacks);
  keepFocus($('#lib-export-list'), drawExportList);
}

function drawPacks() {
  const list = $('#lib-packs');
  const items = lib.packs.filter((p) => p && typeof p === 'object' && typeof p.id === 'string').map((pack) => {
    const ids = arrayOr(pack.presetIds).filter((id) => typeof id === 'string');
    const when = typeof pack.importedAt === 'string' ? pack.importedAt.replace('T', ' ').replace('Z', ' UTC') : '';
    const remove = el('button', { type: 'button', text: removeArmedFor === pack.id ? 'Confirm remove' : 'Remove',
                                  class: removeArmedFor === pack.id ? 'danger' : undefined,
                                  'aria-label': `Remove ${pack.title || pack.id}`, 'data-action': 'remove-archive' });
    remove.addEventListener('click', () => removePack(pack.id, remove));
    remove.addEventListener('blur', () => {
      if (redrawing || removeArmedFor !== pack.id) return;
      removeArmedFor = null;
      remove.textContent = 'Remove';
      remove.classList.remove('danger');
    });
    const presets = el('ul', { class: 'lib-pack-presets', 'aria-label': `Presets of ${pack.title || pack.id}` },
      ...ids.map((id) => {
        const name = presetName(id);
        const load = el('button', { type: 'button', text: 'Load', 'aria-label': `Load ${name || id}`,
                                    'data-action': 'load-archive-preset', 'data-preset-id': id, disabled: name === null });
        load.addEventListener('click',
          () => guardUnsaved('before loading another preset', () => send({ type: 'loadPreset', presetId: id })));
        return el('li', { 'data-preset-id': id, class: engine.state && engine.state.activePresetId === id ? 'active' : undefined },
          el('span', { text: name === null ? `${id} (deleted)` : name }), load);
      }));
    return el('li', { class: 'lib-pack', 'data-pack-id': pack.id },
      el('div', { class: 'row' }, el('strong', { text: pack.title || pack.id }),
        el('span', { class: 'muted', text: `${ids.length} preset${ids.length === 1 ? '' : 's'}${when ? ` · ${when}` : ''}` }),
        el('span', { class: 'spacer' }), remove),
      presets);
  });
  list.replaceChildren(...items);
  if (items.length === 0) list.append(el('li', { class: 'empty', text: 'No archives installed' }));
}

function drawExportList() {
  const exportList = $('#lib-export-list');
  for (const id of [...ticked]) if (!engine.presets.some((p) => p.id === id)) ticked.delete(id);
  exportList.replaceChildren(...engine.presets.map((p) => {
    const box = el('input', { type: 'checkbox', id: `lib-export-${p.id}`, checked: ticked.has(p.id) });
    box.addEventListener('change', () => {
      if (box.checked) ticked.add(p.id);
      else ticked.delete(p.id);
    });
    return el('li', {}, box, el('label', { for: `lib-export-${p.id}`, text: p.name || '(unnamed)' }));
  }));
}

function renderNodes() {
  const select = $('#lib-node');
  const nodes = editableNodes();
  const node = selectedNode();
  selectedNodeId = node ? node.id : null;
  select.replaceChildren(...nodes.map((n) => el('option', { value: n.id, text: `${nodeTitle(n)} (${effectName(n.type)})` })));
  if (node) select.value = node.id;
  select.disabled = nodes.length === 0;
  for (const action of ['save-effect-preset', 'save-layout']) $(`[data-action="${action}"]`).disabled = !node;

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

function renderLayouts() {
  $('#lib-layout-status').textContent = lib.layoutStatus;
  const byType = objectOr(lib.layouts.byEffectType, {});
  const groups = Object.keys(byType).sort().map((key) => {
    const { effectType, blendId } = splitKey(key);
    const entries = arrayOr(byType[key]).filter((e) => e && typeof e.layoutId === 'string');
    return el('li', { class: 'lib-layout-group', 'data-layout-key': key },
      el('strong', { text: `${effectName(effectType)}${blendId ? ` · blend ${blendId}` : ''}` }),
      el('ul', { 'aria-label': `Layouts of ${effectName(effectType)}` }, ...entries.map((entry) => {
        const layout = objectOr(entry.layout, {});
        const name = layout.name || entry.layoutId;
        const row = el('li', { 'data-layout-id': entry.layoutId }, el('span', { text: name }),
          el('span', { class: 'muted', text: [entry.isFactory ? 'factory' : '', entry.isDefault ? 'default' : ''].filter(Boolean).join(' · ') }),
          el('span', { class: 'spacer' }));
        const button = (text, action, label, handler) => {
          const b = el('button', { type: 'button', text, 'aria-label': `${label} ${name}`, 'data-action': action });
          b.addEventListener('click', handler);
          row.append(b);
        };
        if (!entry.isFactory) {
          if (!entry.isDefault) button('Make default', 'default-layout', 'Make default', () => resaveLayout(key, entry, layout));
          button('Add image…', 'layout-image', 'Add an image to', () => {
            imageFor = { key, entry };
            send({ type: 'browseLayoutImage', purpose: 'library', layerIndex: 0, paramKey: '', layoutId: entry.layoutId });
          });
        }
        button('Export…', 'export-layout', 'Export', () => exportLayout(key, entry));
        if (!entry.isFactory)
          button('Delete', 'delete-layout', 'Delete layout', () => send({ type: 'deleteLayout', effectType, blendId, layoutId: entry.layoutId }));
        return row;
      })));
  });
  const list = $('#lib-layouts');
  keepFocus(list, () => {
    list.replaceChildren(...groups);
    if (groups.length === 0) list.append(el('li', { class: 'empty', text: 'No layouts yet' }));
  });

  const images = $('#lib-images');
  images.replaceChildren(...lib.images.filter((i) => i && typeof i.dataUrl === 'string' && i.dataUrl.startsWith('data:image/'))
    .map((image) => el('figure', {}, el('img', { src: image.dataUrl, alt: image.imageId }),
      el('figcaption', { text: image.imageId }))));
  if (images.childElementCount === 0) images.append(el('p', { class: 'empty', text: 'No layout images' }));
}

function render() {
  renderArchives();
  renderNodes();
  renderLayouts();
}

function skeleton() {
  const button = (text, action, extra = {}) => el('button', { type: 'button', text, 'data-action': action, ...extra });
  const archives = el('section', { class: 'card lib-archives', 'aria-label': 'Preset archives' },
    el('h2', { text: 'Preset archives' }),
    el('div', { class: 'field' }, el('label', { for: 'lib-archive-file', text: 'Archive file' }),
      el('input', { type: 'file', id: 'lib-archive-file', accept: '.preset,.presets,.zip' })),
    el('div', { class: 'field' }, el('label', { for: 'lib-archive-folder', text: 'Folder for its presets' }),
      el('input', { type: 'text', id: 'lib-archive-folder', placeholder: 'None', spellcheck: 'false' })),
    el('div', { class: 'row' }, button('Install', 'install-archive'), button('Try without installing', 'try-archive')),
    el('div', { class: 'row lib-session' }, el('span', { id: 'lib-session-text' }),
      button('End session', 'end-archive-session', { hidden: true })),
    el('p', { id: 'lib-archive-status', class: 'lib-status', role: 'status' }),
    el('h3', { text: 'Installed' }),
    el('ul', { id: 'lib-packs', class: 'lib-list', 'aria-label': 'Installed archives' }),
    el('details', { class: 'lib-export' }, el('summary', { text: 'Save presets as an archive' }),
      el('div', { class: 'field' }, el('label', { for: 'lib-export-name', text: 'Archive name' }),
        el('input', { type: 'text', id: 'lib-export-name', spellcheck: 'false' })),
      el('ul', { id: 'lib-export-list', class: 'lib-list lib-checks', 'aria-label': 'Presets to save' }),
      button('Save archive…', 'save-archive')));

  const effects = el('section', { class: 'card lib-effects', 'aria-label': 'Effect presets' },
    el('h2', { text: 'Effect presets' }),
    el('div', { class: 'field' }, el('label', { for: 'lib-node', text: 'Effect' }), el('select', { id: 'lib-node' })),
    el('div', { class: 'field' }, el('label', { for: 'lib-effect-preset-name', text: 'Preset name' }),
      el('input', { type: 'text', id: 'lib-effect-preset-name', spellcheck: 'false' })),
    el('div', { class: 'row' }, button('Save its settings', 'save-effect-preset')),
    el('ul', { id: 'lib-effect-presets', class: 'lib-list', 'aria-label': 'Effect presets of the chosen effect' }));

  const layouts = el('section', { class: 'card lib-layouts', 'aria-label': 'Effect layouts' },
    el('h2', { text: 'Effect layouts' }),
    el('div', { class: 'field' }, el('label', { for: 'lib-layout-name', text: 'Layout name' }),
      el('input', { type: 'text', id: 'lib-layout-name', spellcheck: 'false' })),
    el('div', { class: 'row' }, button('Save a layout for the chosen effect', 'save-layout')),
    el('div', { class: 'field' }, el('label', { for: 'lib-layout-file', text: 'Layout archive' }),
      el('input', { type: 'file', id: 'lib-layout-file', accept: '.zip' })),
    el('div', { class: 'row' }, button('Import layout', 'import-layout')),
    el('p', { id: 'lib-layout-status', class: 'lib-status', role: 'status' }),
    el('ul', { id: 'lib-layouts', class: 'lib-list', 'aria-label': 'Effect layouts' }),
    el('h3', { text: 'Layout images' }),
    el('div', { id: 'lib-images', class: 'lib-images' }));

  $('#library').replaceChildren(archives, effects, layouts);
  $('[data-action="install-archive"]').addEventListener('click', installArchive);
  $('[data-action="try-archive"]').addEventListener('click', tryArchive);
  $('[data-action="end-archive-session"]').addEventListener('click', () => send({ type: 'endPresetArchiveSession' }));
  $('[data-action="save-archive"]').addEventListener('click', saveArchive);
  $('[data-action="save-effect-preset"]').addEventListener('click', saveEffectPreset);
  $('#lib-effect-preset-name').addEventListener('keydown', (event) => { if (event.key === 'Enter') saveEffectPreset(); });
  $('[data-action="save-layout"]').addEventListener('click', saveLayout);
  $('[data-action="import-layout"]').addEventListener('click', importLayout);
  $('#lib-layout-name').addEventListener('keydown', (event) => { if (event.key === 'Enter') saveLayout(); });
  $('#lib-node').addEventListener('change', (event) => {
    selectedNodeId = event.target.value;
    renderNodes();
  });
}

// ---- Messages ----

function listen() {
  on('state', (message) => {
    const settings = objectOr(message.appSettings, null);
    if (settings) lib.packs = arrayOr(settings[INSTALLED]);
    if (message.presetArchiveSession && typeof message.presetArchiveSession === 'object')
      lib.session = message.presetArchiveSession;
    changed('library');
  });
  on('appSettingChanged', (message) => {
    if (message.key !== INSTALLED) return;
    lib.packs = arrayOr(message.value);
    changed('library');
  });
  on('presetArchivesInstalled', (message) => {
    const count = arrayOr(message.presetIds).length;
    setArchiveStatus(`Installed ${count} preset${count === 1 ? '' : 's'} and ${message.resourceCount || 0} new file${message.resourceCount === 1 ? '' : 's'}.`);
    $('#lib-archive-file').value = '';
  });
  on('presetArchivesInstallFailed', (message) => setArchiveStatus(`${message.message}: ${message.detail}`));
  on('installedPresetArchiveDeleted', (message) => {
    const count = arrayOr(message.presetIds).length;
    setArchiveStatus(`Removed ${count} preset${count === 1 ? '' : 's'}.`);
  });
  const takeSession = (message) => {
    lib.session = { active: !!message.active, archiveName: message.archiveName, archiveKey: message.archiveKey,
                    presetCount: message.presetCount };
    setArchiveStatus(message.active ? `Trying ${message.archiveName}.` : 'The archive session has ended.');
  };
  on('presetArchiveSessionStarted', takeSession);
  on('presetArchiveSessionEnded', takeSession);
  on('presetArchiveSessionFailed', (message) => setArchiveStatus(`The archive could not be opened: ${message.message}`));
  on('presetExportSaved', (message) => setArchiveStatus(`Archive saved as ${message.path}`));
  on('presetExportFailed', (message) => setArchiveStatus(`The archive was not saved: ${message.message}`));
  on('presetData', takePresetData);
  on('resourceData', takeResourceData);
  on('resourceDataFailed', failArchive);
  on('error', failArchive);

  on('effectPresets', (message) => {
    lib.userPresets = objectOr(message.byEffectType, {});
    lib.factoryPresets = objectOr(message.factoryByEffectType, {});
    refreshCardSelects();
    changed('library');
  });

  on('layoutLibraryLoaded', (message) => {
    const library = objectOr(message.layoutLibrary, {});
    lib.layouts = { byEffectType: objectOr(library.byEffectType, {}), defaults: objectOr(library.defaults, {}) };
    changed('library');
  });
  on('layoutSaved', (message) => setLayoutStatus(`Saved layout ${objectOr(message.layout, {}).name || message.layoutId}.`));
  on('layoutImagesLoaded', (message) => {
    lib.images = arrayOr(message.images);
    changed('library');
  });
  on('layoutImageSelected', takeLayoutImage);
  on('layoutExportSaved', (message) => setLayoutStatus(`Layout exported as ${message.path}`));
  on('layoutExportFailed', (message) => setLayoutStatus(`The layout was not exported: ${message.message}`));
}

export function initLibrary() {
  skeleton();
  listen();
  addNodeCardTool(cardTool);
  subscribe('library', render);
  subscribe('presets', renderArchives);
  subscribe('preset', () => {
    renderArchives();
    renderNodes();
  });
  subscribe('catalog', render);
  render();
  send({ type: 'getEffectPresets' });
  send({ type: 'requestLayoutImages' });
  // What the scripted sessions read back.
  if (window.__quillmoor) window.__quillmoor.library = lib;
}
