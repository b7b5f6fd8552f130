// What the demo clip control shows, without the DOM: the clips the engine
// lists, and what the engine last said of the preview and of a render.
// The preview service also plays riff takes (the Practice tab), so only a
// preview of a listed clip is this control's, and only a render it asked for.

// The full state's "demoClips" as {id, title}, the id standing in for a missing title.
export function clipChoices(demoClips) {
  if (!Array.isArray(demoClips)) return [];
  return demoClips
    .filter((clip) => clip && typeof clip.id === 'string' && clip.id !== '')
    .map((clip) => ({ id: clip.id, title: typeof clip.title === 'string' && clip.title.trim() ? clip.title : clip.id }));
}

// playing: the clip heard now ({id, title}) or null; asked: the clip a Play
// is waiting for; rendering: a render waits for its dialog and its answer.
// The engine renders once a file is chosen, holding the engine and the page
// meanwhile: the live sound stops until its answer comes.
export const idle = Object.freeze({ playing: null, asked: null, rendering: false, text: '' });

// The name the save dialog offers for a render: the preset and the clip
// (the engine makes a file name of it and adds the rate, "-48.wav").
export function renderLabel(presetName, clipTitle) {
  const preset = typeof presetName === 'string' ? presetName.trim() : '';
  const clip = typeof clipTitle === 'string' ? clipTitle.trim() : '';
  return [preset, clip].filter(Boolean).join(' - ') || 'demo-audio';
}

export function afterPlay(state, clip) {
  return { ...state, asked: clip, text: `Starting ${clip.title}…` };
}

export function afterRender(state) {
  return { ...state, rendering: true, text: 'Rendering… choose where to save it; the live sound stops while the clip renders' };
}

// The engine's render failures after it rendered: the live sound had stopped.
const AFTER_RENDERING = new Set(['Failed to render demo audio', 'Failed to write WAV file']);

// The state after an engine message; `clips` are the listed ones (clipChoices).
export function afterMessage(state, message, clips) {
  const named = (id) => clips.find((clip) => clip.id === id) || null;
  const id = typeof message.id === 'string' ? message.id : '';
  switch (message.type) {
    case 'previewStarted': {
      const clip = named(id);
      if (clip) {
        const title = typeof message.title === 'string' && message.title ? message.title : clip.title;
        return { ...state, playing: { id, title }, asked: null, text: `Playing ${title}` };
      }
      // Another preview (a riff take) took the clip's place.
      return state.playing ? { ...state, playing: null, text: `Stopped ${state.playing.title}` } : state;
    }
    case 'previewStopped':
      return state.playing ? { ...state, playing: null, asked: null, text: `Stopped ${state.playing.title}` } : state;
    case 'previewComplete':
      if (!state.playing || id !== state.playing.id) return state;
      return { ...state, playing: null, text: `${state.playing.title} played to its end` };
    case 'error':
      // A Play the engine refused (an unknown clip, the signal path test running).
      if (!state.asked || message.message !== 'Demo preview unavailable') return state;
      return { ...state, asked: null, text: `Not played: ${message.detail || message.message}` };
    case 'demoAudioRenderSaved':
      if (!state.rendering) return state;
      return { ...state, rendering: false, text: `Rendered to ${message.path}. The live sound is back.` };
    case 'demoAudioRenderFailed':
      if (!state.rendering) return state;
      return {
        ...state, rendering: false,
        text: message.message === 'Save cancelled' ? 'Render cancelled'
          : `Render failed: ${message.message}${AFTER_RENDERING.has(message.message) ? '. The live sound is back.' : ''}`,
      };
    default:
      return state;
  }
}
