// node --test tests/ui: the page's pure helpers (value display, signal order,
// the no-sound notice, library entries on the node cards, latency).
import test from 'node:test';
import assert from 'node:assert/strict';
import { formatValue, parseTyped, switchStates } from '../../ui/js/controls.js';
import { categoryRank, insertAfterFor, dropEdge } from '../../ui/js/signalorder.js';
import { deviceNotice } from '../../ui/js/devicenotice.js';
import { libraryEntries, findLibraryEntry, resourceDisplayName } from '../../ui/js/libraryentries.js';
import { latencyFigures } from '../../ui/js/latency.js';

test('unitless amounts read as a player reads them; other units as the catalogue names them', () => {
  const cases = [
    // value, parameter description, shown
    [0.5, { key: 'drive', name: 'Drive', unit: 'amount', min: 0, max: 1 }, '5.0'],
    [0.07, { key: 'tone', name: 'Tone', unit: 'amount', min: 0, max: 1 }, '0.7'],
    [1, { key: 'character', name: 'Character', unit: '', min: 0, max: 1 }, '10.0'],
    [0.25, { key: 'mix', name: 'Mix', unit: 'amount', min: 0, max: 1 }, '25 %'],
    [0.4, { key: 'mic2Blend', name: 'Mic Blend', unit: 'blend', min: 0, max: 1 }, '40 %'],
    [0.333, { key: 'voice2Mix', name: 'Voice 2 Mix', unit: 'amount', min: 0, max: 1 }, '33 %'],
    // An amount with another range keeps its own numbers (a filter's Q).
    [0.707, { key: 'lowQ', name: 'Low Q', unit: 'amount', min: 0.1, max: 10 }, '0.71'],
    // A range inside 0 to 1 reads on the same scales: feedback as a percentage.
    [0.4, { key: 'feedback', name: 'Feedback', unit: 'amount', min: 0, max: 0.95 }, '40 %'],
    [0.95, { key: 'feedback', name: 'Feedback', unit: 'amount', min: 0, max: 0.95 }, '95 %'],
    [0.2, { key: 'feedback', name: 'Feedback', unit: 'amount', min: 0, max: 0.85 }, '20 %'],
    [0.8, { key: 'gate', name: 'Gate', unit: '', min: 0.05, max: 1 }, '8.0'],
    [0.05, { key: 'attack', name: 'Attack', unit: '', min: 0, max: 0.5 }, '0.5'],
    [0.5, { key: 'pulseWidth', name: 'Pulse Width', unit: 'amount', min: 0.1, max: 0.9 }, '5.0'],
    // Past 1, or below 0, the numbers stay the engine's.
    [1, { key: 'width', name: 'Width', unit: 'amount', min: 0, max: 1.2 }, '1.00'],
    [0.35, { key: 'feedback', name: 'Feedback', unit: 'amount', min: 0, max: 1.1 }, '0.35'],
    [0.25, { key: 'bias', name: 'Bias', unit: 'amount', min: -1, max: 1 }, '0.25'],
    [-12.5, { key: 'gain', name: 'Gain', unit: 'dB', min: -24, max: 24 }, '-12.5 dB'],
    [250, { key: 'time', name: 'Time', unit: 'ms', min: 1, max: 2000 }, '250 ms'],
    [2500, { key: 'freq', name: 'Frequency', unit: 'Hz', min: 20, max: 20000 }, '2.50 kHz'],
    [Number.NaN, { key: 'drive', unit: 'amount', min: 0, max: 1 }, '–'],
  ];
  for (const [value, def, shown] of cases) assert.equal(formatValue(value, def), shown, `${def.key} ${value}`);
});

test('typed text is read in the shown scale and reaches the engine in its own', () => {
  const drive = { key: 'drive', name: 'Drive', unit: 'amount', min: 0, max: 1 };
  const mix = { key: 'mix', name: 'Mix', unit: 'amount', min: 0, max: 1 };
  const time = { key: 'time', name: 'Time', unit: 'ms', min: 1, max: 2000 };
  const freq = { key: 'freq', name: 'Frequency', unit: 'Hz', min: 20, max: 20000 };
  assert.equal(parseTyped('7.5', drive), 0.75);
  assert.equal(parseTyped('40 %', mix), 0.4);
  assert.equal(parseTyped('250 ms', time), 250);
  assert.equal(parseTyped('2,5k', freq), 2500);
  assert.equal(parseTyped('loud', drive), null);
  const feedback = { key: 'feedback', name: 'Feedback', unit: 'amount', min: 0, max: 0.95 };
  assert.equal(parseTyped('40 %', feedback), 0.4);
  assert.equal(parseTyped('40', feedback), 0.4);
  // What is shown reads back as the value it shows.
  for (const value of [0, 0.3, 0.55, 1]) assert.equal(parseTyped(formatValue(value, drive), drive), value);
});

test('an added effect goes where the signal order puts it', () => {
  const node = (id, category) => ({ node: { id, category } });
  const rankOf = (n) => categoryRank(n.category);
  // The chain of a new preset: gate, effect model (an amp), amp, cabinet.
  const fresh = [node('gate_0', 'dynamics'), node('fx_0', 'amp'), node('amp_0', 'amp'), node('cab_0', 'cab')];
  const cases = [
    ['drive', 'gate_0'],       // a drive before the amps
    ['dynamics', 'gate_0'],    // a compressor after the gate
    ['amp', 'amp_0'],          // a second amp before the cabinet
    ['cab', null],             // a second cabinet at the end
    ['time', null],            // a delay after the cabinet
    ['utility', null],         // a utility has no place of its own: the end
  ];
  for (const [category, after] of cases)
    assert.equal(insertAfterFor(fresh, categoryRank(category), rankOf), after, category);

  // A split ranks as its latest branch; the effect lands before it, or after its mixer.
  const split = { splitter: { id: 's' }, mixer: { id: 'm' },
                  branches: [{ items: [node('d1', 'time')] }, { items: [node('r1', 'reverb')] }] };
  const withSplit = [node('amp_0', 'amp'), split, node('vol', 'utility')];
  assert.equal(insertAfterFor(withSplit, categoryRank('modulation'), rankOf), 'amp_0');
  assert.equal(insertAfterFor(withSplit, categoryRank('reverb'), rankOf), null);
  assert.equal(insertAfterFor([], categoryRank('drive'), rankOf), null);
  assert.equal(insertAfterFor([node('cab_0', 'cab')], categoryRank('drive'), rankOf), '__input__');
});

test('a node dropped on a card moves onto the edge beside it, never onto its own', () => {
  // in > a > b > c > out
  const graph = { edges: [['__input__', 'a'], ['a', 'b'], ['b', 'c'], ['c', '__output__']].map(([from, to]) => ({ from, to })) };
  const edge = (from, to) => ({ from, to, fromPort: 0, toPort: 0 });
  assert.deepEqual(dropEdge(graph, 'c', 'a', true), edge('__input__', 'a'));
  assert.deepEqual(dropEdge(graph, 'a', 'c', false), edge('c', '__output__'));
  assert.deepEqual(dropEdge(graph, 'a', 'b', false), edge('b', 'c'));
  // Beside itself already: no move.
  assert.equal(dropEdge(graph, 'a', 'b', true), null);
  assert.equal(dropEdge(graph, 'c', 'b', false), null);
  assert.equal(dropEdge(graph, 'b', 'b', true), null);
});

test('the no-sound notice names the driver and its one step; JACK is named as its server', () => {
  const state = (extra) => ({ type: 'audioDeviceState', available: true, error: '',
    state: { deviceTypes: ['ALSA', 'JACK'], separateIO: true, inputDevices: [], outputDevices: [],
             inputDevice: '', outputDevice: '', deviceOpen: false, reconnecting: false, ...extra } });
  const jackListed = { deviceType: 'JACK', inputDevices: ['system'], outputDevices: ['system'],
                       inputDevice: 'system', outputDevice: 'system' };
  const cases = [
    // state, what the notice says, its step
    [state({ deviceType: 'JACK', reconnecting: true, ...jackListed }),
     'JACK is not running: start it; the program reconnects by itself', 'reconnect'],
    [state({ deviceType: 'JACK' }), 'JACK is not running: start it; the program reconnects by itself', 'reconnect'],
    [{ ...state(jackListed), error: 'No such device: system' },
     'No sound: the program is not connected to the JACK server (No such device: system).', 'reconnect'],
    [state({ deviceType: 'ALSA' }), 'No sound: no audio device was found for ALSA.', 'settings'],
    // Meanwhile the program looks for a JACK server.
    [state({ deviceType: 'ALSA', reconnecting: true }),
     'No sound: no audio device was found for ALSA. Start JACK; the program connects to it by itself.', 'reconnect'],
    [state({ deviceType: 'ALSA', outputDevices: ['hw:1'], outputDevice: 'hw:1' }),
     'No sound: the ALSA device hw:1 is not open.', 'settings'],
    [state({ deviceType: 'ALSA', outputDevices: ['hw:1'] }), 'No sound: no ALSA device is chosen.', 'settings'],
    [state({ deviceTypes: [] }), 'No sound: this computer offers no audio driver.', 'settings'],
  ];
  for (const [message, text, step] of cases) assert.deepEqual(deviceNotice(message), { text, step }, text);
  // Nothing while a device plays, or in a host that chooses the devices itself.
  assert.equal(deviceNotice(state({ ...jackListed, deviceOpen: true })), null);
  assert.equal(deviceNotice({ type: 'audioDeviceState', available: false }), null);
  assert.equal(deviceNotice(null), null);
});

test('a two-state parameter names both states: the row\'s labels, or off and on', () => {
  assert.deepEqual(switchStates({ key: 'voice', name: 'Voice', unit: 'toggle', min: 0, max: 1 }), ['Off', 'On']);
  assert.deepEqual(switchStates({ key: 'voice', unit: 'toggle', min: 0, max: 1, labels: ['Normal', 'Lead'] }),
    ['Normal', 'Lead']);
  // Labels that do not name two states are not used.
  assert.deepEqual(switchStates({ key: 'x', unit: 'toggle', min: 0, max: 1, labels: ['Only'] }), ['Off', 'On']);
  assert.deepEqual(switchStates({ key: 'x', unit: 'toggle', min: 0, max: 1, labels: ['', 'On'] }), ['Off', 'On']);
});

// The full state's "resourceLibrary": entries by type, in the library's key order.
const LIBRARY = {
  totalCount: 5,
  ir: [
    { id: 'Quillmoor_Factory__ir-4x12-closed-v30', name: '4x12 Closed V30', metadata: { provider: 'factory-archives' } },
    { id: 'Quillmoor_Factory__ir-open-1x12', name: '1x12 Open', metadata: { provider: 'factory-archives' } },
    { id: 'local:Room:2ab68b376054', name: 'Room 412', filePath: '/home/p/irs/Room.wav' },
  ],
  nam: [
    { id: 'local:MyAmp:2ab68b376054-2', name: 'MyAmp', filePath: '/home/p/MyAmp.nam' },
    { id: 'local:Blues:77aa', name: 'blues Crunch' },
  ],
};

test('the library\'s models and impulses are listed by name, and a node\'s reference finds its entry', () => {
  assert.deepEqual(libraryEntries(LIBRARY, 'ir').map((e) => e.name), ['1x12 Open', '4x12 Closed V30', 'Room 412']);
  assert.deepEqual(libraryEntries(LIBRARY, 'nam').map((e) => e.name), ['blues Crunch', 'MyAmp']);
  assert.deepEqual(libraryEntries(LIBRARY, 'wasm'), []);
  assert.deepEqual(libraryEntries(undefined, 'nam'), []);
  assert.deepEqual(libraryEntries({ nam: [null, { name: 'no id' }, { id: 'a' }] }, 'nam').map((e) => e.id), ['a']);

  const cases = [
    // type, identifier, the entry found (by name) or null
    ['ir', 'Quillmoor_Factory__ir-4x12-closed-v30', '4x12 Closed V30'],
    // A preset copied out of another archive names it with one more scope.
    ['ir', 'Pack__Quillmoor_Factory__ir-4x12-closed-v30', '4x12 Closed V30'],
    // An unscoped name finds the scoped factory entry.
    ['ir', 'ir-open-1x12', '1x12 Open'],
    ['nam', 'local:MyAmp:2ab68b376054-2', 'MyAmp'],
    // Another type's entry is never found.
    ['nam', 'Quillmoor_Factory__ir-4x12-closed-v30', null],
    ['ir', 'Pack__', null],
    ['ir', '', null],
  ];
  for (const [type, id, name] of cases) {
    const entry = findLibraryEntry(LIBRARY, type, id);
    assert.equal(entry ? entry.name : null, name, `${type} ${id}`);
  }
});

test('a node card names its resource, never by its identifier', () => {
  const cases = [
    [{ resourceType: 'nam', resourceId: 'local:MyAmp:2ab68b376054-2' }, 'MyAmp'],
    [{ resourceType: 'ir', resourceId: 'Quillmoor_Factory__ir-4x12-closed-v30' }, '4x12 Closed V30'],
    // A file outside the library: its name without the folder.
    [{ resourceType: 'ir', filePath: '/home/p/cabs/Greenback 2.wav' }, 'Greenback 2.wav'],
    // An identifier the library does not hold.
    [{ resourceType: 'nam', resourceId: 'local:Gone:1234' }, 'Not in the library'],
    [{ resourceType: 'ir', embeddedId: 'e1' }, 'Kept in the preset'],
    [{ resourceType: 'nam' }, null],
    [undefined, null],
  ];
  for (const [ref, shown] of cases) assert.equal(resourceDisplayName(ref, LIBRARY), shown, JSON.stringify(ref));
});

test('the latency of the device and of the effects are shown apart and summed', () => {
  const device = { deviceOpen: true, sampleRate: 48000, bufferSize: 256, inputLatency: 0, outputLatency: 0 };
  const figures = latencyFigures(device, { samples: 176, sampleRate: 48000 });
  assert.equal(figures.deviceSamples, 256);
  assert.equal(figures.effectsSamples, 176);
  assert.equal(figures.deviceMs.toFixed(1), '5.3');
  assert.equal(figures.effectsMs.toFixed(1), '3.7');
  assert.equal(figures.totalMs.toFixed(1), '9.0');
  // The device's own input and output latency count with its buffer.
  assert.equal(latencyFigures({ ...device, inputLatency: 32, outputLatency: 64 }, null).deviceSamples, 352);
  // Effects reported at another rate are converted at their own.
  assert.equal(latencyFigures(device, { samples: 441, sampleRate: 44100 }).effectsMs.toFixed(1), '10.0');
  // Not known yet: no effects figure and no sum.
  const unknown = latencyFigures(device, null);
  assert.equal(unknown.effectsMs, null);
  assert.equal(unknown.totalMs, null);
  // A closed device has no latency at all.
  assert.equal(latencyFigures({ ...device, deviceOpen: false }, { samples: 176, sampleRate: 48000 }), null);
});
