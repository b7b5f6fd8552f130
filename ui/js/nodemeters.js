// A level meter on every node card: the peak of what the node puts out, from
// the engine's level telemetry ("sld" in the order of "sldRoster"); a Signal
// Analyzer's card shows its reading as well ("sldA": its Bark bands, its level
// and loudness). Only cards on the screen are drawn, and only when a level the
// engine sent changed: on silence the engine sends nothing and nothing runs.
import { engine, subscribe, shownNodeKey } from './store.js';
import { el, svgEl, onScreenPictures } from './controls.js';
import { addNodeCardTool } from './chain.js';
import { meterFraction, dbY } from './plots.js';
import { levelText } from './levels.js';
import { nodeTitle } from './library.js';

const ANALYZER_TYPES = new Set(['2ea17ea3-8f2a-4eea-8e14-babf0d8be5a6', 'input_analyzer', 'analyzer_input', 'audio_analyzer']);
const BARK = { width: 192, height: 36, loDb: -96, hiDb: 0 };

// Every meter drawn on a card, with what it shows now.
const meters = onScreenPictures((meter, shown) => drawMeter(meter, shown));

function meterElement(node) {
  const title = nodeTitle(node);
  const fill = el('span', { class: 'meter-fill' });
  const meter = el('div', {
    class: 'node-meter', role: 'meter', 'aria-label': `Level of ${title}`, 'data-node-meter': node.id,
    'aria-valuemin': '-60', 'aria-valuemax': '0', 'aria-valuenow': '-60', 'aria-valuetext': levelText(null),
  }, el('span', { class: 'meter-track' }, fill));
  return { meter, fill };
}

function analyzerElement(node) {
  const bars = [];
  const chart = svgEl('svg', {
    class: 'node-bark', viewBox: `0 0 ${BARK.width} ${BARK.height}`, preserveAspectRatio: 'none',
    role: 'img', 'aria-label': `Bands of ${nodeTitle(node)}`,
  });
  const slot = BARK.width / 24;
  for (let i = 0; i < 24; i += 1) {
    const bar = svgEl('rect', { x: (i * slot + 0.5).toFixed(1), width: (slot - 1).toFixed(1), y: BARK.height, height: 0 });
    bars.push(bar);
    chart.append(bar);
  }
  // The level and the loudness now and overall, each a figure of fixed width.
  const figures = ['level-dbu', 'level-lufs', 'level-lufs'].map((kind) => el('span', { class: `level ${kind}`, text: levelText(null) }));
  const text = el('div', { class: 'node-reading' }, figures[0], ' · ', figures[1], ' now · ', figures[2], ' overall');
  return { box: el('div', { class: 'node-analyzer' }, chart, text), bars, text, figures };
}

function cardTool(node) {
  const { meter, fill } = meterElement(node);
  const shown = { nodeId: node.id, fill, width: -1, hot: null, analyzer: null, reading: null };
  const box = el('div', { class: 'node-levels' }, meter);
  if (ANALYZER_TYPES.has(node.type)) {
    shown.analyzer = analyzerElement(node);
    box.append(shown.analyzer.box);
  }
  meters.add(meter, shown);
  return box;
}

function drawMeter(meter, shown) {
  const level = engine.nodeLevels.get(shownNodeKey(shown.nodeId));
  const peak = level ? level[0] : null;
  const width = Math.round(meterFraction(peak) * 100);
  if (width !== shown.width) {
    shown.fill.style.transform = `scaleX(${width / 100})`;
    meter.setAttribute('aria-valuenow', String(Math.max(-60, Math.min(0, typeof peak === 'number' ? peak : -60))));
    meter.setAttribute('aria-valuetext', levelText(peak));
    shown.width = width;
  }
  const hot = !!(level && level[3] === 1);
  if (hot !== shown.hot) {
    meter.classList.toggle('hot', hot);
    shown.hot = hot;
  }
  if (shown.analyzer) drawAnalyzer(shown);
}

function drawAnalyzer(shown) {
  const reading = engine.analyzers.get(shownNodeKey(shown.nodeId)) || null;
  if (reading === shown.reading) return;
  shown.reading = reading;
  const bands = reading && Array.isArray(reading.b) ? reading.b : [];
  shown.analyzer.bars.forEach((bar, i) => {
    const y = dbY(bands[i], BARK.loDb, BARK.hiDb, BARK.height);
    bar.setAttribute('y', y.toFixed(1));
    bar.setAttribute('height', (BARK.height - y).toFixed(1));
  });
  const l = reading && Array.isArray(reading.l) ? reading.l : [];
  [levelText(l[2], 'dBu'), levelText(l[5], 'LUFS'), levelText(l[7], 'LUFS')].forEach((text, i) => {
    if (shown.analyzer.figures[i].textContent !== text) shown.analyzer.figures[i].textContent = text;
  });
}

// What the scripted sessions read: a card's meter as drawn.
function shownLevel(nodeId) {
  for (const [meter, shown] of meters.entries())
    if (meter.isConnected && shown.nodeId === nodeId)
      return { width: shown.width, onScreen: meters.isShown(meter), level: engine.nodeLevels.get(shownNodeKey(nodeId)) || null };
  return null;
}

export function initNodeMeters() {
  addNodeCardTool(cardTool);
  subscribe('levels', meters.drawAll);
  if (window.__quillmoor) window.__quillmoor.nodeMeters = { shown: shownLevel };
}
