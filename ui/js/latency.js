// The latency a player hears through the standalone program: the open
// device's (its input and output latency and one buffer) and the effects' own
// (what the engine reports to its host: the presets and the global chain), apart
// and summed. No DOM here: Audio & MIDI and its tests share it.

// device: the "state" of "audioDeviceState"; effects: {samples, sampleRate}
// from the engine's "dspPerformance", or null while none has come. Null while
// no device is open.
export function latencyFigures(device, effects) {
  const rate = device && device.sampleRate > 0 ? device.sampleRate : 0;
  if (!device || !device.deviceOpen || !rate) return null;
  const deviceSamples = (device.inputLatency || 0) + (device.outputLatency || 0) + (device.bufferSize || 0);
  const deviceMs = (deviceSamples / rate) * 1000;
  const known = effects && Number.isFinite(effects.samples) && effects.samples >= 0;
  const effectsRate = known && effects.sampleRate > 0 ? effects.sampleRate : rate;
  const effectsMs = known ? (effects.samples / effectsRate) * 1000 : null;
  return {
    deviceSamples,
    deviceMs,
    effectsSamples: known ? effects.samples : null,
    effectsMs,
    totalMs: known ? deviceMs + effectsMs : null,
  };
}
