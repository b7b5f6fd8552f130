// node --test tests/ui: the drawing math of the telemetry pictures (the
// spectrum's axes and curve, the level meters' scale, the 3D panner's map).
import test from 'node:test';
import assert from 'node:assert/strict';
import {
  logFrequencyX, frequencyAtX, dbY, bandFrequency, spectrumRange, spectrumPoints, pointsAttribute,
  frequencyTicks, dbTicks, meterFraction, pannerPoint, distanceRadius, elevationY,
} from '../../ui/js/plots.js';

const close = (actual, expected, tolerance, what) =>
  assert.ok(Math.abs(actual - expected) <= tolerance, `${what}: ${actual} is not ${expected}`);

test('the frequency axis is logarithmic from its lowest to its highest frequency', () => {
  const cases = [
    // hz, x on a 600 px axis from 20 Hz to 20 kHz
    [20, 0],
    [20000, 600],
    [200, 200],             // one decade of three
    [2000, 400],
    [Math.sqrt(20 * 20000), 300],
    [10, 0],                // outside the axis: at its ends
    [40000, 600],
  ];
  for (const [hz, x] of cases) close(logFrequencyX(hz, 20, 20000, 600), x, 1e-9, `${hz} Hz`);
  for (const x of [0, 123.4, 300, 599])
    close(logFrequencyX(frequencyAtX(x, 20, 20000, 600), 20, 20000, 600), x, 1e-9, `back from ${x}`);
  close(frequencyAtX(200, 20, 20000, 600), 200, 1e-9, 'x 200');
});

test('the level axis runs from the top at the highest level to the bottom at the lowest', () => {
  const cases = [
    // dB, y on a 160 px axis from -96 to 0 dB
    [0, 0], [-96, 160], [-48, 80], [-24, 40],
    [6, 0], [-120, 160],                     // outside: at the edges
    [Number.NaN, 160], [null, 160], [-Infinity, 160],  // nothing known: the floor
  ];
  for (const [db, y] of cases) close(dbY(db, -96, 0, 160), y, 1e-9, `${db} dB`);
});

test('the spectrum curve has one point per band of the reply, at its frequency and level', () => {
  const values = Array.from({ length: 128 }, (_, i) => -90 + (i % 7));
  values[57] = -12;  // 440 Hz lies in band 57 of 128 from 20 Hz to 20 kHz
  const reply = { type: 'sldS', id: 'amp_0', scope: 'preset', r: [20.0, 20000.0, -96.0, 0.0], s: values };
  const points = spectrumPoints(reply, 635, 192);
  assert.equal(points.length, 128);
  for (let i = 0; i < 128; i += 1) {
    const hz = 20 * 1000 ** (i / 127);
    close(points[i][0], 635 * Math.log(hz / 20) / Math.log(1000), 0.05, `x of band ${i}`);
    close(points[i][1], 192 * -values[i] / 96, 0.05, `y of band ${i}`);
  }
  // The highest point (least y) reads back as the band's frequency, near 440 Hz.
  const top = points.reduce((best, p) => (p[1] < best[1] ? p : best));
  const shownHz = frequencyAtX(top[0], 20, 20000, 635);
  close(shownHz, bandFrequency(57, 128, 20, 20000), 0.5, 'peak frequency');
  assert.ok(Math.abs(Math.log2(shownHz / 440)) < 1 / 12, `peak at ${shownHz} Hz`);

  // A reply drawn in its own range.
  const narrow = spectrumPoints({ r: [40, 16000, -80, -10], s: [-10, -45, -80, -200] }, 300, 70);
  assert.deepEqual(narrow.map((p) => p[0]), [0, 100, 200, 300]);
  assert.deepEqual(narrow.map((p) => p[1]), [0, 35, 70, 70]);
  // Nothing drawable: no points.
  for (const bad of [null, {}, { s: 'loud' }, { s: [] }, { s: [-10] }]) assert.deepEqual(spectrumPoints(bad, 300, 70), []);
  // Values that are not numbers sit on the floor.
  assert.deepEqual(spectrumPoints({ s: [null, 'x', -48] }, 100, 96).map((p) => p[1]), [96, 96, 48]);
});

test('a reply without a usable range is drawn in the engine\'s own', () => {
  const standard = { loHz: 20, hiHz: 20000, loDb: -96, hiDb: 0 };
  assert.deepEqual(spectrumRange({ r: [20.0, 20000.0, -96.0, 0.0] }), standard);
  for (const r of [undefined, [20, 20000], [20000, 20, -96, 0], [0, 20000, -96, 0], [20, 20000, 0, -96], ['a', 2, 3, 4]])
    assert.deepEqual(spectrumRange({ r }), standard, JSON.stringify(r));
  assert.equal(pointsAttribute([[0, 1.25], [10.5, 3]]), '0,1.3 10.5,3');
  assert.equal(pointsAttribute([]), '');
});

test('the spectrum\'s grid is named in hertz and kilohertz and in decibels', () => {
  const ticks = frequencyTicks(20, 20000);
  assert.deepEqual(ticks.map((t) => t.label), ['20', '50', '100', '200', '500', '1k', '2k', '5k', '10k', '20k']);
  assert.deepEqual(frequencyTicks(40, 16000).map((t) => t.hz), [50, 100, 200, 500, 1000, 2000, 5000, 10000]);
  assert.deepEqual(dbTicks(-96, 0, 24), [0, -24, -48, -72, -96]);
  assert.deepEqual(dbTicks(-80, -10, 20), [-20, -40, -60, -80]);
});

test('a level meter fills from -60 dB to full scale', () => {
  const cases = [[-60, 0], [0, 1], [-30, 0.5], [-15, 0.75], [-120, 0], [3, 1], [Number.NaN, 0], [null, 0], [undefined, 0]];
  for (const [db, fraction] of cases) close(meterFraction(db), fraction, 1e-12, `${db} dB`);
  close(meterFraction(-20, -40), 0.5, 1e-12, 'another floor');
});

test('the panner\'s map puts the front at the top, the right to the right and the far at the rim', () => {
  const cases = [
    // azimuth, the direction the dot lies in from the head (x, y on screen, y down)
    [0, [0, -1]], [90, [1, 0]], [-90, [-1, 0]], [180, [0, 1]], [-180, [0, 1]], [45, [Math.SQRT1_2, -Math.SQRT1_2]],
  ];
  for (const [azimuth, [dx, dy]] of cases) {
    const p = pannerPoint({ azimuth, distance: 10 }, 50);
    close(p.x, 50 * dx, 1e-9, `x at ${azimuth}°`);
    close(p.y, 50 * dy, 1e-9, `y at ${azimuth}°`);
  }
  // Farther is farther out, the panner's 10 m on the rim.
  const radii = [0.2, 0.5, 1, 1.5, 3, 10].map((d) => distanceRadius(d, 50));
  for (let i = 1; i < radii.length; i += 1) assert.ok(radii[i] > radii[i - 1], `${radii}`);
  close(radii[radii.length - 1], 50, 1e-9, 'rim');
  assert.ok(radii[0] > 0, 'a near source is not inside the head');
  close(distanceRadius(40, 50), 50, 1e-9, 'beyond the rim');
  // Readings that are not numbers put the dot in front, at the default distance.
  assert.deepEqual(pannerPoint({}, 50), pannerPoint({ azimuth: 0, distance: 1.5 }, 50));
  // Elevation: up at the top, down at the bottom.
  for (const [elevation, y] of [[90, 0], [-90, 80], [0, 40], [45, 20], [120, 0], [Number.NaN, 40]])
    close(elevationY(elevation, 80), y, 1e-9, `${elevation}°`);
});
