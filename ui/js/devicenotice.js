// What keeps the standalone program silent, in a player's words, and the one
// step that helps, from an "audioDeviceState" message alone (no DOM).

export const JACK_NOT_RUNNING = 'JACK is not running: start it; the program reconnects by itself';
const START_JACK = 'Start JACK; the program connects to it by itself.';

// The device as the settings show it: one name, or input → output.
export function deviceName(s) {
  if (s.separateIO === false || !s.inputDevice || s.inputDevice === s.outputDevice) return s.outputDevice || s.inputDevice || '';
  return `${s.inputDevice || 'no input'} → ${s.outputDevice || 'no output'}`;
}

// null while a device is open; otherwise { text, step }, where step is
// 'reconnect' (Rescan, which opens the chosen device again) or 'settings'
// (the Audio & MIDI tab).
export function deviceNotice(message) {
  if (!message || !message.available) return null;
  const s = message.state || {};
  if (s.deviceOpen) return null;
  const error = typeof message.error === 'string' && message.error ? ` (${message.error})` : '';
  if (!Array.isArray(s.deviceTypes) || s.deviceTypes.length === 0)
    return { text: `No sound: this computer offers no audio driver${error}.`, step: 'settings' };
  const none = (list) => !Array.isArray(list) || list.length === 0;
  const noDevices = none(s.inputDevices) && none(s.outputDevices);
  if (s.deviceType === 'JACK') {
    // JACK's devices are the server's clients ("system"): the player knows the server.
    if (s.reconnecting || noDevices) return { text: JACK_NOT_RUNNING, step: 'reconnect' };
    return { text: `No sound: the program is not connected to the JACK server${error}.`, step: 'reconnect' };
  }
  const driver = s.deviceType || '';
  // The program looks for a JACK server meanwhile, and opens it by itself.
  if (noDevices && s.reconnecting)
    return { text: `No sound: no audio device was found for ${driver || 'the driver'}${error}. ${START_JACK}`,
             step: 'reconnect' };
  if (noDevices)
    return { text: `No sound: no audio device was found for ${driver || 'the driver'}${error}.`, step: 'settings' };
  const name = deviceName(s);
  if (!name) return { text: `No sound: no ${driver ? `${driver} ` : 'audio '}device is chosen${error}.`, step: 'settings' };
  return { text: `No sound: the ${driver ? `${driver} ` : 'audio '}device ${name} is not open${error}.`, step: 'settings' };
}
