// The offer of unsaved changes that the standalone program kept when it last
// quit without being able to ask (ended by a signal or the session ending).
// The engine names the kept draft in the full state's "presetDraft"; this
// dialog offers Restore (the draft becomes the active preset again, still
// unsaved, so the unsaved question still guards it) or Discard. Either answer
// removes the draft, and the engine's next state closes the question.
import { send } from './bridge.js';
import { engine, subscribe } from './store.js';
import { el } from './controls.js';

let dialog = null;
let question = null;
let answeredFor = null;  // the draft answered, until the engine's state drops it

const hook = { offered: 0, answers: [] };

function keptDraft() {
  const draft = engine.state && engine.state.presetDraft;
  return draft && typeof draft === 'object' ? draft : null;
}

function savedWhen(savedAt) {
  const at = typeof savedAt === 'string' ? new Date(savedAt) : null;
  return at && !Number.isNaN(at.getTime()) ? ` (${at.toLocaleString()})` : '';
}

function render() {
  const draft = keptDraft();
  const key = draft ? JSON.stringify(draft) : null;
  if (!draft) answeredFor = null;
  if (!draft || answeredFor === key) {
    if (dialog.open) dialog.close();
    return;
  }
  question.textContent = `When the program last quit${savedWhen(draft.savedAt)}, `
    + `“${draft.presetName || 'the preset'}” had changes that were not saved. Restore them?`;
  if (dialog.open) return;
  hook.offered += 1;
  dialog.showModal();
  dialog.querySelector('[data-answer="restore"]').focus();
}

function answer(choice) {
  answeredFor = JSON.stringify(keptDraft());
  hook.answers.push(choice);
  if (dialog.open) dialog.close();
  send({ type: choice === 'restore' ? 'restorePresetDraft' : 'discardPresetDraft' });
}

function build() {
  const button = (text, choice, extra = {}) => {
    const b = el('button', { type: 'button', text, 'data-answer': choice, ...extra });
    b.addEventListener('click', () => answer(choice));
    return b;
  };
  question = el('p', { id: 'draft-question' });
  dialog.replaceChildren(
    el('h2', { id: 'draft-title', text: 'Unsaved changes kept' }),
    question,
    el('div', { class: 'row draft-actions' },
      button('Restore', 'restore', { class: 'primary' }), button('Discard', 'discard', { class: 'danger' })));
  dialog.setAttribute('aria-describedby', 'draft-question');
  // Escape leaves the question open: the kept changes wait for an answer.
  dialog.addEventListener('cancel', (event) => event.preventDefault());
}

export function initDrafts() {
  dialog = document.getElementById('draft');
  if (!dialog) return;
  build();
  subscribe('preset', render);
  hook.isOpen = () => dialog.open;
  if (window.__quillmoor) window.__quillmoor.drafts = hook;
}
