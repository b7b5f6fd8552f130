// Where a 3D panner puts the sound, on its node card: a map seen from above
// with the head at the centre (front at the top), the source's dot at its
// direction and distance, a gauge of its elevation beside it, drawn from the
// engine's live readout ("spatialPosition"), so a moving source is seen to move.
// Drawn only for cards on the screen, and only when a reading moved.
import { engine, subscribe, shownNodeKey } from './store.js';
import { el, svgEl, onScreenPictures } from './controls.js';
import { addNodeCardTool } from './chain.js';
import { nodeTitle } from './library.js';
import { pannerPoint, distanceRadius, elevationY } from './plots.js';

const PANNER_TYPES = new Set(['a3196960-a89b-4388-829e-cbf8d8dd91c3', 'spatial_3d']);
const MAP = { size: 120, radius: 54 };
const GAUGE = { width: 16, height: 108 };

const maps = onScreenPictures((map, shown) => drawMap(shown));

function cardTool(node) {
  if (!PANNER_TYPES.has(node.type)) return null;
  const c = MAP.size / 2;
  const rings = [0.5, 1, 2, 5, 10].map((d) => svgEl('circle', { class: 'spatial-ring', cx: c, cy: c, r: distanceRadius(d, MAP.radius).toFixed(1) }));
  const dot = svgEl('circle', { class: 'spatial-dot', 'data-spatial-dot': '', cx: c, cy: c, r: 5 });
  const map = svgEl('svg', {
    class: 'spatial-map', viewBox: `0 0 ${MAP.size} ${MAP.size}`, width: MAP.size, height: MAP.size,
    role: 'img', 'aria-label': `Position of ${nodeTitle(node)}`,
  }, ...rings,
  svgEl('path', { class: 'spatial-head', d: `M ${c - 7} ${c - 3} L ${c} ${c - 12} L ${c + 7} ${c - 3} Z` }),
  svgEl('circle', { class: 'spatial-head', cx: c, cy: c, r: 7 }), dot);
  const elevationDot = svgEl('circle', { class: 'spatial-dot', 'data-spatial-elevation': '', cx: GAUGE.width / 2, cy: GAUGE.height / 2, r: 4 });
  const gauge = svgEl('svg', {
    class: 'spatial-gauge', viewBox: `0 0 ${GAUGE.width} ${GAUGE.height}`, width: GAUGE.width, height: GAUGE.height,
    role: 'img', 'aria-label': `Elevation of ${nodeTitle(node)}`,
  }, svgEl('line', { class: 'spatial-ring', x1: GAUGE.width / 2, x2: GAUGE.width / 2, y1: 0, y2: GAUGE.height }),
  svgEl('line', { class: 'spatial-ring', x1: 2, x2: GAUGE.width - 2, y1: GAUGE.height / 2, y2: GAUGE.height / 2 }), elevationDot);
  const text = el('div', { class: 'node-reading', text: '–' });
  maps.add(map, { nodeId: node.id, dot, elevationDot, text, reading: null });
  return el('div', { class: 'node-spatial' }, el('div', { class: 'row' }, map, gauge), text);
}

const finite = (value) => typeof value === 'number' && Number.isFinite(value);

// The reading in words: "30° right, 10° up, 1.5 m · moving at 0.25 Hz".
function describe(reading) {
  const words = [];
  if (finite(reading.azimuth)) {
    const a = Math.round(reading.azimuth);
    words.push(a === 0 ? 'ahead' : Math.abs(a) === 180 ? 'behind' : `${Math.abs(a)}° ${a > 0 ? 'right' : 'left'}`);
  }
  if (finite(reading.elevation)) {
    const e = Math.round(reading.elevation);
    words.push(e === 0 ? 'level' : `${Math.abs(e)}° ${e > 0 ? 'up' : 'down'}`);
  }
  if (finite(reading.distance)) words.push(`${reading.distance.toFixed(1)} m`);
  const moving = reading.moving && finite(reading.rateHz) ? ` · moving at ${reading.rateHz.toFixed(2)} Hz` : '';
  return words.length ? `${words.join(', ')}${moving}` : '–';
}

function drawMap(shown) {
  const reading = engine.spatial.get(shownNodeKey(shown.nodeId)) || null;
  if (reading === shown.reading) return;
  shown.reading = reading;
  const c = MAP.size / 2;
  const p = pannerPoint(reading || {}, MAP.radius);
  shown.dot.setAttribute('cx', (c + p.x).toFixed(1));
  shown.dot.setAttribute('cy', (c + p.y).toFixed(1));
  shown.elevationDot.setAttribute('cy', elevationY(reading ? reading.elevation : 0, GAUGE.height).toFixed(1));
  shown.text.textContent = reading ? describe(reading) : '–';
}

export function initSpatial() {
  addNodeCardTool(cardTool);
  subscribe('spatial', maps.drawAll);
}
