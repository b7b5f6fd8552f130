// The practice view's waveforms: peak lists from the engine (0..1) drawn on a
// canvas, with a highlighted region and a cursor, in the theme's colours.

const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));
const finite = (v) => typeof v === 'number' && Number.isFinite(v);

function palette() {
  const css = getComputedStyle(document.documentElement);
  const read = (name, fallback) => css.getPropertyValue(name).trim() || fallback;
  return { wave: read('--accent-2', '#5aa7e0'), region: read('--accent', '#e0a030'),
           cursor: read('--text', '#e8e9ee'), back: read('--panel-2', '#2a2d37') };
}

// Peaks drawn as bars about the middle: the first list above, the second
// below. Region ([from, to]) and cursor are fractions of the width.
export function drawWave(canvas, upper, lower, region, cursor) {
  const width = Math.round(canvas.clientWidth * (window.devicePixelRatio || 1));
  const height = Math.round(canvas.clientHeight * (window.devicePixelRatio || 1));
  if (width <= 0 || height <= 0) return;
  if (canvas.width !== width) canvas.width = width;
  if (canvas.height !== height) canvas.height = height;
  const g = canvas.getContext('2d');
  const colours = palette();
  g.fillStyle = colours.back;
  g.fillRect(0, 0, width, height);
  if (region) {
    g.globalAlpha = 0.3;
    g.fillStyle = colours.region;
    g.fillRect(region[0] * width, 0, Math.max(1, (region[1] - region[0]) * width), height);
    g.globalAlpha = 1;
  }
  const middle = height / 2;
  const bars = (list, sign) => {
    if (!Array.isArray(list) || list.length === 0) return;
    const w = width / list.length;
    for (let i = 0; i < list.length; i += 1) {
      const h = clamp(finite(list[i]) ? list[i] : 0, 0, 1) * (middle - 1);
      g.fillRect(i * w, sign > 0 ? middle - h : middle, Math.max(1, w - 0.5), Math.max(1, h));
    }
  };
  g.fillStyle = colours.wave;
  bars(upper, 1);
  bars(lower, -1);
  if (finite(cursor)) {
    g.fillStyle = colours.cursor;
    g.fillRect(clamp(cursor, 0, 1) * width - 1, 0, 2, height);
  }
}

// Redraws when the view gets a size (a canvas drawn while hidden had none)
// and when the theme changes.
export function redrawOnResizeAndTheme(root, redraw) {
  if (typeof ResizeObserver === 'function') new ResizeObserver(redraw).observe(root);
  new MutationObserver(redraw).observe(document.documentElement, { attributes: true, attributeFilter: ['data-theme'] });
}
