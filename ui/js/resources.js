// The Library tab's files: the player's neural models and impulse responses
// as the resource library holds them (the full state's "resourceLibrary"),
// and import from a file on this computer, whose bytes the engine keeps in
// its library ("saveLocalLibraryResource" by content).
import { send, on } from './bridge.js';
import { engine, subscribe } from './store.js';
import { el, uniqueId } from './controls.js';
import { toBase64 } from './files.js';
import { libraryEntries } from './libraryentries.js';

const KINDS = [
  { type: 'nam', title: 'Amp and pedal models', accept: '.nam', none: 'No models yet: import a .nam file.' },
  { type: 'ir', title: 'Impulse responses', accept: '.wav,.aif,.aiff',
    none: 'No impulse responses yet: import a .wav file.' },
];

const shown = { library: undefined, status: '' };
const hook = { imported: [], failed: [] };

function fileName(entry) {
  const path = typeof entry.filePath === 'string' ? entry.filePath : '';
  const source = entry.metadata && typeof entry.metadata.sourceFileName === 'string' ? entry.metadata.sourceFileName : '';
  return source || path.split(/[\\/]/).pop() || '';
}

function setStatus(text) {
  shown.status = text;
  const status = document.getElementById('resources-status');
  if (status) status.textContent = text;
}

function stem(name) {
  const dot = name.lastIndexOf('.');
  return dot > 0 ? name.slice(0, dot) : name;
}

// Sends one file's bytes to the library; the engine answers "resourceImported"
// or "resourceImportFailed" and a full state with the new list.
export function importFile(type, file) {
  return file.arrayBuffer().then((buffer) => {
    const bytes = new Uint8Array(buffer);
    if (bytes.length === 0) {
      setStatus(`${file.name} is empty.`);
      return false;
    }
    setStatus(`Importing ${file.name}…`);
    send({ type: 'saveLocalLibraryResource', resourceType: type, fileName: file.name, name: stem(file.name),
           category: 'Local', metadata: { provider: 'local' }, data: toBase64(bytes) });
    return true;
  }, () => {
    setStatus(`${file.name} could not be read.`);
    return false;
  });
}

function kindCard(kind) {
  const inputId = uniqueId('res');
  const input = el('input', { type: 'file', id: inputId, accept: kind.accept, 'data-resource-type': kind.type });
  const button = el('button', { type: 'button', text: 'Import', 'data-action': `import-${kind.type}` });
  button.addEventListener('click', () => {
    const file = input.files && input.files[0];
    if (!file) {
      setStatus('Choose a file first.');
      return;
    }
    importFile(kind.type, file).then((sent) => { if (sent) input.value = ''; });
  });
  const entries = libraryEntries(engine.state && engine.state.resourceLibrary, kind.type);
  const list = el('ul', { class: 'lib-list', 'aria-label': kind.title, 'data-resource-list': kind.type },
    ...entries.map((entry) => el('li', { 'data-resource-id': entry.id },
      el('span', { text: entry.name || entry.id }),
      el('span', { class: 'muted', text: [entry.category, fileName(entry)].filter(Boolean).join(' · ') }),
      entry.fileMissing ? el('span', { class: 'error', text: 'file missing' }) : null)));
  if (entries.length === 0) list.append(el('li', { class: 'empty', text: kind.none }));
  return el('section', { class: 'card lib-resources', 'aria-label': kind.title },
    el('h2', { text: kind.title }), list,
    el('div', { class: 'field' }, el('label', { for: inputId, text: 'File' }), input),
    el('div', { class: 'row' }, button));
}

function render() {
  const library = engine.state ? engine.state.resourceLibrary : undefined;
  if (library === shown.library) return;
  shown.library = library;
  const status = el('p', { id: 'resources-status', class: 'lib-status', role: 'status', text: shown.status });
  const cards = KINDS.map(kindCard);
  cards[cards.length - 1].append(status);
  document.getElementById('resources').replaceChildren(...cards);
}

export function initResources() {
  subscribe('preset', render);
  on('resourceImported', (message) => {
    hook.imported.push(message.id);
    setStatus(`Imported ${message.name || message.id}.`);
  });
  on('resourceImportFailed', (message) => {
    hook.failed.push(message.detail || message.message);
    setStatus(`The file was not imported: ${message.detail || message.message || 'unknown error'}`);
  });
  render();
  hook.importFile = importFile;
  if (window.__quillmoor) window.__quillmoor.resources = hook;
}
