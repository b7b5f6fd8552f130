// The page's only road to the engine: JSON texts out through window.IPlugSendMsg,
// JSON texts in through window.IPlugReceiveData. Continuous controls go through
// sendLatest, which keeps the newest message per key and sends it at the next
// displayed frame, so a drag costs at most one message per frame.

const handlers = new Map();
const pending = new Map();
const lastSent = new Map();  // key -> text of the last message sent under it
const RESYNC = new Set(['state', 'presetLoaded', 'presetSaved', 'signalPathNodeParamUpdated', 'globalChain']);
let flushScheduled = false;

// What the page's test hook reads: counts only, no copies of the traffic.
export const metrics = {
  sent: 0,
  received: 0,
  sentByType: Object.create(null),
  receivedByType: Object.create(null),
  flushes: 0,
  unreadable: 0,
};

// The web view's helper counts a message's length in characters and sends that
// many bytes, so text beyond ASCII would arrive cut short: it leaves as JSON
// \u escapes, which the engine reads back as the same text.
function asciiJson(message) {
  return JSON.stringify(message).replace(/[\u007f-\uffff]/g,
    (c) => `\\u${c.charCodeAt(0).toString(16).padStart(4, '0')}`);
}

export function send(message) {
  metrics.sent += 1;
  metrics.sentByType[message.type] = (metrics.sentByType[message.type] || 0) + 1;
  if (typeof window.IPlugSendMsg === 'function') window.IPlugSendMsg(asciiJson(message));
}

function flush() {
  flushScheduled = false;
  if (pending.size === 0) return;
  metrics.flushes += 1;
  const entries = [...pending.entries()];
  pending.clear();
  for (const [key, message] of entries) {
    lastSent.set(key, JSON.stringify(message));
    send(message);
  }
}

export function sendLatest(key, message) {
  // A release on the value already sent sends nothing more.
  if (!pending.has(key) && lastSent.get(key) === JSON.stringify(message)) return;
  pending.set(key, message);
  if (flushScheduled) return;
  flushScheduled = true;
  requestAnimationFrame(flush);
  // A hidden page gets no frames; the value still reaches the engine.
  setTimeout(() => { if (flushScheduled) flush(); }, 100);
}

// Sends what a drag left pending at once (on release).
export function flushNow() {
  if (flushScheduled) flush();
}

export function on(type, handler) {
  if (!handlers.has(type)) handlers.set(type, []);
  handlers.get(type).push(handler);
}

function receive(text) {
  let message;
  try {
    message = JSON.parse(text);
  } catch (error) {
    metrics.unreadable += 1;
    metrics.lastUnreadable = `${error} in ${String(text).slice(0, 60)}`;
    return;
  }
  if (message === null || typeof message !== 'object' || typeof message.type !== 'string') return;
  // The engine may hold other values now: a release sends its value again.
  if (RESYNC.has(message.type)) lastSent.clear();
  metrics.received += 1;
  metrics.receivedByType[message.type] = (metrics.receivedByType[message.type] || 0) + 1;
  // A failing handler never stops the others, nor the messages after this one
  // (the editor delivers several in one script).
  for (const handler of [...(handlers.get(message.type) || []), ...(handlers.get('*') || [])]) {
    try {
      handler(message);
    } catch (error) {
      console.error('handler for', message.type, 'failed:', error);
    }
  }
}

window.IPlugReceiveData = receive;
