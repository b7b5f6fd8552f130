// node --test tests/ui: the pure helpers of the metronome's kits, the keyboard
// shortcuts and the diagnostics panel.
import test from 'node:test';
import assert from 'node:assert/strict';
import { kitChoices, userKits, newKitId, withUserKit, kitDescription, wavFiles, guessVoices } from '../../ui/js/clickkits.js';
import { keyName, isTyping, pressValue, defaultKeyMap, planAssignment, planRemoval, mappedTo, MODES } from '../../ui/js/keymaps.js';
import { nodeRows, performanceFigures, dbText } from '../../ui/js/telemetry.js';

test('key presses are named as they are stored, and the page keeps its own keys', () => {
  const cases = [
    // event, name
    [{ key: 'n' }, 'N'],
    [{ key: 'N', shiftKey: true }, 'N'],
    [{ key: '!', shiftKey: true }, '!'],
    [{ key: 'ArrowUp', shiftKey: true }, 'Shift+ArrowUp'],
    [{ key: '1', ctrlKey: true }, 'Ctrl+1'],
    [{ key: 'm', ctrlKey: true, altKey: true, metaKey: true }, 'Ctrl+Alt+Meta+M'],
    [{ key: ' ' }, 'Space'],
    [{ key: ' ', shiftKey: true }, 'Shift+Space'],
    [{ key: 'F5' }, 'F5'],
    [{ key: 'Right' }, 'ArrowRight'],
    [{ key: 'Shift', shiftKey: true }, null],
    [{ key: 'Control', ctrlKey: true }, null],
    [{ key: 'Escape' }, null],
    [{ key: 'Tab' }, null],
    [{ key: 'Dead' }, null],
    [{ key: '' }, null],
    [{}, null],
  ];
  for (const [event, name] of cases) assert.equal(keyName(event), name, JSON.stringify(event));
});

test('keys typed into text fields are text, not shortcuts', () => {
  const cases = [
    [{ tagName: 'INPUT', type: 'text' }, true],
    [{ tagName: 'input' }, true],
    [{ tagName: 'INPUT', type: 'search' }, true],
    [{ tagName: 'INPUT', type: 'number' }, true],
    [{ tagName: 'TEXTAREA' }, true],
    [{ tagName: 'SELECT' }, true],
    [{ tagName: 'DIV', isContentEditable: true }, true],
    [{ tagName: 'INPUT', type: 'checkbox' }, false],
    [{ tagName: 'BUTTON' }, false],
    [{ tagName: 'BODY' }, false],
    [null, false],
  ];
  for (const [target, typing] of cases) assert.equal(isTyping(target), typing, JSON.stringify(target));
});

test('a press sets, steps or toggles the slot as its key map says', () => {
  const cases = [
    // map, value before, value after
    [{ mode: MODES.set, value: 1 }, 0, 1],
    [{ mode: MODES.set, value: 0.25 }, 0.9, 0.25],
    [{ mode: MODES.set, value: 2 }, 0, 1],
    [{ mode: MODES.step, value: 0.05 }, 0.5, 0.55],
    [{ mode: MODES.step, value: -0.1 }, 0.05, 0],
    [{ mode: MODES.step, value: 0.3 }, 0.9, 1],
    [{ mode: MODES.toggle, value: 1 }, 0, 1],
    [{ mode: MODES.toggle, value: 1 }, 1, 0],
    [{ mode: MODES.toggle, value: 0.6 }, 0, 0.6],
    [{ mode: MODES.toggle, value: 0.6 }, 0.6, 0],
    [{ mode: MODES.toggle, value: 0 }, 0, 1],
    [{ mode: MODES.pickup, value: 0.4 }, 0.1, 0.4],
    [{ mode: MODES.set }, 0.5, 0],
    [{ mode: MODES.step, value: 0.1 }, undefined, 0.1],
  ];
  for (const [map, before, after] of cases) assert.ok(Math.abs(pressValue(map, before) - after) < 1e-12, `${JSON.stringify(map)} from ${before}`);
  assert.deepEqual(defaultKeyMap('N', { isTrigger: true }), { key: 'N', mode: MODES.set, value: 1 });
  assert.deepEqual(defaultKeyMap('T', { pageMode: MODES.toggle }), { key: 'T', mode: MODES.toggle, value: 1 });
  assert.deepEqual(defaultKeyMap('Shift+ArrowUp'), { key: 'Shift+ArrowUp', mode: MODES.step, value: 0.05 });
});

test('one key, one action: assigning takes the key from where it was, and a page action comes and goes with its keys', () => {
  const slots = [
    { slotId: 'default.scene1', isDefault: true, keyMap: [{ key: 'N', mode: 0, value: 1 }, { key: '1', mode: 0, value: 1 }] },
    { slotId: 'default.bankUp', isDefault: true },
    { slotId: 'page.tuner', keyMap: [{ key: 'T', mode: 2, value: 1 }] },
    { slotId: 'preset.p1.x', presetId: 'p1', keyMap: [{ key: 'N', mode: 0, value: 1 }] },
  ];
  const next = { key: 'N', mode: 0, value: 1 };
  assert.deepEqual(planAssignment(slots, 'page.nextPreset', next), [
    { slotId: 'default.scene1', keyMap: [{ key: '1', mode: 0, value: 1 }] },
    { slotId: 'page.nextPreset', keyMap: [next], create: { label: 'Next preset' } },
  ]);
  // The tuner's only key going elsewhere leaves it with none: its slot goes.
  const t = { key: 'T', mode: 0, value: 1 };
  assert.deepEqual(planAssignment(slots, 'default.bankUp', t), [
    { slotId: 'page.tuner', keyMap: null, remove: true },
    { slotId: 'default.bankUp', keyMap: [t] },
  ]);
  // A key given again to the same slot replaces its map; the others stay.
  assert.deepEqual(planAssignment(slots, 'default.scene1', { key: '1', mode: 1, value: 0.1 }), [
    { slotId: 'default.scene1', keyMap: [{ key: 'N', mode: 0, value: 1 }, { key: '1', mode: 1, value: 0.1 }] },
  ]);
  assert.deepEqual(planRemoval(slots, 'default.scene1', 'N'), { slotId: 'default.scene1', keyMap: [{ key: '1', mode: 0, value: 1 }] });
  assert.deepEqual(planRemoval(slots, 'page.tuner', 'T'), { slotId: 'page.tuner', keyMap: null, remove: true });
  // A press finds the slots of its key; preset slots carry no keys (and are left alone above).
  assert.deepEqual(mappedTo(slots, 'N').map((h) => h.slot.slotId), ['default.scene1']);
  assert.deepEqual(mappedTo(slots, 'X'), []);
});

test('the kit list comes from the engine, the player\'s kits marked; a new kit gets a free id and replaces its namesake', () => {
  const settings = { 'metronome.clickConfig': [{ id: 'user-clave', label: 'Clave', lowPath: '/k/low.wav' }, 7, null, ['x']] };
  assert.deepEqual(userKits(settings), [{ id: 'user-clave', label: 'Clave', lowPath: '/k/low.wav' }]);
  assert.deepEqual(userKits({}), []);
  assert.deepEqual(userKits(null), []);
  const metronome = { clickTypes: [{ id: 'kit1', label: 'Woodblock' }, { id: 'user-clave', label: 'Clave' }, { id: 'x' }, { id: '' }, 3] };
  assert.deepEqual(kitChoices(metronome, settings), [
    { id: 'kit1', label: 'Woodblock', own: false },
    { id: 'user-clave', label: 'Clave', own: true },
    { id: 'x', label: 'x', own: false },
  ]);
  assert.deepEqual(kitChoices({}, settings), []);

  assert.equal(newKitId('My Kit!', []), 'user-my-kit');
  assert.equal(newKitId('Clave', ['user-clave', 'user-clave-2']), 'user-clave-3');
  assert.equal(newKitId('Ü', []), 'user-u');
  assert.equal(newKitId('★', []), 'user-kit');

  const kits = userKits(settings);
  const again = { id: 'user-clave', label: 'Clave 2', highPath: '/k/high.wav' };
  assert.deepEqual(withUserKit(kits, again), [again]);
  assert.deepEqual(withUserKit(kits, { id: 'user-b', label: 'B', lowPath: '/b.wav' }).map((k) => k.id), ['user-clave', 'user-b']);
  assert.deepEqual(kits, userKits(settings), 'the list it was given stays as it was');

  assert.deepEqual(kitDescription({ id: 'user-a', label: ' A ', lowPath: '/l.wav', highPath: '', subPath: '/s.wav' }),
    { id: 'user-a', label: 'A', lowPath: '/l.wav', subPath: '/s.wav' });
  assert.equal(kitDescription({ id: 'user-a', label: 'A', subPath: '/s.wav' }), null, 'a subdivision click alone is no kit');
  assert.equal(kitDescription({ id: 'user-a', label: '  ', lowPath: '/l.wav' }), null);
});

test('a folder listing gives its WAV files by name, and their names say which click is which', () => {
  const listing = { files: [
    { name: 'readme.txt', path: '/k/readme.txt' },
    { name: 'Clave Sub.WAV', path: '/k/Clave Sub.WAV' },
    { name: 'clave high.wav', path: '/k/clave high.wav' },
    { name: 'Clave Low.wav', path: '/k/Clave Low.wav' },
    { name: 'model.nam', path: '/k/model.nam' },
    { name: 7 },
  ] };
  const files = wavFiles(listing);
  assert.deepEqual(files.map((f) => f.name), ['clave high.wav', 'Clave Low.wav', 'Clave Sub.WAV']);
  assert.deepEqual(guessVoices(files), { lowPath: '/k/Clave Low.wav', highPath: '/k/clave high.wav', subPath: '/k/Clave Sub.WAV' });
  assert.deepEqual(guessVoices([{ name: 'click.wav', path: '/c.wav' }]), { lowPath: '', highPath: '', subPath: '' });
  assert.deepEqual(wavFiles({}), []);
});

test('the diagnostics rows join the roster, the levels sent for it and the node times', () => {
  const roster = { seq: 4, nodes: [['pre', '', 'global_gate', 'gate', 0], ['preset', 'p1', 'amp1', 'amp', 1], ['post', '', 'eq', 'eq', 0]] };
  const levels = { seq: 4, d: [-12.5, -20.1, 0, 0, 2, -3.2, -9.9, 5, 1, 2, -120.0, -120.0, 0, 0, 1] };
  const perf = { sampleRate: 48000.0, blockSize: 128, stats: {
    dspLoadPercent: 12.5, totalProcessingTimeUs: 333.3, realTimeUs: 2666.6, totalLatencySamples: 96,
    nodeProcessingTimesUs: { 'pre::global_gate': 3.5, 'p1::amp1': 300.0 }, nodeLatencySamples: { 'p1::amp1': 64, 'post::eq': 32 } } };
  const rows = nodeRows(roster, levels, perf);
  assert.deepEqual(rows.map((r) => [r.key, r.peakDb, r.rmsDb, r.clips, r.channels, r.timeUs, r.latency]), [
    ['pre::global_gate', -12.5, -20.1, 0, 2, 3.5, null],
    ['p1::amp1', -3.2, -9.9, 5, 2, 300.0, 64],
    ['post::eq', -120.0, -120.0, 0, 1, null, 32],
  ]);
  // Levels of another roster are not put against these nodes.
  assert.deepEqual(nodeRows(roster, { ...levels, seq: 3 }, perf).map((r) => r.peakDb), [null, null, null]);
  assert.deepEqual(performanceFigures(perf), { loadPercent: 12.5, processingUs: 333.3, budgetUs: 2666.6, sampleRate: 48000,
                                               blockSize: 128, latencySamples: 96, latencyMs: 2 });
  assert.equal(performanceFigures(null).loadPercent, null);
  assert.equal(dbText(-120.0), '-∞');
  assert.equal(dbText(-12.34), '-12.3');
  assert.equal(dbText(null), '–');
});
