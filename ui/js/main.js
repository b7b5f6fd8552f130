// Starts the page: views, tabs, theme, meters and the first requests.
import { send, on, metrics } from './bridge.js';
import { engine, subscribe, changed } from './store.js';
import { initPresets } from './presets.js';
import { initDemoClips } from './democlips.js';
import { initChain } from './chain.js';
import { initGlobal } from './global.js';
import { initMixer } from './mixer.js';
import { initDevices, setDevicesVisible } from './devices.js';
import { deviceNotice } from './devicenotice.js';
import { initPractice } from './practice.js';
import { initRiffs } from './riffs.js';
import { initLibrary } from './library.js';
import { initArchives } from './archives.js';
import { initEffectPresets } from './effectpresets.js';
import { initLayouts } from './layouts.js';
import { initResources } from './resources.js';
import { initAutomation } from './automation.js';
import { initTuner } from './tuner.js';
import { initMetronome } from './metronome.js';
import { initPlugins } from './plugins.js';
import { initComposites } from './composites.js';
import { initDrafts } from './drafts.js';
import { initDiagnostics } from './diagnostics.js';
import { initAnalysis } from './analysis.js';
import { initSpectrum, setSpectrumVisible } from './spectrum.js';
import { initNodeMeters } from './nodemeters.js';
import { initSpatial } from './spatial.js';
import { initSignalTest } from './signaltest.js';
import { $ } from './controls.js';
import { meterFraction } from './plots.js';
import { levelText } from './levels.js';

const VIEWS = ['chain', 'global', 'mixer', 'devices', 'practice', 'library', 'automation', 'composites'];
let currentView = null;

function showView(view, remember) {
  if (!VIEWS.includes(view) || $(`#tab-${view}`).hidden) view = 'chain';
  currentView = view;
  for (const v of VIEWS) {
    const tab = $(`#tab-${v}`);
    tab.setAttribute('aria-selected', v === view ? 'true' : 'false');
    tab.tabIndex = v === view ? 0 : -1;
    $(`#view-${v}`).hidden = v !== view;
  }
  setDevicesVisible(view === 'devices' && !document.hidden);
  setSpectrumVisible(view === 'chain' && !document.hidden);
  // The view is kept by the engine in the UI view state, so a reload opens it again.
  if (remember) send({ type: 'uiViewStateChanged', patch: { activeView: view } });
}

function initTabs() {
  const tabs = [...document.querySelectorAll('[role="tab"]')];
  for (const tab of tabs) tab.addEventListener('click', () => showView(tab.dataset.view, true));
  $('.tabs').addEventListener('keydown', (event) => {
    if (event.key !== 'ArrowRight' && event.key !== 'ArrowLeft') return;
    if (!event.target.matches('[role="tab"]')) return;
    const visible = tabs.filter((t) => !t.hidden);
    const at = visible.indexOf(event.target);
    const next = visible[(at + (event.key === 'ArrowRight' ? 1 : visible.length - 1)) % visible.length];
    next.focus();
    showView(next.dataset.view, true);
  });
  subscribe('environment', () => {
    const env = engine.state && engine.state.environment;
    $('#tab-devices').hidden = !(env && env.audioDeviceSettings);
    const stored = engine.state && engine.state.uiViewState && engine.state.uiViewState.activeView;
    showView(typeof stored === 'string' ? stored : currentView || 'chain', false);
  });
}

// Theme: "system" (or nothing stored) follows the desktop's light or dark choice.
const darkQuery = window.matchMedia ? window.matchMedia('(prefers-color-scheme: dark)') : null;
function storedTheme() {
  // Nothing stored means the desktop's choice (the engine answers "dark" for
  // nothing stored when asked with "getTheme", so the settings are read here).
  const settings = engine.state && engine.state.appSettings;
  if (settings && typeof settings.theme === 'string') return settings.theme;
  return 'system';
}
function applyTheme() {
  const stored = storedTheme();
  const choice = ['light', 'dark'].includes(stored) ? stored : 'system';
  const effective = choice === 'system' ? (darkQuery && !darkQuery.matches ? 'light' : 'dark') : choice;
  document.documentElement.dataset.theme = effective;
  $('#theme-select').value = choice;
}
function initTheme() {
  subscribe('theme', applyTheme);
  $('#theme-select').addEventListener('change', (event) => {
    send({ type: 'setTheme', theme: event.target.value });
    engine.theme = event.target.value;
    if (engine.state && engine.state.appSettings) engine.state.appSettings.theme = event.target.value;
    applyTheme();
  });
  if (darkQuery && darkQuery.addEventListener) darkQuery.addEventListener('change', applyTheme);
  applyTheme();
}

// Meters: drawn only when a shown level changes, at most ten times a second
// for the bars and four for the numbers, and only what moved: the level
// messages come about twenty times a second and each repaint costs. A number
// held back by that pause is drawn when the pause is over.
const meterShown = new Map();
let lastBars = -Infinity;
let lastTexts = -Infinity;
let trailing = null;
// Draws the bar; answers whether the number shown differs from the level's.
function drawMeter(id, db, textsDue) {
  const meter = document.getElementById(id);
  let shown = meterShown.get(id);
  if (!shown) {
    shown = { width: -1, text: meter.querySelector('.meter-text').textContent, hot: false,
      fill: meter.querySelector('.meter-fill'), label: meter.querySelector('.meter-text') };
    meterShown.set(id, shown);
  }
  const known = typeof db === 'number' && Number.isFinite(db);
  const clamped = known ? Math.max(-60, Math.min(0, db)) : -60;
  const width = Math.round(meterFraction(db) * 100);
  if (width !== shown.width) {
    shown.fill.style.transform = `scaleX(${width / 100})`;
    shown.width = width;
  }
  const hot = known && db > -1;
  if (hot !== shown.hot) {
    meter.classList.toggle('hot', hot);
    shown.hot = hot;
  }
  const text = levelText(db);
  if (text === shown.text) return false;
  if (!textsDue && known) return true;
  shown.label.textContent = text;
  meter.setAttribute('aria-valuenow', String(clamped));
  shown.text = text;
  return false;
}
function drawLevels() {
  const now = performance.now();
  if (now - lastBars < 100) {
    // The newest levels are drawn when the pause is over.
    if (!trailing) trailing = setTimeout(() => { trailing = null; drawLevels(); }, 100 - (now - lastBars));
    return;
  }
  lastBars = now;
  const textsDue = now - lastTexts >= 250;
  const { input, output, dspLoad, deviceInput } = engine.levels;
  let behind = drawMeter('meter-in', Array.isArray(input) ? input[0] : deviceInput, textsDue);
  behind = drawMeter('meter-out', Array.isArray(output) ? output[0] : null, textsDue) || behind;
  // No figure while the program's device plays nothing: the last one would stand still.
  const text = typeof dspLoad === 'number' && !deviceNotice(engine.audio) ? `${dspLoad.toFixed(1)} %` : '–';
  const load = $('#dsp-load .meter-text');
  if (load.textContent !== text) {
    if (textsDue) load.textContent = text;
    else behind = true;
  }
  if (textsDue) lastTexts = now;
  if (behind && !trailing)
    trailing = setTimeout(() => { trailing = null; drawLevels(); }, Math.max(100, 250 - (now - lastTexts)));
}
function initMeters() {
  subscribe('levels', drawLevels);
  subscribe('devices', drawLevels);
}

function initErrors() {
  const toast = $('#toast');
  let timer = null;
  on('error', (message) => {
    toast.textContent = `${message.message || 'Error'}${message.detail ? `: ${message.detail}` : ''}`;
    toast.hidden = false;
    clearTimeout(timer);
    timer = setTimeout(() => { toast.hidden = true; }, 6000);
    hook.errors.push(toast.textContent);
  });
}

// The test hook: what a scripted session reads back. Counts and flags only.
const hook = {
  startedAt: performance.now(),
  firstStateAt: null,
  readyAt: null,
  errors: [],
  metrics,
  engine,
  view: () => currentView,
  show: (view) => showView(view, true),
};
window.__quillmoor = hook;

function boot() {
  initTabs();
  initTheme();
  initMeters();
  initErrors();
  initPresets();
  initDemoClips();
  initChain();
  initGlobal();
  initMixer();
  initDevices();
  initPractice();
  initRiffs();
  initLibrary();
  initArchives();
  initNodeMeters();
  initSignalTest();
  initEffectPresets();
  initLayouts();
  initResources();
  initAutomation();
  initTuner();
  initMetronome();
  initPlugins();
  initComposites();
  initDrafts();
  initDiagnostics();
  initAnalysis();
  initSpatial();
  initSpectrum();
  showView('chain', false);

  on('state', (message) => {
    if (hook.firstStateAt !== null) return;
    hook.firstStateAt = performance.now();
    // A fresh profile has nothing in the mixer: start with a new preset, as a
    // player would, so the guitar is heard.
    const slots = Array.isArray(message.activePresetIds) ? message.activePresetIds : [];
    if (!message.preset && slots.length === 0) send({ type: 'newPreset' });
  });
  on('effectCatalog', () => {
    if (hook.readyAt === null) {
      // Ready once the first full state and the catalogue have been drawn.
      requestAnimationFrame(() => { hook.readyAt = performance.now(); });
    }
  });
  // A save adds to the list; the list is the engine's to send.
  on('presetSaved', () => send({ type: 'getPresetList' }));

  document.addEventListener('visibilitychange', () => {
    send({ type: 'uiVisibility', visible: !document.hidden });
    setDevicesVisible(currentView === 'devices' && !document.hidden);
    setSpectrumVisible(currentView === 'chain' && !document.hidden);
  });

  send({ type: 'uiReady' });
  send({ type: 'getPresetList' });
  send({ type: 'getPresetFolders' });
  send({ type: 'getTheme' });
  changed('levels');
}

boot();
