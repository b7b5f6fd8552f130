// node --test tests/ui: the backing-track player's settings as the page keeps
// them in its UI storage document, and the requests that give them back to
// the engine after a track load.
import test from 'node:test';
import assert from 'node:assert/strict';
import {
  readSettings, settingsDocument, settingsMessages, loopFor, gainLinear, trimRatios, clockTime, defaultSettings,
} from '../../ui/js/practicesettings.js';

test('a stored document reads back as it was kept; anything else takes the defaults', () => {
  const kept = {
    speed: 0.8, pitch: -3, gainDb: -6.5, balance: 0.25,
    eq: { enabled: true, params: { lowGain: 4, highMidFreq: 3000, highQ: 2 } },
    loop: { track: '/music/song.wav', looping: true, region: { startSec: 1, endSec: 2.5 } },
  };
  assert.deepEqual(readSettings(kept), kept);
  assert.deepEqual(readSettings(settingsDocument(readSettings(kept))), kept);

  for (const document of [null, undefined, 'speed', 7, [], {}, { speed: 'fast', eq: [], loop: 'yes' }])
    assert.deepEqual(readSettings(document), defaultSettings(), JSON.stringify(document));
});

test('stored values are held to the controls and the equaliser to its descriptions', () => {
  const bands = new Map([['lowGain', { min: -12, max: 12 }], ['lowFreq', { min: 20, max: 500 }]]);
  const cases = [
    // member, stored, read back
    ['speed', 4, 2], ['speed', 0.1, 0.25], ['speed', 0.833, 0.83], ['speed', Number.NaN, 1],
    ['pitch', -20, -12], ['pitch', 2.4, 2], ['gainDb', 40, 12], ['gainDb', -100, -60], ['balance', -3, -1],
  ];
  for (const [key, stored, read] of cases)
    assert.equal(readSettings({ [key]: stored })[key], read, `${key} ${stored}`);
  const eq = readSettings({ eq: { enabled: 1, params: { lowGain: 30, lowFreq: '100', highQ: 2, other: 5 } } }, bands).eq;
  assert.deepEqual(eq, { enabled: false, params: { lowGain: 12, highQ: 2 } });
});

test('a loop without its track or with an empty region keeps no region', () => {
  const region = (startSec, endSec) => readSettings({ loop: { track: 't.wav', looping: true, region: { startSec, endSec } } }).loop;
  assert.deepEqual(region(1, 2), { track: 't.wav', looping: true, region: { startSec: 1, endSec: 2 } });
  assert.equal(region(2, 2).region, null);
  assert.equal(region(-1, 2).region, null);
  assert.equal(readSettings({ loop: { looping: true, region: { startSec: 1, endSec: 2 } } }).loop, null);
  assert.equal(readSettings({ loop: { track: '', looping: true } }).loop, null);
});

test('after a load the engine gets every setting, and the loop only with the track it was set on', () => {
  const settings = readSettings({ speed: 0.75, pitch: 2, gainDb: -60, balance: -0.5,
                                  eq: { enabled: true, params: { lowMidGain: -3 } } });
  const kept = { track: '/a.wav', looping: true, region: { startSec: 10, endSec: 30 } };
  const base = [
    { type: 'setPracticeToolSpeed', ratio: 0.75 },
    { type: 'setPracticeToolPitch', semitones: 2 },
    { type: 'setPracticeToolGain', gain: 0 },
    { type: 'setPracticeToolBalance', balance: -0.5 },
    { type: 'setPracticeToolEq', params: { lowMidGain: -3 }, enabled: true },
  ];
  assert.deepEqual(settingsMessages(settings, loopFor(kept, '/b.wav', 60)), base);
  assert.deepEqual(settingsMessages(settings, loopFor(kept, '/a.wav', 60)), [...base,
    { type: 'setPracticeToolLoopRegion', startSec: 10, endSec: 30, restart: false },
    { type: 'setPracticeToolLooping', enabled: true }]);
  // The same file, shorter now: the region ends with it, or goes when it starts beyond it.
  assert.deepEqual(loopFor(kept, '/a.wav', 20), { looping: true, region: { startSec: 10, endSec: 20 } });
  assert.deepEqual(loopFor(kept, '/a.wav', 8), { looping: true, region: null });
  assert.deepEqual(settingsMessages(settings, loopFor(kept, '/a.wav', 8)).slice(5),
                   [{ type: 'setPracticeToolLooping', enabled: true }]);
  assert.equal(loopFor(null, '/a.wav', 60), null);
});

test('gain, trim and time as a player reads and sets them', () => {
  assert.equal(gainLinear(0), 1);
  assert.ok(Math.abs(gainLinear(-6) - 0.501187) < 1e-6);
  assert.equal(gainLinear(-60), 0);
  assert.deepEqual(trimRatios(0.5, 1.5, 2), { startRatio: 0.25, endRatio: 0.75 });
  assert.deepEqual(trimRatios(-1, 5, 2), { startRatio: 0, endRatio: 1 });
  assert.equal(trimRatios(1, 1, 2), null);
  assert.equal(trimRatios(1.5, 0.5, 2), null);
  assert.equal(trimRatios(0, 1, 0), null);
  assert.equal(clockTime(65.34), '1:05.3');
  assert.equal(clockTime(-2), '0:00.0');
});
