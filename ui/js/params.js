// A node's parameter as the player moves it, from every view that draws one
// (the signal path's cards, the guest modules' rows): the page's mirror
// follows at once, the engine gets the last value per key while dragging.
import { sendLatest, flushNow } from './bridge.js';
import { engine, changed, findNode } from './store.js';

export function sendParam(nodeId, key, value, final) {
  // The mirror follows what the engine now holds.
  const node = findNode(nodeId);
  if (node) {
    node.params = node.params || {};
    node.params[key] = value;
    // Views that follow a node's settings (its response curve) redraw from the mirror.
    changed('nodeParams');
  }
  const message = { type: 'updateSignalPathNodeParam', nodeId, paramKey: key, value };
  if (engine.state && engine.state.activePresetId) message.presetId = engine.state.activePresetId;
  sendLatest(`param:${nodeId}:${key}`, message);
  if (final) flushNow();
}
