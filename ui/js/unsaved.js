// Guards the player's unsaved edits: before the page replaces the active
// preset (New, loading another, a setlist step, a Rigstack) or the program quits, a
// dialog asks Save / Discard / Cancel while the engine reports the active
// preset as changed since its last save. The engine's dirty flag decides; the
// page keeps only the action waiting for the answer.
import { send, on } from './bridge.js';
import { engine } from './store.js';
import { el } from './controls.js';

let dialog = null;
let question = null;   // the text of the open question
let waiting = null;    // { proceed, cancel } of the open question
let afterSave = null;  // the action that runs once the save is confirmed
let saveActive = () => {};

const hook = { asked: 0, answers: [] };

function presetName() {
  const preset = engine.state && engine.state.preset;
  return (preset && preset.name) || 'This preset';
}

export function hasUnsavedEdits() {
  return !!(engine.state && engine.state.preset && engine.state.activePresetDirty);
}

function close(answer) {
  const pending = waiting;
  waiting = null;
  hook.answers.push(answer);
  if (dialog.open) dialog.close();
  if (!pending) return;
  if (answer === 'save') {
    afterSave = pending.proceed;
    // A factory preset is saved as a copy under a name the player gives; the
    // player who leaves that question stays where they were.
    saveActive(() => {
      afterSave = null;
      if (pending.cancel) pending.cancel();
    });
  } else if (answer === 'discard') pending.proceed();
  else if (pending.cancel) pending.cancel();
}

// Runs `proceed` at once when nothing is unsaved; otherwise asks first. `what`
// ends the question ("before starting a new preset"); `cancel` runs when the
// player stays.
export function guardUnsaved(what, proceed, cancel) {
  if (!hasUnsavedEdits()) {
    proceed();
    return;
  }
  // A second request while the dialog is up replaces the first one's action.
  if (waiting && waiting.cancel) waiting.cancel();
  waiting = { proceed, cancel };
  hook.asked += 1;
  question.textContent = `“${presetName()}” has changes that are not saved. Save them ${what}?`;
  if (!dialog.open) dialog.showModal();
  dialog.querySelector('[data-answer="save"]').focus();
}

function build() {
  const button = (text, answer, extra = {}) => {
    const b = el('button', { type: 'button', text, 'data-answer': answer, ...extra });
    b.addEventListener('click', () => close(answer));
    return b;
  };
  question = el('p', { id: 'unsaved-question' });
  dialog.replaceChildren(
    el('h2', { id: 'unsaved-title', text: 'Unsaved changes' }),
    question,
    el('div', { class: 'row unsaved-actions' },
      button('Save', 'save', { class: 'primary' }), button('Discard changes', 'discard', { class: 'danger' }),
      button('Cancel', 'cancel')));
  dialog.setAttribute('aria-describedby', 'unsaved-question');
  // Escape is Cancel.
  dialog.addEventListener('cancel', (event) => {
    event.preventDefault();
    close('cancel');
  });
}

// `save(cancelled)` saves the active preset as the Save button does, and runs
// `cancelled` when that save is given up before it is sent.
export function initUnsaved({ save }) {
  saveActive = save;
  dialog = document.getElementById('unsaved');
  build();
  // The action waits for the engine to confirm the save; a failed save
  // reports its error and leaves the preset where it was.
  on('presetSaved', () => {
    const next = afterSave;
    afterSave = null;
    if (next) next();
  });
  on('error', (message) => {
    if (afterSave && /save preset/i.test(String(message.message || ''))) afterSave = null;
  });
  // The standalone program asks before it quits with unsaved edits.
  on('quitRequested', () => {
    guardUnsaved('before quitting', () => send({ type: 'quitAnswer', quit: true }),
      () => send({ type: 'quitAnswer', quit: false }));
  });
  hook.isOpen = () => dialog.open;
  if (window.__quillmoor) window.__quillmoor.unsaved = hook;
}
