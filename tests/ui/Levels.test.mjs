// node --test tests/ui: the one form of the page's level figures (levels.js):
// a decimal down to the engine's floor, silence as -∞, no reading as a dash.
import test from 'node:test';
import assert from 'node:assert/strict';
import { levelText, amplitudeText } from '../../ui/js/levels.js';

test('a level reads to a tenth of a dB down to the engine\'s floor, silence as -∞, no reading as a dash', () => {
  const cases = [
    // dB, shown
    [-0.1, '-0.1 dB'],
    [-12, '-12.0 dB'],
    [-99.9, '-99.9 dB'],
    [-112.4, '-112.4 dB'],
    [-119.94, '-119.9 dB'],
    // The engine writes silence as -120: it and anything lower are silence.
    [-119.95, '-\u221e dB'],
    [-120, '-\u221e dB'],
    [-200, '-\u221e dB'],
    [-Infinity, '-\u221e dB'],
    // A level that rounds to zero has no sign; one above full scale shows as it is.
    [-0.04, '0.0 dB'],
    [3.25, '3.3 dB'],
    [Number.NaN, '\u2013'],
    [Infinity, '\u2013'],
    [null, '\u2013'],
    [undefined, '\u2013'],
    ['-12', '\u2013'],
  ];
  for (const [db, shown] of cases) assert.equal(levelText(db), shown, String(db));
  assert.equal(levelText(-23.04, 'LUFS'), '-23.0 LUFS');
  assert.equal(levelText(-200, 'dBu'), '-\u221e dBu');
  assert.equal(levelText(-12.34, ''), '-12.3');
  assert.equal(levelText(-500, ''), '-\u221e');
});

test('an amplitude reads in dB as a level does, nothing as -∞', () => {
  const cases = [
    [Math.SQRT1_2, '-3.0 dB'],
    [0.001, '-60.0 dB'],
    [1e-6, '-\u221e dB'],
    [0, '-\u221e dB'],
    [-0.5, '\u2013'],
    [Number.NaN, '\u2013'],
    [Infinity, '\u2013'],
  ];
  for (const [linear, shown] of cases) assert.equal(amplitudeText(linear), shown, String(linear));
});
