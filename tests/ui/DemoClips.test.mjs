// node --test tests/ui: the demo clip control's pure helpers (the clips it
// lists, what it says after the engine's preview and render messages, the
// name a render offers).
import test from 'node:test';
import assert from 'node:assert/strict';
import { clipChoices, idle, afterPlay, afterRender, afterMessage, renderLabel } from '../../ui/js/demopreview.js';

const clips = clipChoices([
  { id: 'clean-chords', title: 'Clean chords' },
  { id: 'lead-line', title: '' },
  { id: '', title: 'No id' },
  null,
  { title: 'Missing id' },
  { id: 'palm-muted-riff', title: 'Palm-muted riff' },
]);

test('the clips are the engine\'s with an id, in its order, the id standing in for a missing title', () => {
  assert.deepEqual(clips, [
    { id: 'clean-chords', title: 'Clean chords' },
    { id: 'lead-line', title: 'lead-line' },
    { id: 'palm-muted-riff', title: 'Palm-muted riff' },
  ]);
  assert.deepEqual(clipChoices(undefined), []);
  assert.deepEqual(clipChoices({ clips: [] }), []);
});

// Runs the steps from idle: a step is a clip to play, 'render', or an engine message.
function run(steps) {
  let state = idle;
  for (const step of steps) {
    if (step === 'render') state = afterRender(state);
    else if (step.type) state = afterMessage(state, step, clips);
    else state = afterPlay(state, step);
  }
  return state;
}
const clean = clips[0];
const started = (id, title) => ({ type: 'previewStarted', id, title });

test('a preview of a listed clip is shown while it plays and when it stopped or ended', () => {
  const cases = [
    // steps, playing, text
    [[clean], null, 'Starting Clean chords…'],
    [[clean, started('clean-chords', 'Clean chords')], 'clean-chords', 'Playing Clean chords'],
    [[clean, started('clean-chords', 'Clean chords'), { type: 'previewStopped', id: 'clean-chords' }], null,
      'Stopped Clean chords'],
    [[clean, started('clean-chords', 'Clean chords'), { type: 'previewComplete', id: 'clean-chords' }], null,
      'Clean chords played to its end'],
    // Another clip replaces the first without a stop in between.
    [[clean, started('clean-chords', 'Clean chords'), started('lead-line', 'lead-line')], 'lead-line',
      'Playing lead-line'],
    // A riff take's preview takes the clip's place: the clip stopped.
    [[clean, started('clean-chords', 'Clean chords'), started('take-7', 'Riff')], null, 'Stopped Clean chords'],
    // The riff take's own end and stop are not the clip's.
    [[started('take-7', 'Riff'), { type: 'previewComplete', id: 'take-7' }], null, ''],
    [[started('take-7', 'Riff'), { type: 'previewStopped', id: 'take-7' }], null, ''],
    // A Stop with nothing of ours playing says nothing.
    [[{ type: 'previewStopped' }], null, ''],
    // The end of a clip no longer playing changes nothing.
    [[clean, started('clean-chords', 'Clean chords'), started('lead-line', 'lead-line'),
      { type: 'previewComplete', id: 'clean-chords' }], 'lead-line', 'Playing lead-line'],
  ];
  for (const [steps, playing, text] of cases) {
    const state = run(steps);
    assert.equal(state.playing ? state.playing.id : null, playing, JSON.stringify(steps));
    assert.equal(state.text, text, JSON.stringify(steps));
  }
});

test('a refused Play is shown, a refusal of another preview is not', () => {
  const refusal = { type: 'error', message: 'Demo preview unavailable', detail: 'Signal path test is currently running' };
  assert.equal(run([clean, refusal]).text, 'Not played: Signal path test is currently running');
  assert.equal(run([refusal]).text, '');
  assert.equal(run([clean, { type: 'error', message: 'Preset not found', detail: 'x' }]).text, 'Starting Clean chords…');
});

test('a render shows where it was saved or why not, and only the render this control asked for', () => {
  const cases = [
    [['render'], true, 'Rendering… choose where to save it; the live sound stops while the clip renders'],
    [['render', { type: 'demoAudioRenderSaved', path: '/home/p/take-48.wav', sampleRate: 48000 }], false,
      'Rendered to /home/p/take-48.wav. The live sound is back.'],
    [['render', { type: 'demoAudioRenderFailed', message: 'Save cancelled' }], false, 'Render cancelled'],
    // The clip was rendered (the live sound stopped) but not written; a refusal before the render stopped nothing.
    [['render', { type: 'demoAudioRenderFailed', message: 'Failed to write WAV file' }], false,
      'Render failed: Failed to write WAV file. The live sound is back.'],
    [['render', { type: 'demoAudioRenderFailed', message: 'Failed to render demo audio' }], false,
      'Render failed: Failed to render demo audio. The live sound is back.'],
    [['render', { type: 'demoAudioRenderFailed', message: 'Signal path test is currently running' }], false,
      'Render failed: Signal path test is currently running'],
    [[{ type: 'demoAudioRenderSaved', path: '/elsewhere.wav' }], false, ''],
    // The render stops the preview first: the render's answer is what stays.
    [[clean, started('clean-chords', 'Clean chords'), 'render', { type: 'previewStopped', id: 'clean-chords' },
      { type: 'demoAudioRenderSaved', path: '/r.wav' }], false, 'Rendered to /r.wav. The live sound is back.'],
  ];
  for (const [steps, rendering, text] of cases) {
    const state = run(steps);
    assert.equal(state.rendering, rendering, JSON.stringify(steps));
    assert.equal(state.text, text, JSON.stringify(steps));
  }
});

test('a render offers the preset\'s and the clip\'s names', () => {
  assert.equal(renderLabel('Black Album (Full Rig)', 'Clean chords'), 'Black Album (Full Rig) - Clean chords');
  assert.equal(renderLabel('  ', 'Lead line'), 'Lead line');
  assert.equal(renderLabel(undefined, 'Lead line'), 'Lead line');
  assert.equal(renderLabel('', ''), 'demo-audio');
});
