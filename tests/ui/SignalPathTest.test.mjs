// node --test tests/ui: what the signal path test shows (signaltestreport.js):
// per node whether the test tone reached it, from the node levels seen while
// the test ran, and the engine's verdict and levels in words.
import test from 'node:test';
import assert from 'node:assert/strict';
import {
  TONE, idle, started, withLevels, finished, timedOut, chainChanged, nodeNote, verdict, buttonLabel, chainKey,
  signalOrder, toneRoad,
} from '../../ui/js/signaltestreport.js';

const key = (nodeId) => `preset/p1/${nodeId}`;
const roster = (seq, ...ids) => ({ seq, nodes: ids.map((id) => ({ key: key(id), nodeId: id })) });
// One "sld": [peak dB, RMS dB] per node, in the roster's order.
const sld = (seq, ...levels) => ({ type: 'sld', seq, d: levels.flatMap(([peak, rms]) => [peak, rms, 0, 0, 2]) });
const result = (passed, input, left, right) => ({
  type: 'signalPathTestResult', sampleRate: 48000, frequency: 440, duration: 1, elapsed: 1.02,
  inputRMS: input, outputRMS: [left, right], passed,
});

// Runs a test from its press: levels under a roster, then the engine's result.
function run(steps, chain = 'A') {
  let state = started(chain);
  for (const step of steps) {
    if (step.roster) state = withLevels(state, step.roster, step.levels);
    else if (step === 'timeout') state = timedOut(state);
    else if (step.chain) state = chainChanged(state, step.chain);
    else state = finished(state, step);
  }
  return state;
}

test('a node the tone reached shows its loudest RMS of the test, one at or below -60 dB shows no signal', () => {
  const r = roster(3, 'gate_0', 'amp_0', 'mix_0', 'cab_0');
  const state = run([
    // The first reading caught the tone entering mid-block; the node after the mute never rose.
    { roster: r, levels: sld(3, [-0.2, -7.5], [-6.1, -12.0], [-110.0, -113.0], [-120.0, -120.0]) },
    { roster: r, levels: sld(3, [0.0, -3.0], [-6.0, -9.0], [-103.0, -106.0], [-120.0, -120.0]) },
    { roster: r, levels: sld(3, [0.0, -3.1], [-6.0, -9.1], [-60.0, -60.0], [-120.0, -120.0]) },
    result(false, 0.7071, 0, 0),
  ]);
  assert.deepEqual(nodeNote(state, key('gate_0')), { reached: true, text: 'Test: -3.0 dB \u2713' });
  assert.deepEqual(nodeNote(state, key('amp_0')), { reached: true, text: 'Test: -9.0 dB \u2713' });
  // The engine's threshold: an RMS above 0.001 (-60 dB) passes, -60 dB itself does not.
  assert.deepEqual(nodeNote(state, key('mix_0')), { reached: false, text: 'Test: no signal \u2717' });
  assert.deepEqual(nodeNote(state, key('cab_0')), { reached: false, text: 'Test: no signal \u2717' });
  // A node no level was seen of (a hidden page gets none) is not called silent.
  assert.deepEqual(nodeNote(state, key('fx_0')), { reached: null, text: 'Test: no reading' });
});

test('only levels of the roster held, seen between the press and the result, count', () => {
  const r = roster(4, 'amp_0');
  const state = run([
    // Numbered after another roster: not this node's levels.
    { roster: r, levels: sld(3, [0.0, -3.0]) },
    { roster: r, levels: { type: 'sld', seq: 4 } },
    { roster: r, levels: sld(4, [-50.0, -70.0]) },
    result(false, 0.7071, 0, 0),
    // After the result the tone is over: a later reading changes nothing.
    { roster: r, levels: sld(4, [0.0, -3.0]) },
  ]);
  assert.deepEqual(nodeNote(state, key('amp_0')), { reached: false, text: 'Test: no signal \u2717' });
  // Before a press nothing is collected, and nothing is shown on the cards.
  assert.equal(withLevels(idle, r, sld(4, [0.0, -3.0])), idle);
  assert.equal(nodeNote(idle, key('amp_0')), null);
  assert.equal(nodeNote(started('A'), key('amp_0')), null, 'nothing per node while the test runs');
});

test('the verdict is the engine\'s, with the levels that went in and came out in dB', () => {
  const cases = [
    [result(true, Math.SQRT1_2, 0.3535534, 0.3535534), 'passed',
      '\u2713 Passed: the test tone came through the chain',
      'In -3.0 dB, out -9.0 dB left, -9.0 dB right (RMS of a 440 Hz tone for 1.0 s)'],
    // One channel carrying the tone is enough for the engine.
    [result(true, Math.SQRT1_2, 0.002, 0), 'passed',
      '\u2713 Passed: the test tone came through the chain',
      'In -3.0 dB, out -54.0 dB left, -\u221e dB right (RMS of a 440 Hz tone for 1.0 s)'],
    [result(false, Math.SQRT1_2, 0.000005, 0.000005), 'failed',
      '\u2717 Failed: no sound came out of the chain',
      'In -3.0 dB, out -106.0 dB left, -106.0 dB right (RMS of a 440 Hz tone for 1.0 s)'],
    // A test that injected nothing (too short for one sample).
    [{ ...result(false, 0, 0, 0), duration: 0 }, 'failed', '\u2717 Failed: no test tone was played',
      'In -\u221e dB, out -\u221e dB left, -\u221e dB right (RMS of a 440 Hz tone for 0.0 s)'],
  ];
  for (const [message, tone, text, levels] of cases)
    assert.deepEqual(verdict(run([message])), { tone, text, levels }, text);
  // Figures missing from a message are not made up.
  assert.deepEqual(verdict(run([{ type: 'signalPathTestResult', passed: false }])).levels,
    'In \u2013, out \u2013 left, \u2013 right (RMS of a \u2013 tone for \u2013)');
});

test('while the test runs the button says so and the guitar is muted; without an answer the page stops waiting', () => {
  assert.equal(buttonLabel(idle), 'Test signal path');
  assert.equal(buttonLabel(started('A')), 'Testing\u2026 guitar muted');
  assert.deepEqual(verdict(idle), { tone: 'none', text: '', levels: '' });
  assert.deepEqual(verdict(started('A')), {
    tone: 'running', text: `Testing: a ${TONE.frequency} Hz tone replaces the guitar for ${TONE.duration} s\u2026`, levels: '',
  });
  const waited = run(['timeout']);
  assert.equal(buttonLabel(waited), 'Test signal path');
  assert.equal(verdict(waited).tone, 'unanswered');
  assert.match(verdict(waited).text, /^No result: /);
  // An answer that comes late is still the engine's verdict.
  assert.equal(verdict(run(['timeout', result(true, 0.7, 0.7, 0.7)])).tone, 'passed');
  // A result nobody asked for (no test pressed here) is not shown; a second one does not replace the first.
  assert.equal(finished(idle, result(true, 0.7, 0.7, 0.7)), idle);
  const done = run([result(true, 0.7, 0.7, 0.7)]);
  assert.equal(finished(done, result(false, 0.7, 0, 0)), done);
});

test('the result stays until the chain changes; a change during the test drops the levels seen before it', () => {
  const r = roster(1, 'amp_0');
  const done = run([{ roster: r, levels: sld(1, [0.0, -3.0]) }, result(true, 0.7, 0.7, 0.7)]);
  assert.equal(chainChanged(done, 'A'), done, 'the same chain');
  const cleared = chainChanged(done, 'B');
  assert.equal(verdict(cleared).tone, 'none');
  assert.equal(nodeNote(cleared, key('amp_0')), null);
  const restarted = run([
    { roster: r, levels: sld(1, [0.0, -3.0]) },
    { chain: 'B' },
    { roster: r, levels: sld(1, [-120.0, -120.0]) },
    result(false, 0.7, 0, 0),
  ]);
  assert.equal(nodeNote(restarted, key('amp_0')).reached, false);
  assert.equal(chainChanged(restarted, 'B'), restarted);
});

test('the chain key follows what the test measures: nodes, their settings and bypass, edges, presets and the global chain', () => {
  const graph = {
    nodes: [{ id: 'amp_0', type: 'amp', enabled: true, params: { gain: 1 }, title: 'Amp', position: { x: 1 } }],
    edges: [{ from: '__input__', to: 'amp_0' }, { from: 'amp_0', to: '__output__' }],
  };
  const base = chainKey(graph, ['p1'], { pre: [] });
  const edit = (change) => {
    const copy = structuredClone(graph);
    change(copy);
    return chainKey(copy, ['p1'], { pre: [] });
  };
  assert.equal(edit((g) => { g.nodes[0].title = 'Renamed'; g.nodes[0].position = { x: 9 }; }), base, 'a name or place on the screen');
  for (const [what, change] of [
    ['bypass', (g) => { g.nodes[0].enabled = false; }],
    ['a parameter', (g) => { g.nodes[0].params.gain = 2; }],
    ['a resource', (g) => { g.nodes[0].resources = [{ resourceId: 'x' }]; }],
    ['an edge', (g) => { g.edges.pop(); }],
    ['a node', (g) => { g.nodes.push({ id: 'cab_0', type: 'cab' }); }],
  ]) assert.notEqual(edit(change), base, what);
  assert.notEqual(chainKey(graph, ['p1', 'p2'], { pre: [] }), base, 'another preset sounding');
  assert.notEqual(chainKey(graph, ['p1'], { pre: [{ id: 'g' }] }), base, 'the global chain');
  assert.equal(chainKey(null, [], null), chainKey(undefined, undefined, undefined));
});

// A failed test names where the tone stopped: from the engine, whether it
// reached the Mixer's output stage (its RMS there) and whether that output was
// muted; before that, the first node on its road the tone did not come out of,
// or the Mixer's setting that silenced the preset tested.
test('a failed test names where the tone stopped', () => {
  const r = roster(2, 'gate_0', 'amp_0', 'cab_0');
  const road = [
    { node: key('gate_0'), name: 'Noise Gate', bypassed: false },
    { node: key('amp_0'), name: 'Amp', bypassed: false },
    { node: key('cab_0'), name: 'Cab', bypassed: true },
  ];
  const atOutput = (muted) => ({ ...result(false, Math.SQRT1_2, 0, 0), chainRMS: [0.35, 0.35], outputMuted: muted });
  const cases = [
    // levels seen [gate, amp, cab], the result, the road, the verdict
    [[[-3, -3], [-9, -9], [-9, -9]], atOutput(true), road,
      '\u2717 Failed: the tone came through the chain, but the Mixer\'s output is muted'],
    [[[-3, -3], [-9, -9], [-9, -9]], atOutput(false), road,
      '\u2717 Failed: the tone came through the chain, but the Mixer\'s master gain is all the way down'],
    // The engine's measure at the output stage holds over a node's reading.
    [[[-3, -3], [-120, -120], [-120, -120]], atOutput(true), road,
      '\u2717 Failed: the tone came through the chain, but the Mixer\'s output is muted'],
    [[[-3, -3], [-120, -120], [-120, -120]], { ...atOutput(true), chainRMS: [0, 0] }, road,
      '\u2717 Failed: the tone stopped at Amp: it put out no signal'],
    [[[-3, -3], [-9, -9], [-120, -120]], { ...atOutput(false), chainRMS: [0, 0.0005] }, road,
      '\u2717 Failed: the tone stopped at Cab (bypassed): it put out no signal'],
    // A Mixer setting on the road stops the tone where it stands.
    [[[-3, -3], [-120, -120], [-120, -120]], { ...atOutput(false), chainRMS: [0, 0] },
      [road[0], { stop: 'the Mixer mutes Clean' }, road[1], road[2]], '\u2717 Failed: the Mixer mutes Clean'],
    [[[-3, -3], [-9, -9], [-9, -9]], { ...atOutput(false), chainRMS: [0, 0] },
      [...road, { stop: 'the mix of Clean is at 0 in the Mixer' }], '\u2717 Failed: the mix of Clean is at 0 in the Mixer'],
    // Nothing on the road stopped it, or the engine did not say: no place is made up.
    [[[-3, -3], [-9, -9], [-9, -9]], { ...atOutput(false), chainRMS: [0, 0] }, road,
      '\u2717 Failed: no sound came out of the chain'],
    [[[-3, -3], [-120, -120], [-120, -120]], result(false, Math.SQRT1_2, 0, 0), [],
      '\u2717 Failed: no sound came out of the chain'],
  ];
  for (const [levels, message, places, text] of cases) {
    const state = run([{ roster: r, levels: sld(2, ...levels) }, message]);
    assert.equal(verdict(state, places).text, text, JSON.stringify([levels, message.chainRMS, places.length]));
    assert.equal(verdict(state, places).tone, 'failed');
  }
  // A node with no reading (a hidden page) is passed over.
  const unseen = run([{ roster: roster(2, 'gate_0'), levels: sld(2, [-3, -3]) }, { ...atOutput(false), chainRMS: [0, 0] }]);
  assert.equal(verdict(unseen, road).text, '\u2717 Failed: no sound came out of the chain');
  // A test that passed or played nothing says so whatever the road.
  assert.equal(verdict(run([result(true, 0.7, 0.7, 0.7)]), road).tone, 'passed');
  assert.equal(verdict(run([result(false, 0, 0, 0)]), road).text, '\u2717 Failed: no test tone was played');
});

test('the tone\'s road runs from the global pre-chain through the preset tested and its Mixer slot to the post-chain', () => {
  const g = (ids, edges) => ({ nodes: ids.map((id) => ({ id, type: id.split('_')[0], enabled: id !== 'fx_0' })), edges });
  // A split: the two branches after the splitter, the mixer after both.
  const graph = g(['mix_0', 'b_0', 'a_0', 'split_0', 'fx_0', 'loose_0'], [
    { from: '__input__', to: 'split_0' }, { from: 'split_0', to: 'a_0' }, { from: 'split_0', to: 'b_0', fromPort: 1 },
    { from: 'a_0', to: 'mix_0' }, { from: 'b_0', to: 'mix_0', toPort: 1 }, { from: 'mix_0', to: 'fx_0' },
    { from: 'fx_0', to: '__output__' },
  ]);
  assert.deepEqual(signalOrder(graph).map((n) => n.id), ['split_0', 'a_0', 'b_0', 'mix_0', 'fx_0']);
  assert.deepEqual(signalOrder(null), []);
  const preChain = g(['gate_1'], [{ from: '__input__', to: 'gate_1' }, { from: 'gate_1', to: '__output__' }]);
  const postChain = g(['eq_1'], [{ from: '__input__', to: 'eq_1' }, { from: 'eq_1', to: '__output__' }]);
  const slot = (over) => ({ name: 'Clean', mix: 1, pan: 0, mute: false, solo: false, ...over });
  const mixer = (over, others = {}) => ({ activePresetIds: ['p1', ...Object.keys(others)], mixGainDb: 0, masterGain: 1,
    presets: { p1: slot(over), ...others } });
  const nameOf = (node) => node.type.toUpperCase();
  const keyOf = (scope, presetId, nodeId) => `${scope}/${presetId}/${nodeId}`;
  const road = (m) => toneRoad({ preChain, graph, postChain, presetId: 'p1', mixer: m, keyOf, nameOf });
  const names = (places) => places.map((p) => p.stop || `${p.name}${p.bypassed ? ' (bypassed)' : ''}@${p.node}`);
  assert.deepEqual(names(road(mixer({}))), ['GATE@pre//gate_1', 'SPLIT@preset/p1/split_0', 'A@preset/p1/a_0',
    'B@preset/p1/b_0', 'MIX@preset/p1/mix_0', 'FX (bypassed)@preset/p1/fx_0', 'EQ@post//eq_1']);
  const stops = (m) => road(m).filter((p) => p.stop).map((p) => p.stop);
  assert.deepEqual(stops(mixer({ mute: true })), ['the Mixer mutes Clean']);
  assert.deepEqual(stops(mixer({}, { p2: slot({ name: 'Lead', solo: true }) })), ['Lead is soloed in the Mixer, so Clean is not heard']);
  assert.deepEqual(stops(mixer({ solo: true }, { p2: slot({ name: 'Lead', solo: true }) })), []);
  assert.deepEqual(stops(mixer({ mix: 0 })), ['the mix of Clean is at 0 in the Mixer']);
  assert.deepEqual(stops({ ...mixer({}), mixGainDb: -60 }), ['the Mixer\'s mix gain is all the way down']);
  // The slot's stops stand where the tone meets them: muting before the preset's nodes, its mix after them.
  const muted = names(road(mixer({ mute: true })));
  assert.equal(muted.indexOf('the Mixer mutes Clean'), 1);
  const mixed = names(road(mixer({ mix: 0 })));
  assert.equal(mixed.indexOf('the mix of Clean is at 0 in the Mixer'), mixed.length - 2);
  assert.equal(toneRoad({ graph, presetId: 'p1', keyOf, nameOf }).length, 5, 'without a Mixer or global chains');
});

test('the chain key follows the Mixer: its output mute, gains and the slots\' mix, pan, mute and solo', () => {
  const graph = { nodes: [{ id: 'amp_0', type: 'amp' }], edges: [] };
  const mixer = { activePresetIds: ['p1'], mixGainDb: 0, masterGain: 1,
    presets: { p1: { name: 'Clean', mix: 1, pan: 0, mute: false, solo: false } } };
  const key = (m, muted = false) => chainKey(graph, ['p1'], null, { mixer: m, outputMuted: muted });
  const base = key(mixer);
  const edit = (change) => {
    const copy = structuredClone(mixer);
    change(copy);
    return key(copy);
  };
  assert.notEqual(key(mixer, true), base, 'the output mute');
  for (const [what, change] of [
    ['the master gain', (m) => { m.masterGain = 0.5; }],
    ['the mix gain', (m) => { m.mixGainDb = -6; }],
    ['a slot\'s mix', (m) => { m.presets.p1.mix = 0; }],
    ['a slot\'s pan', (m) => { m.presets.p1.pan = 1; }],
    ['a slot\'s mute', (m) => { m.presets.p1.mute = true; }],
    ['a slot\'s solo', (m) => { m.presets.p1.solo = true; }],
  ]) assert.notEqual(edit(change), base, what);
  assert.equal(edit((m) => { m.presets.p1.name = 'Renamed'; }), base, 'a slot\'s name');
});
