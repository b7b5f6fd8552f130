// The resource library as the full state's "resourceLibrary" carries it (one
// list of entries per resource type, in the library's key order), and how a
// node's resource reference reads in it. No DOM here: the Library tab, the
// node cards and their tests share it.

const FACTORY_PROVIDER = 'factory-archives';

function listOf(library, type) {
  const list = library && typeof library === 'object' ? library[type] : null;
  return (Array.isArray(list) ? list : []).filter((e) => e && typeof e === 'object' && typeof e.id === 'string');
}

// The entries of one type, by name.
export function libraryEntries(library, type) {
  return listOf(library, type).sort((a, b) => String(a.name || a.id).localeCompare(String(b.name || b.id)));
}

export function isFactoryEntry(entry) {
  return !!(entry && entry.metadata && entry.metadata.provider === FACTORY_PROVIDER);
}

// The entry a reference of this type and identifier finds, as the engine's
// library finds it: the identifier itself, or for one copied out of an archive
// (scopes joined by "__") the entry of its last part, scoped or not.
export function findLibraryEntry(library, type, id) {
  if (typeof id !== 'string') return null;
  const entries = listOf(library, type);
  const exact = entries.find((e) => e.id === id);
  if (exact) return exact;
  const cut = id.lastIndexOf('__');
  if (cut >= 0) {
    const suffix = id.slice(cut + 2);
    if (!suffix) return null;
    return entries.find((e) => e.id === suffix) || entries.find((e) => e.id.endsWith(`__${suffix}`)) || null;
  }
  return entries.find((e) => e.id.endsWith(`__${id}`)) || null;
}

function fileNameOf(path) {
  return typeof path === 'string' ? path.split(/[\\/]/).pop() : '';
}

// What a card shows for a node's resource: the library entry's name, the file's
// name, or where it lives; never the identifier. Null when nothing is chosen.
export function resourceDisplayName(ref, library) {
  if (!ref || typeof ref !== 'object') return null;
  const type = typeof ref.resourceType === 'string' ? ref.resourceType : '';
  if (ref.resourceId) {
    const entry = findLibraryEntry(library, type, ref.resourceId);
    if (entry) return entry.name || fileNameOf(entry.filePath) || 'Unnamed';
  }
  if (ref.filePath) return fileNameOf(ref.filePath) || ref.filePath;
  if (ref.embeddedId) return 'Kept in the preset';
  if (ref.resourceId) return 'Not in the library';
  return null;
}
