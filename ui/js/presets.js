// The preset bar (name, dirty mark, save, save as, new, scenes) and the preset
// browser (search, folders, load, delete). The list selection and the search
// text are the only things held here, and they are not engine state.
// A factory preset stays as shipped: every save on it saves a copy of the
// player's own (the "Save a copy" dialog asks for its name).
import { send } from './bridge.js';
import { engine, subscribe } from './store.js';
import { $, el } from './controls.js';
import { guardUnsaved, initUnsaved } from './unsaved.js';
import { shownName, sortByShownName, isFactoryPreset, copyName, saveCategory } from './presetlist.js';

// One selection: the row that is framed and marked, which Delete acts on. It
// moves to the preset that becomes active (loaded, saved, new) and to the row
// the player picks.
let selectedPresetId = null;
let followedActiveId = null;
let nameShownFor = null;  // the active preset whose name the name field shows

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
  return sortByShownName(engine.presets.filter((p) => {
    if (inFolder && !inFolder.has(p.id)) return false;
    if (!query) return true;
    return `${p.name} ${p.category}`.toLowerCase().includes(query);
  }));
}

function activePresetId() {
  return (engine.state && engine.state.activePresetId) || null;
}

function isFactory(id, preset) {
  return isFactoryPreset(engine.presets, id, preset);
}

function renderList() {
  const list = $('#preset-list');
  const presets = visiblePresets();
  const activeId = activePresetId();
  // A narrow state broadcast carries no active preset; only another one moves the selection.
  const follows = !!activeId && activeId !== followedActiveId;
  if (follows) {
    followedActiveId = activeId;
    selectedPresetId = activeId;
    disarmDelete();
  }
  // A preset just saved is listed a moment later: it stays the selection
  // meanwhile (no row is framed, and Delete waits for the row).
  const waitingForRow = selectedPresetId === activeId && !engine.presets.some((p) => p.id === activeId);
  if (!waitingForRow && !presets.some((p) => p.id === selectedPresetId)) {
    selectedPresetId = presets.some((p) => p.id === activeId) ? activeId : presets.length ? presets[0].id : null;
    disarmDelete();
  }
  list.replaceChildren(...presets.map((p) => {
    const loaded = p.id === activeId;
    const item = el('li', {
      role: 'option', id: `preset-${p.id}`, 'data-preset-id': p.id,
      'aria-selected': p.id === selectedPresetId ? 'true' : 'false',
      class: loaded ? 'loaded' : undefined,
    }, el('span', { text: shownName(p) }),
    el('span', { class: 'source', text: [p.source || '', loaded ? 'loaded' : ''].filter(Boolean).join(' · ') }));
    item.addEventListener('click', () => select(p.id));
    item.addEventListener('dblclick', () => load(p.id));
    return item;
  }));
  if (presets.length === 0) list.append(el('li', { class: 'empty', text: 'No presets' }));
  if (selectedPresetId) list.setAttribute('aria-activedescendant', `preset-${selectedPresetId}`);
  else list.removeAttribute('aria-activedescendant');
  const selectedItem = selectedPresetId && document.getElementById(`preset-${selectedPresetId}`);
  if (follows && selectedItem) selectedItem.scrollIntoView({ block: 'nearest' });
  renderDeleteButton();

  const folderSelect = $('#folder-select');
  const options = [el('option', { value: '__all__', text: 'All presets' })];
  for (const { folder, depth } of folderEntries())
    options.push(el('option', { value: folder.id, text: `${'  '.repeat(depth)}${folder.name || folder.id}` }));
  folderSelect.replaceChildren(...options);
  folderSelect.value = engine.activeFolderId;
}

function select(id) {
  if (id !== selectedPresetId) disarmDelete();
  selectedPresetId = id;
  renderDeleteButton();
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
  // What the player is typing stays, until another preset becomes active.
  const id = activePresetId();
  if (document.activeElement !== name || (id && id !== nameShownFor)) name.value = preset ? preset.name || '' : '';
  if (id) nameShownFor = id;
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

// Save (asNew false) writes the active preset under its own id, Save as
// (true) a new one. On a factory preset both save a copy: under the name the
// player typed, or one the "Save a copy" dialog asks for (`ask`). `cancelled`
// runs when the player leaves that dialog without saving.
function save(asNew, { ask = !asNew, cancelled } = {}) {
  const preset = activePreset();
  const typed = $('#preset-name').value.trim();
  const name = typed || (preset && preset.name) || 'New Preset';
  const activeId = activePresetId();
  if (preset && isFactory(activeId, preset)) {
    if (ask || !typed || typed === preset.name) askCopy(preset, typed, cancelled);
    else saveCopy(name, 'User');
    return;
  }
  const message = { type: 'savePreset', name, category: saveCategory(preset && preset.category) };
  if (asNew) message.saveMode = 'save-as';
  else if (activeId) message.presetId = activeId;
  send(message);
}

function saveCopy(name, category) {
  send({ type: 'savePreset', name, category: saveCategory(category), saveMode: 'save-as' });
}

// ---- The "Save a copy" dialog ----

let copyDialog = null;
let copyCancelled = null;

function askCopy(preset, typed, cancelled) {
  copyCancelled = cancelled || null;
  $('#save-copy-question').textContent =
    `“${shownName(preset)}” is a factory preset and stays as shipped. Your changes are saved as a preset of your own.`;
  $('#save-copy-name').value = copyName(typed, preset.name);
  $('#save-copy-category').value = 'User';
  if (!copyDialog.open) copyDialog.showModal();
  $('#save-copy-name').select();
}

function closeCopy(saved) {
  const cancelled = copyCancelled;
  copyCancelled = null;
  if (copyDialog.open) copyDialog.close();
  if (!saved && cancelled) cancelled();
}

function confirmCopy() {
  const name = $('#save-copy-name').value.trim();
  if (!name) {
    $('#save-copy-name').focus();
    return;
  }
  closeCopy(true);
  saveCopy(name, $('#save-copy-category').value);
}

function buildCopyDialog() {
  copyDialog = $('#save-copy');
  const field = (id, label) => el('div', { class: 'field' }, el('label', { for: id, text: label }),
    el('input', { type: 'text', id, autocomplete: 'off', spellcheck: 'false' }));
  const button = (text, answer, extra = {}) => el('button', { type: 'button', text, 'data-answer': answer, ...extra });
  const saveButton = button('Save copy', 'save-copy', { class: 'primary' });
  const cancelButton = button('Cancel', 'cancel');
  copyDialog.replaceChildren(
    el('h2', { id: 'save-copy-title', text: 'Save a copy' }),
    el('p', { id: 'save-copy-question' }),
    field('save-copy-name', 'Name'), field('save-copy-category', 'Category'),
    el('div', { class: 'row unsaved-actions' }, saveButton, cancelButton));
  copyDialog.setAttribute('aria-describedby', 'save-copy-question');
  saveButton.addEventListener('click', confirmCopy);
  cancelButton.addEventListener('click', () => closeCopy(false));
  for (const input of copyDialog.querySelectorAll('input'))
    input.addEventListener('keydown', (event) => {
      if (event.key !== 'Enter') return;
      event.preventDefault();
      confirmCopy();
    });
  // Escape is Cancel.
  copyDialog.addEventListener('cancel', (event) => {
    event.preventDefault();
    closeCopy(false);
  });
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

// ---- Delete, in two clicks at one place ----

// The first click arms, the second deletes. The button keeps its place and
// size in every state (its width is that of its longest label, style.css),
// so the second click lands where the first did. On a factory preset it
// restores: the engine removes the stored item (and the preset's automation
// slots), the preset as shipped comes back in its place from the factory
// archive, and it is stored again at the next start.
let deleteArmedFor = null;

function deleteButton() {
  return $('[data-action="delete-preset"]');
}

function renderDeleteButton() {
  const button = deleteButton();
  const entry = engine.presets.find((p) => p.id === selectedPresetId);
  const factory = !!entry && isFactory(entry.id);
  const armed = !!selectedPresetId && deleteArmedFor === selectedPresetId;
  const text = factory ? (armed ? 'Confirm restore' : 'Restore') : (armed ? 'Confirm delete' : 'Delete');
  if (button.textContent !== text) button.textContent = text;
  button.classList.toggle('danger', armed);
  button.disabled = !entry;
  const name = entry ? shownName(entry) : '';
  button.setAttribute('aria-label', factory ? `Restore ${name} as shipped` : name ? `Delete ${name}` : 'Delete');
  // The note keeps its room when empty, so that the buttons above it stay put.
  $('#delete-note').textContent =
    factory ? 'Restore puts this factory preset back as shipped, without its automation slots.' : '';
}

function disarmDelete() {
  if (deleteArmedFor === null) return;
  deleteArmedFor = null;
  renderDeleteButton();
}

function deleteSelected() {
  if (!selectedPresetId) return;
  if (deleteArmedFor !== selectedPresetId) {
    deleteArmedFor = selectedPresetId;
    renderDeleteButton();
    return;
  }
  send({ type: 'deletePreset', presetId: selectedPresetId });
  deleteArmedFor = null;
  renderDeleteButton();
}

export function initPresets() {
  subscribe('preset', renderPreset);
  subscribe('dirty', renderDirty);
  subscribe('presets', renderList);

  buildCopyDialog();
  $('[data-action="save-preset"]').addEventListener('click', () => save(false));
  $('[data-action="save-preset-as"]').addEventListener('click', () => save(true));
  $('[data-action="new-preset"]').addEventListener('click',
    () => guardUnsaved('before starting a new preset', () => send({ type: 'newPreset' })));
  initUnsaved({ save: (cancelled) => save(false, { cancelled }) });
  // Enter saves under the typed name: on a factory preset, as a copy.
  $('#preset-name').addEventListener('keydown', (event) => {
    if (event.key === 'Enter') save(false, { ask: false });
  });
  $('[data-action="load-preset"]').addEventListener('click', () => load(selectedPresetId));
  deleteButton().addEventListener('click', deleteSelected);
  // Pressing elsewhere disarms.
  deleteButton().addEventListener('blur', disarmDelete);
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
