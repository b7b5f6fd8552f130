// The metronome's click kits as the page lists and adds them: the kits the
// engine offers ("clickTypes" of the metronome state), the player's own kit
// descriptions (the setting "metronome.clickConfig"), and the WAV files of a
// listed folder. Pure helpers, no DOM, no engine traffic.

const WAV = /\.wav$/i;

// The player's kit descriptions as the settings hold them (objects only).
export function userKits(appSettings) {
  const list = appSettings && appSettings['metronome.clickConfig'];
  return Array.isArray(list) ? list.filter((k) => k && typeof k === 'object' && !Array.isArray(k)) : [];
}

// The kits to offer, in the engine's order: {id, label, own}, where own says
// the kit is one of the player's.
export function kitChoices(metronome, appSettings) {
  const own = new Set(userKits(appSettings).map((k) => k.id).filter((id) => typeof id === 'string'));
  const listed = metronome && Array.isArray(metronome.clickTypes) ? metronome.clickTypes : [];
  return listed
    .filter((k) => k && typeof k.id === 'string' && k.id !== '')
    .map((k) => ({ id: k.id, label: typeof k.label === 'string' && k.label !== '' ? k.label : k.id, own: own.has(k.id) }));
}

// An identifier for a new kit of this name that no listed kit has.
export function newKitId(name, takenIds) {
  const taken = new Set(takenIds);
  const slug = String(name).toLowerCase().normalize('NFKD').replace(/[^a-z0-9]+/g, '-').replace(/^-+|-+$/g, '') || 'kit';
  let id = `user-${slug}`;
  for (let n = 2; taken.has(id); n += 1) id = `user-${slug}-${n}`;
  return id;
}

// The player's kits with `kit` added, or in place of the one of its id.
export function withUserKit(kits, kit) {
  const at = kits.findIndex((k) => k.id === kit.id);
  if (at < 0) return [...kits, kit];
  const next = [...kits];
  next[at] = kit;
  return next;
}

// A kit description from the chosen files: a low or a high click at least;
// null when neither is chosen or there is no name.
export function kitDescription({ id, label, lowPath, highPath, subPath }) {
  const name = String(label || '').trim();
  if (!name || !id || (!lowPath && !highPath)) return null;
  const kit = { id, label: name };
  if (lowPath) kit.lowPath = lowPath;
  if (highPath) kit.highPath = highPath;
  if (subPath) kit.subPath = subPath;
  return kit;
}

// The WAV files of a folder listing ("resourceFolderListing"), by name.
export function wavFiles(listing) {
  const files = listing && Array.isArray(listing.files) ? listing.files : [];
  return files
    .filter((f) => f && typeof f.name === 'string' && typeof f.path === 'string' && WAV.test(f.name))
    .map((f) => ({ name: f.name, path: f.path }))
    .sort((a, b) => a.name.localeCompare(b.name, undefined, { sensitivity: 'base' }));
}

// Which file is likely which click, from the words in their names: the low,
// high and subdivision paths ('' where none fits). A file is used once.
export function guessVoices(files) {
  const words = {
    subPath: /sub|tick|ghost/i,
    highPath: /high|\bhi\b|accent|downbeat/i,
    lowPath: /low|\blo\b|normal/i,
  };
  const out = { lowPath: '', highPath: '', subPath: '' };
  const used = new Set();
  for (const [voice, pattern] of Object.entries(words)) {
    const file = files.find((f) => !used.has(f.path) && pattern.test(f.name.replace(WAV, '')));
    if (file) {
      out[voice] = file.path;
      used.add(file.path);
    }
  }
  return out;
}
