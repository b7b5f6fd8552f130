// The mixer: one card per active preset slot (mix, pan, solo, mute), the
// master and mix gains and the output mute. The engine does not echo the
// slots' settings and the gains: what is sent here goes into the mirror at
// once, and the views that follow them hear of it as 'mixerSettings'.
import { send, sendLatest, flushNow } from './bridge.js';
import { engine, subscribe, changed } from './store.js';
import { el, numberControl, toggleControl } from './controls.js';
import { selectedPreset } from './presets.js';

const MIX_DEF = { min: 0, max: 1, step: 0.01, unit: '', default: 1 };
const PAN_DEF = { min: -1, max: 1, step: 0.01, unit: '', default: 0 };
const DB_DEF = { min: -60, max: 24, step: 0.1, unit: 'dB', default: 0 };

let drawn = '';
let live = new Map();

function mixer() {
  return engine.state && engine.state.mixer ? engine.state.mixer : null;
}

function slotSend(type, presetId, value, final) {
  const slot = mixer() && mixer().presets ? mixer().presets[presetId] : null;
  if (slot) {
    const member = { setPresetMix: 'mix', setPresetPan: 'pan', setPresetMute: 'mute', setPresetSolo: 'solo' }[type];
    slot[member] = value;
    changed('mixerSettings');
  }
  sendLatest(`${type}:${presetId}`, { type, presetId, value });
  if (final) flushNow();
}

function masterDb(linear) {
  return linear > 0 ? Math.max(DB_DEF.min, 20 * Math.log10(linear)) : DB_DEF.min;
}

function render() {
  const root = document.getElementById('mixer');
  const m = mixer();
  if (!m) {
    root.replaceChildren(el('p', { class: 'empty', text: 'Waiting for the engine…' }));
    drawn = '';
    return;
  }
  const ids = Array.isArray(m.activePresetIds) ? m.activePresetIds : [];
  const sig = JSON.stringify([ids, ids.map((id) => (m.presets[id] || {}).name), engine.state.activePresetId]);
  if (sig === drawn) {
    live.get('master').set(masterDb(m.masterGain));
    live.get('mixGain').set(m.mixGainDb);
    live.get('muted').set(engine.state.outputMuted);
    for (const id of ids) {
      const slot = m.presets[id] || {};
      for (const key of ['mix', 'pan', 'mute', 'solo']) {
        const control = live.get(`${id}/${key}`);
        if (control && !(control.isBusy && control.isBusy())) control.set(slot[key]);
      }
    }
    return;
  }
  drawn = sig;
  live = new Map();

  const master = el('section', { class: 'card', 'aria-label': 'Master' }, el('h2', { text: 'Master' }));
  const grid = el('div', { class: 'params' });
  const masterControl = numberControl({
    label: 'Master gain', def: DB_DEF, value: masterDb(m.masterGain),
    onChange: (db, final) => {
      const gain = db <= DB_DEF.min ? 0 : Math.pow(10, db / 20);
      m.masterGain = gain;
      changed('mixerSettings');
      sendLatest('master', { type: 'setMasterGain', gain });
      if (final) flushNow();
    },
  });
  const mixGain = numberControl({
    label: 'Mix gain', def: DB_DEF, value: m.mixGainDb,
    onChange: (gainDb, final) => {
      m.mixGainDb = gainDb;
      changed('mixerSettings');
      sendLatest('mixGain', { type: 'setMixGain', gainDb });
      if (final) flushNow();
    },
  });
  grid.append(masterControl.label, masterControl.element, mixGain.label, mixGain.element);
  const muted = toggleControl({ label: 'Mute output', checked: engine.state.outputMuted,
                                onChange: (on) => send({ type: 'setOutputMuted', muted: on }) });
  live.set('master', masterControl);
  live.set('mixGain', mixGain);
  live.set('muted', muted);
  const addLayer = el('button', { type: 'button', text: 'Add selected preset as a layer', 'data-action': 'add-layer' });
  addLayer.addEventListener('click', () => {
    const id = selectedPreset();
    if (id) send({ type: 'addActivePreset', presetId: id });
  });
  master.append(muted.element, grid, addLayer);
  const cards = [master];

  for (const id of ids) {
    const slot = m.presets[id] || {};
    const name = slot.name || id;
    const card = el('section', { class: 'card', 'aria-label': `Slot ${name}`, 'data-slot': id },
      el('h2', { text: `${name}${id === engine.state.activePresetId ? ' (editing)' : ''}` }));
    const params = el('div', { class: 'params' });
    const mix = numberControl({ label: `Mix of ${name}`, def: MIX_DEF, value: slot.mix,
                                onChange: (v, final) => slotSend('setPresetMix', id, v, final) });
    const pan = numberControl({ label: `Pan of ${name}`, def: PAN_DEF, value: slot.pan,
                                onChange: (v, final) => slotSend('setPresetPan', id, v, final) });
    params.append(mix.label, mix.element, pan.label, pan.element);
    const solo = toggleControl({ label: `Solo ${name}`, checked: slot.solo, onChange: (on) => slotSend('setPresetSolo', id, on, true) });
    const mute = toggleControl({ label: `Mute ${name}`, checked: slot.mute, onChange: (on) => slotSend('setPresetMute', id, on, true) });
    live.set(`${id}/mix`, mix);
    live.set(`${id}/pan`, pan);
    live.set(`${id}/solo`, solo);
    live.set(`${id}/mute`, mute);
    const tools = el('div', { class: 'row' });
    if (id !== engine.state.activePresetId) {
      const edit = el('button', { type: 'button', text: 'Edit', 'aria-label': `Edit ${name}` });
      edit.addEventListener('click', () => send({ type: 'focusMixerPreset', presetId: id }));
      tools.append(edit);
    }
    if (ids.length > 1) {
      const remove = el('button', { type: 'button', text: 'Remove', 'aria-label': `Remove slot ${name}` });
      remove.addEventListener('click', () => send({ type: 'removeActivePreset', presetId: id }));
      tools.append(remove);
    }
    card.append(params, solo.element, mute.element, tools);
    cards.push(card);
  }
  root.replaceChildren(...cards);
}

export function initMixer() {
  subscribe('mixer', render);
}
