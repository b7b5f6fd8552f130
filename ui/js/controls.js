// Controls drawn from a parameter description (the catalogue's form: min, max,
// default, step, unit, labels, taper). Every value leaves a control clamped to
// the description's range and snapped to its step; a value that is not a
// finite number never leaves at all.

// The first element the selector names, or null.
export const $ = (selector) => document.querySelector(selector);

let nextId = 0;
export function uniqueId(prefix) {
  nextId += 1;
  return `${prefix}-${nextId}`;
}

// Runs `run` once what was just changed has been painted: in the second frame
// from now, when the first has been drawn. A hidden page draws no frames: it
// runs at once; a page whose frames stop runs it after a second.
export function afterPaint(run) {
  let done = false;
  const once = () => {
    if (done) return;
    done = true;
    run();
  };
  if (document.hidden) {
    setTimeout(once, 0);
    return;
  }
  requestAnimationFrame(() => requestAnimationFrame(once));
  setTimeout(once, 1000);
}

export function el(tag, attributes = {}, ...children) {
  const element = document.createElement(tag);
  for (const [key, value] of Object.entries(attributes)) {
    if (value === undefined || value === null || value === false) continue;
    if (key === 'class') element.className = value;
    else if (key === 'text') element.textContent = value;
    else if (key.startsWith('on') && typeof value === 'function') element.addEventListener(key.slice(2), value);
    else if (key in element && typeof value !== 'string') element[key] = value;
    else element.setAttribute(key, value === true ? '' : value);
  }
  for (const child of children) if (child !== null && child !== undefined) element.append(child);
  return element;
}

// The same for the pictures drawn in SVG: every attribute set as text.
const SVG_NS = 'http://www.w3.org/2000/svg';
export function svgEl(tag, attributes = {}, ...children) {
  const element = document.createElementNS(SVG_NS, tag);
  for (const [key, value] of Object.entries(attributes)) {
    if (value === undefined || value === null || value === false) continue;
    if (key === 'text') element.textContent = value;
    else element.setAttribute(key, String(value));
  }
  for (const child of children) if (child !== null && child !== undefined) element.append(child);
  return element;
}

// Pictures on the cards that are drawn only while they are on the screen: a
// card scrolled out of the row, a view not shown or a hidden page costs
// nothing. draw(element, state) draws one; drawAll() every one on the screen,
// and one comes on the screen drawn. Pictures taken off the page are forgotten.
export function onScreenPictures(draw) {
  const pictures = new Map();
  const shown = new Set();
  const drawAll = () => {
    if (document.hidden) return;
    for (const [element, state] of [...pictures]) {
      if (!element.isConnected) {
        pictures.delete(element);
        shown.delete(element);
        if (observer) observer.unobserve(element);
      } else if (shown.has(element)) {
        draw(element, state);
      }
    }
  };
  const observer = typeof IntersectionObserver === 'function'
    ? new IntersectionObserver((entries) => {
      for (const entry of entries) {
        if (entry.isIntersecting) shown.add(entry.target);
        else shown.delete(entry.target);
      }
      drawAll();
    })
    : null;
  document.addEventListener('visibilitychange', drawAll);
  return {
    add(element, state) {
      pictures.set(element, state);
      if (observer) observer.observe(element);
      else shown.add(element);
    },
    drawAll,
    isShown: (element) => shown.has(element),
    entries: () => pictures.entries(),
  };
}

export function clampToDef(value, def) {
  if (typeof value !== 'number' || !Number.isFinite(value)) return null;
  const min = Number.isFinite(def.min) ? def.min : 0;
  const max = Number.isFinite(def.max) ? def.max : 1;
  let v = Math.min(max, Math.max(min, value));
  if (def.step > 0) {
    v = min + Math.round((v - min) / def.step) * def.step;
    v = Math.min(max, Math.max(min, v));
    // Keep the step's decimals, not the float residue.
    const decimals = Math.min(10, Math.max(0, -Math.floor(Math.log10(def.step)) + 1));
    v = Number(v.toFixed(decimals));
  }
  return v;
}

function isLog(def) {
  return def.taper === 'log' && def.min > 0 && def.max > def.min;
}

export function toFraction(value, def) {
  const { min, max } = def;
  if (!(max > min)) return 0;
  if (isLog(def)) return Math.log(value / min) / Math.log(max / min);
  return (value - min) / (max - min);
}

export function fromFraction(fraction, def) {
  const f = Math.min(1, Math.max(0, fraction));
  if (isLog(def)) return def.min * Math.pow(def.max / def.min, f);
  return def.min + f * (def.max - def.min);
}

// Units as the catalogue names them, as a player reads them.
const UNIT_TEXT = { amount: '', blend: '', ratio: '', enum: '', toggle: '', deg: '°', cents: 'ct' };
const UNITLESS = new Set(['amount', 'blend', '']);

// How a unitless amount whose range lies within 0 to 1 is shown: a mix, blend
// or feedback as a percentage, any other amount (drive, tone, gain, character,
// a gate's length) on a pedal's 0 to 10, so 0 to 0.95 reads 0 to 95 %. Only
// what is shown and typed changes; the value sent stays the engine's.
export function displayScale(def) {
  if (!def || !UNITLESS.has(def.unit || '')) return null;
  const { min, max } = def;
  if (!Number.isFinite(min) || !Number.isFinite(max) || min < 0 || max > 1 || !(max > min)) return null;
  const words = `${def.key || ''} ${def.name || ''}`.toLowerCase();
  if (def.unit === 'blend' || /mix|blend|feedback/.test(words)) return { factor: 100, decimals: 0, unit: '%' };
  return { factor: 10, decimals: 1, unit: '' };
}

export function formatValue(value, def) {
  if (typeof value !== 'number' || !Number.isFinite(value)) return '–';
  const scale = displayScale(def);
  if (scale) {
    const text = (value * scale.factor).toFixed(scale.decimals);
    return scale.unit ? `${text} ${scale.unit}` : text;
  }
  const unit = def.unit in UNIT_TEXT ? UNIT_TEXT[def.unit] : def.unit || '';
  let decimals = 2;
  if (def.step >= 1) decimals = 0;
  else if (def.step > 0) decimals = Math.min(4, Math.max(0, -Math.floor(Math.log10(def.step))));
  else if (Math.abs(def.max - def.min) >= 100) decimals = 0;
  else if (Math.abs(def.max - def.min) >= 10) decimals = 1;
  if (unit === 'Hz' && Math.abs(value) >= 1000) return `${(value / 1000).toFixed(2)} kHz`;
  const text = value.toFixed(decimals);
  if (!unit) return text;
  return unit === '°' || unit.startsWith(':') ? `${text}${unit}` : `${text} ${unit}`;
}

// A typed value in what the control shows ("7.5", "40 %", "2k") as the
// engine's value, or null when the text holds no number.
export function parseTyped(text, def) {
  const match = String(text).trim().replace(',', '.').match(/^([-+]?\d*\.?\d+(?:e[-+]?\d+)?)\s*(k)?/i);
  if (!match) return null;
  let value = Number(match[1]);
  if (match[2]) value *= 1000;
  const scale = displayScale(def);
  if (scale) value /= scale.factor;
  return Number.isFinite(value) ? value : null;
}

// A labelled control for one number. onChange(value, final) gets clamped
// values only; final is true on release, on Enter and for keyboard steps.
export function numberControl({ label, def, value, onChange }) {
  if (def.unit === 'toggle') return switchControl({ label, def, value, onChange });
  if (Array.isArray(def.labels) && def.labels.length > 0) return choiceControl({ label, def, value, onChange });
  const id = uniqueId('ctl');
  const name = el('label', { class: 'param-name', for: id, text: label, title: label });
  const fill = el('span', { class: 'slider-fill' });
  const thumb = el('span', { class: 'slider-thumb' });
  const track = el('div', {
    class: 'slider-track', id, role: 'slider', tabindex: '0',
    'aria-label': label, 'aria-valuemin': String(def.min), 'aria-valuemax': String(def.max),
  }, fill, thumb);
  const typed = el('input', { type: 'text', 'aria-label': `${label} value`, spellcheck: 'false' });
  const wrap = el('div', { class: 'slider' }, track, typed);

  let current = clampToDef(typeof value === 'number' ? value : def.default, def);
  if (current === null) current = def.min;
  let dragging = false;

  function show(v) {
    const f = Math.min(1, Math.max(0, toFraction(v, def)));
    fill.style.width = `${f * 100}%`;
    thumb.style.left = `${f * 100}%`;
    track.setAttribute('aria-valuenow', String(v));
    track.setAttribute('aria-valuetext', formatValue(v, def));
    if (document.activeElement !== typed) typed.value = formatValue(v, def);
  }
  function commit(raw, final) {
    const v = clampToDef(raw, def);
    if (v === null) return;
    if (v === current && !final) return;
    current = v;
    show(v);
    onChange(v, final);
  }
  function fractionAt(event) {
    const box = track.getBoundingClientRect();
    return box.width > 0 ? (event.clientX - box.left) / box.width : 0;
  }

  track.addEventListener('pointerdown', (event) => {
    dragging = true;
    try { track.setPointerCapture(event.pointerId); } catch { /* a synthetic pointer */ }
    track.focus();
    commit(fromFraction(fractionAt(event), def), false);
    event.preventDefault();
  });
  track.addEventListener('pointermove', (event) => {
    if (!dragging) return;
    commit(fromFraction(fractionAt(event), def), false);
  });
  const release = () => {
    if (!dragging) return;
    dragging = false;
    onChange(current, true);
  };
  track.addEventListener('pointerup', release);
  track.addEventListener('pointercancel', release);
  track.addEventListener('keydown', (event) => {
    const span = def.max - def.min;
    const small = def.step > 0 ? def.step : span / 100;
    const steps = { ArrowRight: small, ArrowUp: small, ArrowLeft: -small, ArrowDown: -small,
                    PageUp: small * 10, PageDown: -small * 10 };
    let next = null;
    if (event.key in steps) next = isLog(def) ? fromFraction(toFraction(current, def) + Math.sign(steps[event.key]) * (Math.abs(steps[event.key]) / span), def) : current + steps[event.key];
    else if (event.key === 'Home') next = def.min;
    else if (event.key === 'End') next = def.max;
    if (next === null) return;
    event.preventDefault();
    commit(next, true);
  });
  typed.addEventListener('keydown', (event) => {
    if (event.key === 'Enter') {
      const v = parseTyped(typed.value, def);
      if (v !== null) commit(v, true);
      typed.value = formatValue(current, def);
    } else if (event.key === 'Escape') {
      typed.value = formatValue(current, def);
      typed.blur();
    }
  });
  typed.addEventListener('blur', () => { typed.value = formatValue(current, def); });
  show(current);

  return {
    label: name,
    element: wrap,
    isBusy: () => dragging || document.activeElement === typed,
    set(v) {
      const c = clampToDef(v, def);
      if (c === null || dragging) return;
      current = c;
      show(c);
    },
  };
}

function choiceControl({ label, def, value, onChange }) {
  const id = uniqueId('ctl');
  const name = el('label', { class: 'param-name', for: id, text: label, title: label });
  const step = def.step > 0 ? def.step : 1;
  const select = el('select', { id });
  def.labels.forEach((text, index) => {
    const v = clampToDef(def.min + index * step, def);
    select.append(el('option', { value: String(v), text }));
  });
  const set = (v) => {
    const c = clampToDef(v, def);
    if (c !== null) select.value = String(c);
  };
  set(typeof value === 'number' ? value : def.default);
  select.addEventListener('change', () => {
    const v = clampToDef(Number(select.value), def);
    if (v !== null) onChange(v, true);
  });
  return { label: name, element: select, isBusy: () => false, set };
}

// The names of a two-state parameter's states, off first: the row's two
// labels where it has them, else off and on.
export function switchStates(def) {
  const labels = def && Array.isArray(def.labels) ? def.labels : [];
  const named = labels.length === 2 && labels.every((text) => typeof text === 'string' && text.trim() !== '');
  return named ? [labels[0], labels[1]] : ['Off', 'On'];
}

// A two-state parameter (off is the minimum, on the maximum) as its two named
// states side by side, the current one marked.
function switchControl({ label, def, value, onChange }) {
  const group = uniqueId('ctl');
  const name = el('span', { class: 'param-name', text: label, title: label });
  const element = el('div', { class: 'switch', role: 'radiogroup', 'aria-label': label });
  const radios = switchStates(def).map((state, index) => {
    const id = `${group}-${index}`;
    const target = index === 0 ? def.min : def.max;
    const radio = el('input', { type: 'radio', name: group, id, value: String(target) });
    radio.addEventListener('change', () => { if (radio.checked) onChange(target, true); });
    element.append(radio, el('label', { for: id, text: state }));
    return radio;
  });
  const middle = (def.min + def.max) / 2;
  const set = (v) => {
    if (typeof v === 'number' && Number.isFinite(v)) radios[v > middle ? 1 : 0].checked = true;
  };
  set(typeof value === 'number' ? value : def.default);
  return { label: name, element, isBusy: () => false, set };
}

export function toggleControl({ label, checked, onChange }) {
  const id = uniqueId('tgl');
  const box = el('input', { type: 'checkbox', id });
  box.checked = !!checked;
  box.addEventListener('change', () => onChange(box.checked));
  const wrap = el('div', { class: 'toggle' }, box, el('label', { for: id, text: label }));
  return { element: wrap, set: (v) => { box.checked = !!v; } };
}
