// What the preset list shows, without the DOM: the names and their order,
// which presets are the factory's, the name and category a save writes, and
// the factory archives the presets came from. Everything is read from the
// engine's messages ("presetList", the full state's "resourceLibrary",
// "presetFolders").

export const shownName = (preset) => (preset && preset.name) || '(unnamed)';

// By the shown name as a player reads it (letter case aside, "2" before "10"),
// then by id, so that equal names keep one order.
const collator = new Intl.Collator(undefined, { sensitivity: 'base', numeric: true });
export function sortByShownName(presets) {
  return [...presets].sort((a, b) => collator.compare(shownName(a), shownName(b))
    || (a.id < b.id ? -1 : a.id > b.id ? 1 : 0));
}

// The engine lists the factory's presets with the source "factory". Before
// the list knows a preset, the category "Factory" that factory archives give
// their presets says so.
export function isFactoryPreset(presets, id, preset) {
  const entry = presets.find((p) => p.id === id);
  if (entry) return entry.source === 'factory';
  return !!preset && typeof preset.category === 'string' && preset.category.trim().toLowerCase() === 'factory';
}

// The name offered for a copy of a factory preset: the one the player typed,
// or the preset's own with " (copy)".
export function copyName(typed, name) {
  const text = (typed || '').trim();
  return text && text !== name ? text : `${name || 'Preset'} (copy)`;
}

// The category a save writes: the given one, never the factory's; "User" when
// none is left.
export function saveCategory(category) {
  const text = typeof category === 'string' ? category.trim() : '';
  return text && text.toLowerCase() !== 'factory' ? text : 'User';
}

const ARCHIVE_SUFFIXES = ['.quillmoor.presets', '.quillmoor.preset', '.presets', '.preset', '.zip'];
export function archiveBaseName(fileName) {
  const lower = fileName.toLowerCase();
  for (const suffix of ARCHIVE_SUFFIXES)
    if (lower.endsWith(suffix)) return fileName.slice(0, fileName.length - suffix.length);
  return fileName;
}

const FACTORY_FOLDER = 'factory-archive-folder::';

// The factory archives the program installed: { key, title, fileName,
// presets } each, by title. A factory preset's id is its archive's key, "__"
// and its own id; the archive's file name comes with its library files
// (metadata "factoryArchiveKey" and "archive"), its key also with its folders.
export function factoryArchives(presets, resourceLibrary, folders) {
  const fileNames = new Map();
  for (const list of Object.values(resourceLibrary && typeof resourceLibrary === 'object' ? resourceLibrary : {})) {
    if (!Array.isArray(list)) continue;
    for (const entry of list) {
      const meta = entry && entry.metadata;
      if (!meta || meta.provider !== 'factory-archives' || typeof meta.factoryArchiveKey !== 'string' || !meta.factoryArchiveKey) continue;
      if (!fileNames.get(meta.factoryArchiveKey))
        fileNames.set(meta.factoryArchiveKey, typeof meta.archive === 'string' ? meta.archive : '');
    }
  }
  const walk = (list) => {
    for (const folder of Array.isArray(list) ? list : []) {
      if (!folder || typeof folder.id !== 'string') continue;
      if (folder.id.startsWith(FACTORY_FOLDER)) {
        const key = folder.id.slice(FACTORY_FOLDER.length).split('::')[0];
        if (key && !fileNames.has(key)) fileNames.set(key, '');
      }
      walk(folder.children);
    }
  };
  walk(folders);
  // A key may hold "__" itself: the longest key that fits wins.
  const keys = [...fileNames.keys()].sort((a, b) => b.length - a.length);
  const archives = new Map();
  for (const preset of presets) {
    if (!preset || preset.source !== 'factory' || typeof preset.id !== 'string') continue;
    let key = keys.find((k) => preset.id.startsWith(`${k}__`));
    if (!key) {
      const at = preset.id.indexOf('__');
      if (at <= 0) continue;  // a loose factory file, of no archive
      key = preset.id.slice(0, at);
    }
    if (!archives.has(key)) archives.set(key, []);
    archives.get(key).push(preset);
  }
  return [...archives].map(([key, list]) => {
    const fileName = fileNames.get(key) || '';
    return { key, fileName, title: fileName ? archiveBaseName(fileName) : key.replace(/_/g, ' '), presets: sortByShownName(list) };
  }).sort((a, b) => collator.compare(a.title, b.title));
}
