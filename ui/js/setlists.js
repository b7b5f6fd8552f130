// Setlist navigation: the active setlist and its positions, previous and next
// position, previous and next setlist. The setlists come from "setlists", the
// active one and the position from "setlistCursorChanged"; a position is
// played with "setSetlistCursor", a setlist chosen with "selectSetlist".
import { send, on } from './bridge.js';
import { engine, subscribe, changed } from './store.js';
import { el, uniqueId } from './controls.js';
import { guardUnsaved } from './unsaved.js';

// What the engine said last; the position is unknown until it names one.
engine.setlists = { list: [], activeSetlistId: '', cursorIndex: null };
const setlists = engine.setlists;

function validSetlists() {
  return setlists.list.filter((s) => s && typeof s === 'object' && typeof s.id === 'string');
}

// The engine's rule: no active id means the first setlist; an id that names
// none means no active setlist.
export function activeSetlist() {
  const list = validSetlists();
  if (!setlists.activeSetlistId) return list[0] || null;
  return list.find((s) => s.id === setlists.activeSetlistId) || null;
}

function positions(setlist) {
  return setlist && Array.isArray(setlist.slots) ? setlist.slots : [];
}

function presetName(presetId) {
  const preset = engine.presets.find((p) => p.id === presetId);
  return preset ? preset.name || presetId : presetId || '(empty)';
}

function setlistName(setlist) {
  return typeof setlist.name === 'string' && setlist.name.trim() ? setlist.name : setlist.id;
}

function goTo(index) {
  const count = positions(activeSetlist()).length;
  if (!Number.isInteger(index) || count === 0) return;
  const cursorIndex = Math.min(count - 1, Math.max(0, index));
  guardUnsaved('before the setlist moves on', () => send({ type: 'setSetlistCursor', cursorIndex }));
}

function step(delta) {
  const count = positions(activeSetlist()).length;
  if (count === 0) return;
  const at = Number.isInteger(setlists.cursorIndex) ? setlists.cursorIndex : -1;
  const next = Math.min(count - 1, Math.max(0, at + delta));
  if (next !== at) goTo(next);
}

function selectSetlist(setlistId) {
  if (typeof setlistId === 'string' && setlistId) send({ type: 'selectSetlist', setlistId });
}

function stepSetlist(delta) {
  const list = validSetlists();
  const current = activeSetlist();
  const at = current ? list.indexOf(current) : 0;
  const next = list[Math.min(list.length - 1, Math.max(0, at + delta))];
  if (next && next !== current) selectSetlist(next.id);
}

function render() {
  const root = document.getElementById('setlist-nav');
  const list = validSetlists();
  const current = activeSetlist();
  const card = el('section', { class: 'card setlist-card', 'aria-label': 'Setlist' }, el('h2', { text: 'Setlist' }));
  if (list.length === 0) {
    card.append(el('p', { class: 'empty', text: 'No setlists yet.' }));
    root.replaceChildren(card);
    return;
  }
  const selectId = uniqueId('setlist');
  const select = el('select', { id: selectId, 'data-action': 'choose-setlist' });
  for (const setlist of list) select.append(el('option', { value: setlist.id, text: setlistName(setlist) }));
  if (current) select.value = current.id;
  else select.selectedIndex = -1;
  select.addEventListener('change', () => selectSetlist(select.value));
  const at = current ? list.indexOf(current) : -1;
  const previousList = el('button', { type: 'button', text: '◀', 'data-action': 'previous-setlist', 'aria-label': 'Previous setlist' });
  previousList.disabled = at <= 0;
  previousList.addEventListener('click', () => stepSetlist(-1));
  const nextList = el('button', { type: 'button', text: '▶', 'data-action': 'next-setlist', 'aria-label': 'Next setlist' });
  nextList.disabled = at >= list.length - 1;
  nextList.addEventListener('click', () => stepSetlist(1));
  card.append(el('div', { class: 'row' }, el('label', { for: selectId, text: 'Setlist' }), previousList, select, nextList));

  const slots = positions(current);
  const cursor = Number.isInteger(setlists.cursorIndex) ? setlists.cursorIndex : null;
  const previous = el('button', { type: 'button', text: '◀ Previous', 'data-action': 'previous-position', 'aria-label': 'Previous preset in the setlist' });
  previous.disabled = slots.length === 0 || cursor === null || cursor <= 0;
  previous.addEventListener('click', () => step(-1));
  const next = el('button', { type: 'button', text: 'Next ▶', 'data-action': 'next-position', 'aria-label': 'Next preset in the setlist' });
  next.disabled = slots.length === 0 || (cursor !== null && cursor >= slots.length - 1);
  next.addEventListener('click', () => step(1));
  const where = cursor === null || slots.length === 0 ? '–' : `${Math.min(cursor, slots.length - 1) + 1} of ${slots.length}`;
  card.append(el('div', { class: 'row' }, previous, el('span', { class: 'setlist-where', text: where }), next));

  const items = el('ol', { class: 'setlist-positions', 'aria-label': 'Setlist presets' });
  slots.forEach((slot, index) => {
    const presetId = slot && typeof slot.presetId === 'string' ? slot.presetId : '';
    const button = el('button', { type: 'button', 'data-position': String(index), text: `${index + 1}. ${presetName(presetId)}` });
    if (index === cursor) button.setAttribute('aria-current', 'true');
    button.disabled = !presetId;
    button.addEventListener('click', () => goTo(index));
    items.append(el('li', {}, button));
  });
  if (slots.length === 0) items.append(el('li', { class: 'empty', text: 'This setlist is empty.' }));
  card.append(items);

  const focused = document.activeElement && root.contains(document.activeElement)
    ? document.activeElement.dataset.action || document.activeElement.dataset.position : null;
  root.replaceChildren(card);
  if (focused) {
    const again = root.querySelector(`[data-action="${focused}"], [data-position="${focused}"]`);
    if (again && !again.disabled) again.focus({ preventScroll: true });
  }
}

export function initSetlists() {
  on('setlists', (message) => {
    setlists.list = Array.isArray(message.setlists) ? message.setlists : [];
    const id = typeof message.activeSetlistId === 'string' ? message.activeSetlistId : '';
    if (id !== setlists.activeSetlistId) setlists.cursorIndex = null;
    setlists.activeSetlistId = id;
    changed('setlists');
  });
  on('setlistCursorChanged', (message) => {
    const id = typeof message.activeSetlistId === 'string' ? message.activeSetlistId : '';
    if (id !== setlists.activeSetlistId) {
      setlists.activeSetlistId = id;
      // Another setlist may have been edited elsewhere: ask for the list again.
      if (!validSetlists().some((s) => s.id === id)) send({ type: 'getSetlists' });
    }
    setlists.cursorIndex = Number.isInteger(message.cursorIndex) ? message.cursorIndex : null;
    changed('setlists');
  });
  subscribe('setlists', render);
  subscribe('presets', render);
  send({ type: 'getSetlists' });
}
