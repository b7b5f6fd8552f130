// The Library's preset archives: install one, try one without installing,
// remove an installed one, and save a set of presets as an archive. Every list
// comes from the engine's messages; the page only reads the archive file the
// player picks and packs the files it saves.
import { send, on } from './bridge.js';
import { engine, subscribe, changed } from './store.js';
import { guardUnsaved } from './unsaved.js';
import { $, el } from './controls.js';
import { toBase64, fromBase64, makeZip, readFile } from './files.js';
import { lib, objectOr, arrayOr, presetName, keepFocus, isRedrawing, addLibrarySection, actionButton } from './library.js';
import { archiveBaseName, factoryArchives, sortByShownName, shownName } from './presetlist.js';

const INSTALLED = 'toneSharing.installedPacks';

// Held by the page only while the player works: the presets ticked for an
// archive, the installed archive whose Remove was pressed once, and the
// factory archives whose presets are unfolded.
const ticked = new Set();
let removeArmedFor = null;
const openFactoryArchives = new Set();

const token = () => `${Date.now().toString(36)}-${Math.random().toString(36).slice(2, 8)}`;

function setArchiveStatus(text) {
  lib.archiveStatus = text;
  changed('library');
}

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
  const ids = sortByShownName(engine.presets).map((p) => p.id).filter((id) => ticked.has(id));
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

// ---- Drawing ----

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

function loadButton(id, name) {
  const load = el('button', { type: 'button', text: 'Load', 'aria-label': `Load ${name || id}`,
                              'data-action': 'load-archive-preset', 'data-preset-id': id, disabled: name === null });
  load.addEventListener('click',
    () => guardUnsaved('before loading another preset', () => send({ type: 'loadPreset', presetId: id })));
  return load;
}

function presetItem(id, name) {
  return el('li', { 'data-preset-id': id, class: engine.state && engine.state.activePresetId === id ? 'active' : undefined },
    el('span', { text: name === null ? `${id} (deleted)` : name }), loadButton(id, name));
}

// The factory archives came with the program: listed with their presets,
// which stay as shipped, and without Remove.
function factoryItems() {
  const state = engine.state || {};
  return factoryArchives(engine.presets, state.resourceLibrary, engine.folders).map((archive) => {
    const count = archive.presets.length;
    // Folded by default (the factory has many); kept open across redraws.
    const details = el('details', { open: openFactoryArchives.has(archive.key) }, el('summary', { text: 'Presets' }),
      el('ul', { class: 'lib-pack-presets', 'aria-label': `Presets of ${archive.title}` },
        ...archive.presets.map((p) => presetItem(p.id, shownName(p)))));
    details.addEventListener('toggle', () => {
      if (details.open) openFactoryArchives.add(archive.key);
      else openFactoryArchives.delete(archive.key);
    });
    return el('li', { class: 'lib-pack', 'data-factory-archive': archive.key },
      el('div', { class: 'row' }, el('strong', { text: archive.title }),
        el('span', { class: 'muted', text: `${count} factory preset${count === 1 ? '' : 's'} · comes with the program` })),
      details);
  });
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
      if (isRedrawing() || removeArmedFor !== pack.id) return;
      removeArmedFor = null;
      remove.textContent = 'Remove';
      remove.classList.remove('danger');
    });
    const presets = el('ul', { class: 'lib-pack-presets', 'aria-label': `Presets of ${pack.title || pack.id}` },
      ...ids.map((id) => presetItem(id, presetName(id))));
    return el('li', { class: 'lib-pack', 'data-pack-id': pack.id },
      el('div', { class: 'row' }, el('strong', { text: pack.title || pack.id }),
        el('span', { class: 'muted', text: `${ids.length} preset${ids.length === 1 ? '' : 's'}${when ? ` · ${when}` : ''}` }),
        el('span', { class: 'spacer' }), remove),
      presets);
  });
  items.push(...factoryItems());
  list.replaceChildren(...items);
  if (items.length === 0) list.append(el('li', { class: 'empty', text: 'No archives installed' }));
}

function drawExportList() {
  const exportList = $('#lib-export-list');
  for (const id of [...ticked]) if (!engine.presets.some((p) => p.id === id)) ticked.delete(id);
  exportList.replaceChildren(...sortByShownName(engine.presets).map((p) => {
    const box = el('input', { type: 'checkbox', id: `lib-export-${p.id}`, checked: ticked.has(p.id) });
    box.addEventListener('change', () => {
      if (box.checked) ticked.add(p.id);
      else ticked.delete(p.id);
    });
    return el('li', {}, box, el('label', { for: `lib-export-${p.id}`, text: shownName(p) }));
  }));
}

function skeleton() {
  const archives = el('section', { class: 'card lib-archives', 'aria-label': 'Preset archives' },
    el('h2', { text: 'Preset archives' }),
    el('div', { class: 'field' }, el('label', { for: 'lib-archive-file', text: 'Archive file' }),
      el('input', { type: 'file', id: 'lib-archive-file', accept: '.preset,.presets,.zip' })),
    el('div', { class: 'field' }, el('label', { for: 'lib-archive-folder', text: 'Folder for its presets' }),
      el('input', { type: 'text', id: 'lib-archive-folder', placeholder: 'None', spellcheck: 'false' })),
    el('div', { class: 'row' }, actionButton('Install', 'install-archive'), actionButton('Try without installing', 'try-archive')),
    el('div', { class: 'row lib-session' }, el('span', { id: 'lib-session-text' }),
      actionButton('End session', 'end-archive-session', { hidden: true })),
    el('p', { id: 'lib-archive-status', class: 'lib-status', role: 'status' }),
    el('h3', { text: 'Installed' }),
    el('ul', { id: 'lib-packs', class: 'lib-list', 'aria-label': 'Installed archives' }),
    el('details', { class: 'lib-export' }, el('summary', { text: 'Save presets as an archive' }),
      el('div', { class: 'field' }, el('label', { for: 'lib-export-name', text: 'Archive name' }),
        el('input', { type: 'text', id: 'lib-export-name', spellcheck: 'false' })),
      el('ul', { id: 'lib-export-list', class: 'lib-list lib-checks', 'aria-label': 'Presets to save' }),
      actionButton('Save archive…', 'save-archive')));
  addLibrarySection(archives);
  $('[data-action="install-archive"]').addEventListener('click', installArchive);
  $('[data-action="try-archive"]').addEventListener('click', tryArchive);
  $('[data-action="end-archive-session"]').addEventListener('click', () => send({ type: 'endPresetArchiveSession' }));
  $('[data-action="save-archive"]').addEventListener('click', saveArchive);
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
}

export function initArchives() {
  skeleton();
  listen();
  subscribe('library', renderArchives);
  subscribe('presets', renderArchives);
  subscribe('preset', renderArchives);
  subscribe('catalog', renderArchives);
  renderArchives();
}
