// The player of standalone-draft.sh, inside the real page: the script copies
// the program's UI and loads this module after main.js. It works the page's
// own controls and reports what it sees through "debugReportUiState", which
// the engine writes with its own state to logs/debug-state.json; the script
// reads that file and sends the signals.
//
// Each start: with a kept draft offered, wait 3 s (the script's screenshot),
// press Restore and report the restored edit; without one, save the preset
// once and make an edit (an Overdrive with drive 5). Then, whenever the
// unsaved question comes (the window's close), answer Discard.

const DRIVE_CARD = () => [...document.querySelectorAll('.node')]
  .find((c) => c.querySelector('.node-type').textContent.startsWith('Overdrive'));

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function until(test, what, ms = 30000) {
  const deadline = performance.now() + ms;
  for (;;) {
    let ok = false;
    try { ok = !!test(); } catch (error) { ok = false; }
    if (ok) return;
    if (performance.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(100);
  }
}

const hook = () => window.__quillmoor;
const state = () => hook().engine.state || {};
const draftDialog = () => document.getElementById('draft');

function driveShown() {
  const graph = (() => {
    const preset = state().preset;
    if (!preset) return null;
    const scene = (preset.scenes || []).find((s) => s.id === state().activeSceneId);
    return (scene && scene.graph) || preset.graph;
  })();
  const node = graph && (graph.nodes || []).find((n) => n.label === 'Overdrive');
  return node && node.params ? node.params.drive : null;
}

// Every report carries the phases so far and what earlier ones noted, so the
// script misses nothing between two of its reads.
const seen = { phases: [], offered: false };
function report(phase, notes = {}) {
  seen.phases.push(phase);
  Object.assign(seen, notes);
  const snapshot = {
    ...seen, phase, dirty: !!state().activePresetDirty, presetId: state().activePresetId || null,
    drive: driveShown(), presetDraft: state().presetDraft === undefined ? 'absent' : state().presetDraft,
  };
  // Beyond ASCII only as \u escapes, as the page's bridge sends (the web view's helper cuts other text short).
  const text = JSON.stringify({ type: 'debugReportUiState', source: `e2e:${phase}`, snapshot })
    .replace(/[\u007f-\uffff]/g, (c) => `\\u${c.charCodeAt(0).toString(16).padStart(4, '0')}`);
  window.IPlugSendMsg(text);
}

async function restoreTheDraft() {
  await until(() => draftDialog() && draftDialog().open, 'the draft dialog');
  report('offered', { question: document.getElementById('draft-question').textContent });
  await sleep(3000);
  draftDialog().querySelector('[data-answer="restore"]').click();
  await until(() => !draftDialog().open && state().presetDraft === null, 'the draft to go');
  await until(() => state().activePresetDirty && driveShown() === 0.5, 'the restored edit');
  report('restored');
}

async function saveAndEdit() {
  await until(() => state().preset && state().activePresetId, 'a preset');
  const id = state().activePresetId;
  if (!hook().engine.presets.some((p) => p.id === id)) {
    document.querySelector('[data-action="save-preset"]').click();
    await until(() => hook().engine.presets.some((p) => p.id === state().activePresetId)
      && !state().activePresetDirty, 'the saved preset');
  }
  report('saved');
  hook().show('chain');
  const category = document.getElementById('add-category');
  category.value = 'drive';
  category.dispatchEvent(new Event('change'));
  const type = document.getElementById('add-type');
  type.value = [...type.options].find((o) => o.textContent === 'Overdrive').value;
  document.querySelector('[data-action="add-node"]').click();
  await until(() => DRIVE_CARD() && DRIVE_CARD().querySelector('[data-param="drive"] input'), 'the drive card');
  const typed = DRIVE_CARD().querySelector('[data-param="drive"] input');
  typed.focus();
  typed.value = '5';
  typed.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter' }));
  typed.blur();
  await until(() => driveShown() === 0.5 && state().activePresetDirty, 'the edit to count as unsaved');
  report('edited');
}

async function play() {
  // The offer comes with the first full state, which the page has drawn once it is ready.
  await until(() => hook() && hook().readyAt !== null, 'the page', 60000);
  const offered = !!state().presetDraft;
  report('ready', { offered, offer: state().presetDraft === undefined ? 'absent' : state().presetDraft });
  if (offered) await restoreTheDraft();
  else await saveAndEdit();
  await until(() => hook().unsaved.isOpen(), 'the unsaved question', 600000);
  report('asked');
  document.querySelector('#unsaved [data-answer="discard"]').click();
}

play().catch((error) => report('failed', { error: String(error && error.message ? error.message : error) }));
