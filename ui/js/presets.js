// The preset bar (name, dirty mark, save, save as, new, scenes) and the preset
// browser (search, folders, load, delete). The list selection and the search
// text are the only things held here, and they are not engine state.
import { send } from './bridge.js';
import { engine, subscribe } from './store.js';
import { $, el } from './controls.js';
import { guardUnsaved, initUnsaved } from './unsaved.js';

let selectedPresetId = null;

export function selectedPreset() {
  return selectedPresetId;
}

function activePreset() {
  return engine.state && engine.state.preset ? engine.state.preset : null;
}

function folderEntries() {
  // Folders may nest ("children"); they are listed flat, indented.
  const out = [];
  const walk = (folders, depth) => {
    for (const folder of folders || []) {
      if (!folder || typeof folder !== 'object' || typeof folder.id !== 'string') continue;
      out.push({ folder, depth });
      walk(folder.children, depth + 1);
    }
  };
  walk(engine.folders, 0);
  return out;
}

function findFolder(id) {
  const entry = folderEntries().find((e) => e.folder.id === id);
  return entry ? entry.folder : null;
}

function visiblePresets() {
  const query = $('#preset-search').value.trim().toLowerCase();
  const folder = engine.activeFolderId !== '__all__' ? findFolder(engine.activeFolderId) : null;
  const inFolder = folder && Array.isArray(folder.presetIds) ? new Set(folder.presetIds) : null;
  return engine.presets.filter((p) => {
    if (inFolder && !inFolder.has(p.id)) return false;
    if (!query) return true;
    return `${p.name} ${p.category}`.toLowerCase().includes(query);
  });
}

function renderList() {
  const list = $('#preset-list');
  const presets = visiblePresets();
  const activeId = engine.state && engine.state.activePresetId;
  if (!presets.some((p) => p.id === selectedPresetId)) selectedPresetId = presets.length ? presets[0].id : null;
  list.replaceChildren(...presets.map((p) => {
    const item = el('li', {
      role: 'option', id: `preset-${p.id}`, 'data-preset-id': p.id,
      'aria-selected': p.id === selectedPresetId ? 'true' : 'false',
      class: p.id === activeId ? 'active' : undefined,
    }, el('span', { text: p.name || '(unnamed)' }), el('span', { class: 'source', text: p.source || '' }));
    item.addEventListener('click', () => select(p.id));
    item.addEventListener('dblclick', () => load(p.id));
    return item;
  }));
  if (presets.length === 0) list.append(el('li', { class: 'empty', text: 'No presets' }));
  if (selectedPresetId) list.setAttribute('aria-activedescendant', `preset-${selectedPresetId}`);
  else list.removeAttribute('aria-activedescendant');

  const folderSelect = $('#folder-select');
  const options = [el('option', { value: '__all__', text: 'All presets' })];
  for (const { folder, depth } of folderEntries())
    options.push(el('option', { value: folder.id, text: `${'  '.repeat(depth)}${folder.name || folder.id}` }));
  folderSelect.replaceChildren(...options);
  folderSelect.value = engine.activeFolderId;
}

function select(id) {
  selectedPresetId = id;
  for (const item of document.querySelectorAll('#preset-list li[data-preset-id]'))
    item.setAttribute('aria-selected', item.dataset.presetId === id ? 'true' : 'false');
  $('#preset-list').setAttribute('aria-activedescendant', `preset-${id}`);
  const item = document.getElementById(`preset-${id}`);
  if (item) item.scrollIntoView({ block: 'nearest' });
}

function load(id) {
  if (!id) return;
  guardUnsaved('before loading another preset', () => send({ type: 'loadPreset', presetId: id }));
}

function renderPreset() {
  const preset = activePreset();
  const name = $('#preset-name');
  if (document.activeElement !== name) name.value = preset ? preset.name || '' : '';
  renderDirty();

  const scenes = preset && Array.isArray(preset.scenes) ? preset.scenes : [];
  const sceneSelect = $('#scene-select');
  sceneSelect.replaceChildren(...scenes.map((s) => el('option', { value: s.id, text: s.title || s.id })));
  const sceneId = engine.state && engine.state.activeSceneId;
  if (sceneId) sceneSelect.value = sceneId;
  const scene = scenes.find((s) => s.id === sceneId);
  const title = $('#scene-title');
  if (document.activeElement !== title) title.value = scene ? scene.title || '' : '';
  $('[data-action="remove-scene"]').disabled = scenes.length < 2;
  for (const control of [sceneSelect, title, $('[data-action="add-scene"]')]) control.disabled = !preset;
  renderList();
}

function renderDirty() {
  const dirty = !!(engine.state && engine.state.activePresetDirty);
  $('#dirty-mark').hidden = !dirty;
}

function save(asNew) {
  const preset = activePreset();
  const name = $('#preset-name').value.trim() || (preset && preset.name) || 'New Preset';
  const message = { type: 'savePreset', name, category: (preset && preset.category) || 'User' };
  if (asNew) message.saveMode = 'save-as';
  else if (engine.state && engine.state.activePresetId) message.presetId = engine.state.activePresetId;
  send(message);
}

function addFolder() {
  const input = $('#folder-name');
  const name = input.value.trim();
  if (!name) return;
  const id = `folder-${Date.now().toString(36)}-${Math.random().toString(36).slice(2, 8)}`;
  const folders = [...engine.folders, { id, name, presetIds: [], children: [] }];
  send({ type: 'setPresetFolders', folders, activeFolderId: engine.activeFolderId });
  send({ type: 'getPresetFolders' });
  input.value = '';
}

function fileSelectedPreset() {
  const folderId = engine.activeFolderId;
  if (!selectedPresetId || folderId === '__all__') return;
  const copy = JSON.parse(JSON.stringify(engine.folders));
  const walk = (folders) => {
    for (const folder of folders || []) {
      if (folder && folder.id === folderId) {
        folder.presetIds = Array.isArray(folder.presetIds) ? folder.presetIds : [];
        if (!folder.presetIds.includes(selectedPresetId)) folder.presetIds.push(selectedPresetId);
      } else if (folder) walk(folder.children);
    }
  };
  walk(copy);
  send({ type: 'setPresetFolders', folders: copy, activeFolderId: folderId });
  send({ type: 'getPresetFolders' });
}

let deleteArmedFor = null;
function deleteSelected(button) {
  if (!selectedPresetId) return;
  // Two presses: the first arms, the second deletes.
  if (deleteArmedFor !== selectedPresetId) {
    deleteArmedFor = selectedPresetId;
    button.textContent = 'Confirm delete';
    button.classList.add('danger');
    return;
  }
  send({ type: 'deletePreset', presetId: selectedPresetId });
  deleteArmedFor = null;
  button.textContent = 'Delete';
  button.classList.remove('danger');
}

export function initPresets() {
  subscribe('preset', renderPreset);
  subscribe('dirty', renderDirty);
  subscribe('presets', renderList);

  $('[data-action="save-preset"]').addEventListener('click', () => save(false));
  $('[data-action="save-preset-as"]').addEventListener('click', () => save(true));
  $('[data-action="new-preset"]').addEventListener('click',
    () => guardUnsaved('before starting a new preset', () => send({ type: 'newPreset' })));
  initUnsaved({ save: () => save(false) });
  $('#preset-name').addEventListener('keydown', (event) => {
    if (event.key === 'Enter') save(false);
  });
  $('[data-action="load-preset"]').addEventListener('click', () => load(selectedPresetId));
  const deleteButton = $('[data-action="delete-preset"]');
  deleteButton.addEventListener('click', () => deleteSelected(deleteButton));
  deleteButton.addEventListener('blur', () => {
    deleteArmedFor = null;
    deleteButton.textContent = 'Delete';
    deleteButton.classList.remove('danger');
  });
  $('[data-action="add-folder"]').addEventListener('click', addFolder);
  $('[data-action="file-preset"]').addEventListener('click', fileSelectedPreset);
  $('#preset-search').addEventListener('input', renderList);
  $('#folder-select').addEventListener('change', (event) => {
    send({ type: 'setPresetFolders', folders: engine.folders, activeFolderId: event.target.value });
    send({ type: 'getPresetFolders' });
  });

  const list = $('#preset-list');
  list.addEventListener('keydown', (event) => {
    const presets = visiblePresets();
    const at = presets.findIndex((p) => p.id === selectedPresetId);
    if (event.key === 'ArrowDown' || event.key === 'ArrowUp') {
      event.preventDefault();
      const next = presets[Math.min(presets.length - 1, Math.max(0, at + (event.key === 'ArrowDown' ? 1 : -1)))];
      if (next) select(next.id);
    } else if (event.key === 'Enter') {
      event.preventDefault();
      load(selectedPresetId);
    }
  });

  $('#scene-select').addEventListener('change', (event) => send({ type: 'selectScene', sceneId: event.target.value }));
  const title = $('#scene-title');
  const rename = () => {
    const sceneId = engine.state && engine.state.activeSceneId;
    const text = title.value.trim();
    if (sceneId && text) send({ type: 'renameScene', sceneId, title: text });
  };
  title.addEventListener('change', rename);
  title.addEventListener('keydown', (event) => { if (event.key === 'Enter') rename(); });
  $('[data-action="add-scene"]').addEventListener('click', () => send({ type: 'addScene' }));
  $('[data-action="remove-scene"]').addEventListener('click', () => {
    const sceneId = engine.state && engine.state.activeSceneId;
    if (sceneId) send({ type: 'removeScene', sceneId });
  });
}
