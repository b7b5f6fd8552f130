// node --test tests/ui: the node cards' analyses without a page: the response
// plot's axes and curve, and the impulse cabinet's alignment and match in words.
import test from 'node:test';
import assert from 'node:assert/strict';
import { frequencyX, dbAxis, dbY, responsePoints, curvePath, responsePeak, frequencyLabel, frequencyText, dbText,
  dbTicks } from '../../ui/js/responseplot.js';
import { alignmentRequest, decodeWaveform, waveformPath, peakOf, alignmentRows, matchRows,
  gainText } from '../../ui/js/iranalysis.js';

const near = (actual, expected, tolerance, what) =>
  assert.ok(Math.abs(actual - expected) <= tolerance, `${what}: ${actual} is not within ${tolerance} of ${expected}`);

// The engine's grid: 20 Hz times equal ratios up to 20 kHz.
const grid = (n) => Array.from({ length: n }, (_, i) => 20 * Math.exp((i * Math.log(1000)) / (n - 1)));

test('the frequency axis is logarithmic from 20 Hz to 20 kHz; decades are equal widths', () => {
  for (const [frequency, x] of [[20, 0], [200, 100], [2000, 200], [20000, 300], [Math.sqrt(20 * 20000), 150],
    [1000, 300 * Math.log10(50) / 3]])
    near(frequencyX(frequency, 300), x, 1e-9, `${frequency} Hz`);
});

test('the dB axis spans whole 6 dB steps from above the loudest point, 24 to 60 dB deep', () => {
  const cases = [
    // magnitudes, expected axis
    [[-6, -6, -6], { top: 0, bottom: -24 }],
    [[0, 0], { top: 6, bottom: -18 }],
    [[0, 12, 0], { top: 18, bottom: -6 }],
    [[-3, 11.4, -20], { top: 12, bottom: -24 }],
    // A cabinet's deep cut at the ends does not take the scale with it.
    [[-90, -3, -1, -120], { top: 0, bottom: -60 }],
    [[-200, 2], { top: 6, bottom: -54 }],
  ];
  for (const [magnitudes, axis] of cases) assert.deepEqual(dbAxis(magnitudes), axis, JSON.stringify(magnitudes));
  const axis = { top: 6, bottom: -18 };
  assert.equal(dbY(6, axis, 120), 0);
  assert.equal(dbY(-18, axis, 120), 120);
  assert.equal(dbY(0, axis, 120), 30);
  assert.equal(dbY(-40, axis, 120), 120, 'below the axis: on its bottom');
  assert.equal(dbY(9, axis, 120), 0, 'above the axis: on its top');
  assert.deepEqual(dbTicks({ top: 6, bottom: -18 }), [6, 0, -6, -12, -18]);
  assert.deepEqual(dbTicks({ top: 0, bottom: -60 }), [0, -12, -24, -36, -48, -60]);
});

test('each point of the curve sits at its reply frequency across and its dB down', () => {
  // A peaking band at 1 kHz, +12 dB, Q 1 at 48 kHz (the cookbook filter's magnitude), on the engine's grid.
  const frequencies = grid(160);
  const peaking = (f) => {
    const a = 10 ** (12 / 40);
    const w0 = (2 * Math.PI * 1000) / 48000;
    const alpha = Math.sin(w0) / 2;
    const b = [1 + alpha * a, -2 * Math.cos(w0), 1 - alpha * a];
    const d = [1 + alpha / a, -2 * Math.cos(w0), 1 - alpha / a];
    const w = (2 * Math.PI * f) / 48000;
    const magnitude = (c) => Math.hypot(c[0] + c[1] * Math.cos(w) + c[2] * Math.cos(2 * w),
      c[1] * Math.sin(w) + c[2] * Math.sin(2 * w));
    return 20 * Math.log10(magnitude(b) / magnitude(d));
  };
  const magnitudesDb = frequencies.map((f) => Math.round(peaking(f) * 100) / 100);
  const reply = { type: 'effectResponse', requestId: 'r', effectType: 'eq', supported: true, frequencies, magnitudesDb };
  const { axis, points } = responsePoints(reply, 260, 110);
  assert.deepEqual(axis, { top: 18, bottom: -6 });
  assert.equal(points.length, 160);
  points.forEach((p, i) => {
    near(p.x, (260 * Math.log10(frequencies[i] / 20)) / 3, 1e-9, `x of point ${i}`);
    near(p.y, (110 * (18 - magnitudesDb[i])) / 24, 1e-9, `y of point ${i}`);
  });
  // The path goes through the same points, in order, to a hundredth.
  const drawn = curvePath(points).split(/ ?[ML]/).filter(Boolean).map((pair) => pair.split(' ').map(Number));
  assert.equal(drawn.length, 160);
  drawn.forEach(([x, y], i) => {
    near(x, points[i].x, 0.0051, `path x ${i}`);
    near(y, points[i].y, 0.0051, `path y ${i}`);
  });
  assert.match(curvePath(points), /^M0 /);
  const peak = responsePeak(reply);
  near(peak.db, 12, 0.05, 'peak level');
  near(peak.frequency, 1000, 1000 * (1000 ** (1 / 159) - 1), 'peak frequency');
});

test('a reply without a curve draws nothing', () => {
  const frequencies = grid(4);
  for (const reply of [
    { supported: false },
    { supported: true },
    { supported: true, frequencies, magnitudesDb: [0, 0, 0] },
    { supported: true, frequencies: [1000], magnitudesDb: [0] },
    { supported: 'yes', frequencies, magnitudesDb: [0, 0, 0, 0] },
    null,
  ]) {
    assert.equal(responsePoints(reply, 260, 110), null, JSON.stringify(reply));
    assert.equal(responsePeak(reply), null);
  }
});

test('frequencies and levels read as a player reads them', () => {
  assert.deepEqual([20, 100, 1000, 2500, 10000, 20000].map(frequencyLabel), ['20', '100', '1k', '2.5k', '10k', '20k']);
  assert.deepEqual([85.4, 1234, 12600].map(frequencyText), ['85 Hz', '1.23 kHz', '12.6 kHz']);
  assert.deepEqual([3, -6.54, 0.01, -0.02].map(dbText), ['+3.0 dB', '−6.5 dB', '0.0 dB', '0.0 dB']);
});

test('the alignment asks about the cabinet\'s impulses in its slots, A first', () => {
  const a = { resourceType: 'ir', resourceId: 'ir-a' };
  const b = { resourceType: 'ir', filePath: '/irs/b.wav' };
  assert.deepEqual(alignmentRequest({ resources: [a, b] }, 'q'), { type: 'analyzeIrAlignment', requestId: 'q', irA: a, irB: b });
  assert.deepEqual(alignmentRequest({ resources: [a] }, 'q'), { type: 'analyzeIrAlignment', requestId: 'q', irA: a });
  assert.deepEqual(alignmentRequest({ resources: [{ resourceType: 'ir' }, b] }, 'q'),
    { type: 'analyzeIrAlignment', requestId: 'q', irB: b });
  assert.deepEqual(alignmentRequest({}, 'q'), { type: 'analyzeIrAlignment', requestId: 'q' });
});

test('a preview waveform decodes from its little-endian floats, and no spike is lost in drawing it', () => {
  const samples = new Float32Array(2880);
  samples[100] = 1;
  samples[124] = -0.5;
  samples[2000] = 0.25;
  const text = Buffer.from(samples.buffer).toString('base64');
  assert.deepEqual([...decodeWaveform(text)], [...samples]);
  assert.equal(decodeWaveform('').length, 0);
  assert.equal(decodeWaveform('not base64!').length, 0);
  assert.equal(peakOf(samples), 1);
  const path = waveformPath(samples, 290, 60, 1);
  const ys = path.split(/ ?[ML]/).filter(Boolean).map((pair) => Number(pair.split(' ')[1]));
  assert.equal(ys.length, 2 * 290);
  assert.equal(Math.min(...ys), 0, 'the peak reaches the top');
  assert.equal(Math.max(...ys), 45, 'the dip reaches three quarters down');
  assert.ok(ys.includes(22.5), 'the small spike is drawn');
  assert.equal(waveformPath(new Float32Array(0), 290, 60, 1), '');
});

test('the alignment reads as the engine gave it: offset, polarity, match, onsets, levels', () => {
  const two = { type: 'irAlignment', requestId: 'q', sampleRate: 48000, alignedOffsetMs: -0.5, invertB: true, match: 1,
    onsetAMs: 100 / 48, onsetBMs: 124 / 48, normalizeGainA: 1, normalizeGainB: 2, maxOffsetSamples: 480 };
  assert.deepEqual(alignmentRows(two), [
    ['Offset', '−0.50 ms: IR B comes 0.50 ms later'],
    ['Polarity', 'IR B is inverted against IR A'],
    ['Match', '100.0 %'],
    ['Onsets', 'IR A 2.08 ms, IR B 2.58 ms'],
    ['IR A normalising gain', '0.0 dB'],
    ['IR B normalising gain', '+6.0 dB'],
  ]);
  assert.deepEqual(alignmentRows({ ...two, alignedOffsetMs: 0.25, invertB: false, match: 0.8123 }).slice(0, 3), [
    ['Offset', '+0.25 ms: IR A comes 0.25 ms later'],
    ['Polarity', 'IR A and IR B have the same polarity'],
    ['Match', '81.2 %'],
  ]);
  assert.deepEqual(alignmentRows({ type: 'irAlignment', sampleRate: 48000, normalizeGainA: 0.5 }), [
    ['IR A normalising gain', '−6.0 dB'],
    ['Alignment', 'One impulse: nothing to align it with'],
  ]);
  assert.equal(alignmentRows({ type: 'irAlignment', error: 'No IR to analyse' }), null);
  assert.equal(gainText(0), '–');
});

test('the fitted cabinet reads in its parameters\' order, names and units', () => {
  const defs = [
    { key: 'cabinet', name: 'Cabinet', unit: 'enum', min: 0, max: 4, step: 1, labels: ['1x12', '2x12', '4x12', 'Open', 'Bass'] },
    { key: 'size', name: 'Size', unit: 'amount', min: 0, max: 1 },
    { key: 'outputGain', name: 'Output', unit: 'dB', min: -24, max: 24 },
    { key: 'mic2Polarity', name: 'Mic 2 Invert', unit: 'toggle', min: 0, max: 1, step: 1 },
    { key: 'mix', name: 'Mix', unit: 'amount', min: 0, max: 1 },
  ];
  const reply = { type: 'simpleCabIrMatch', requestId: 'q', resourceId: 'ir-1', rmsErrorDb: 0.734, levelDb: -3.42,
    params: { mix: 1, size: 0.625, mic2Polarity: 0, cabinet: 2, spread: 0 } };
  assert.deepEqual(matchRows(reply, defs), [
    ['Cabinet', '4x12'],
    ['Size', '6.3'],
    ['Mic 2 Invert', 'Off'],
    ['Mix', '100 %'],
    ['spread', '0'],
    // What the fit's error measures (the shape), and the level it leaves out.
    ['Against the impulse', 'shape error 0.73 dB \u00b7 level \u22123.4 dB'],
  ]);
  const last = (extra) => matchRows({ ...reply, ...extra }, defs).at(-1);
  assert.deepEqual(last({ levelDb: 2.06 }), ['Against the impulse', 'shape error 0.73 dB \u00b7 level +2.1 dB']);
  assert.deepEqual(last({ levelDb: -0.01 }), ['Against the impulse', 'shape error 0.73 dB \u00b7 level 0.0 dB']);
  assert.deepEqual(last({ levelDb: undefined }), ['Against the impulse', 'shape error 0.73 dB']);
  assert.equal(matchRows({ type: 'simpleCabIrMatch', error: 'No IR chosen' }, defs), null);
});
