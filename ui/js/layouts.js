// The Library's effect layouts: save one for the chosen effect, make one the
// default, add images, export one as an archive with its images, import such
// an archive, delete one.
import { send, on } from './bridge.js';
import { engine, subscribe, changed } from './store.js';
import { $, el } from './controls.js';
import { toBase64, fromBase64, makeZip, readZip, newUuid, readFile } from './files.js';
import { lib, objectOr, arrayOr, effectName, selectedNode, keepFocus, addLibrarySection, actionButton, chosenNodeAndName } from './library.js';

function setLayoutStatus(text) {
  lib.layoutStatus = text;
  changed('library');
}

function splitKey(key) {
  const at = key.indexOf('::');
  return at < 0 ? { effectType: key, blendId: '' } : { effectType: key.slice(0, at), blendId: key.slice(at + 2) };
}

function saveLayout() {
  const chosen = chosenNodeAndName('#lib-layout-name');
  if (!chosen) return;
  const { node, name, input } = chosen;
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

function renderLayouts() {
  // Saving needs an effect chosen in the effect presets' list.
  $('[data-action="save-layout"]').disabled = !selectedNode();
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

function skeleton() {
  const layouts = el('section', { class: 'card lib-layouts', 'aria-label': 'Effect layouts' },
    el('h2', { text: 'Effect layouts' }),
    el('div', { class: 'field' }, el('label', { for: 'lib-layout-name', text: 'Layout name' }),
      el('input', { type: 'text', id: 'lib-layout-name', spellcheck: 'false' })),
    el('div', { class: 'row' }, actionButton('Save a layout for the chosen effect', 'save-layout')),
    el('div', { class: 'field' }, el('label', { for: 'lib-layout-file', text: 'Layout archive' }),
      el('input', { type: 'file', id: 'lib-layout-file', accept: '.zip' })),
    el('div', { class: 'row' }, actionButton('Import layout', 'import-layout')),
    el('p', { id: 'lib-layout-status', class: 'lib-status', role: 'status' }),
    el('ul', { id: 'lib-layouts', class: 'lib-list', 'aria-label': 'Effect layouts' }),
    el('h3', { text: 'Layout images' }),
    el('div', { id: 'lib-images', class: 'lib-images' }));
  addLibrarySection(layouts);
  $('[data-action="save-layout"]').addEventListener('click', saveLayout);
  $('[data-action="import-layout"]').addEventListener('click', importLayout);
  $('#lib-layout-name').addEventListener('keydown', (event) => { if (event.key === 'Enter') saveLayout(); });
}

function listen() {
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

export function initLayouts() {
  skeleton();
  listen();
  subscribe('library', renderLayouts);
  subscribe('preset', renderLayouts);
  subscribe('catalog', renderLayouts);
  renderLayouts();
  send({ type: 'requestLayoutImages' });
}
