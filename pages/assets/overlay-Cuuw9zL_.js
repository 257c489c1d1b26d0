// The dictation bar. It follows what native code sends (the dictation's state, the input level,
// the live transcript, the template choice) and answers with a few commands; it never decides
// anything about the dictation itself. The bar, its template picker and the turning orb of the
// collapsed bar live here together; the orb's arithmetic is exported so that it can be checked.
import './modulepreload-polyfill-B5Qt9EMX.js';
import { invoke, listen } from './event-BQZ5yVA6.js';

// The timer repaints this often while a dictation records.
const TIMER_TICK_MS = 250;
// The copy offer native code gives after a paste; the border sweep lasts exactly as long.
const COPY_OFFER_MS = 5000;
// Long enough to see "Copied" before the bar goes.
const COPY_HIDE_MS = 900;
// The window may become key only after the answer of set_picker_open: focus again then.
const PICKER_REFOCUS_MS = 80;
const MENU_GAP_PX = 8;
const WAVE_BARS = 12;
const PLAIN_DICTATION = 'Plain dictation';
const NO_TEMPLATE_TITLE = 'Note template';

const statusTexts = {
  idle: '',
  preparing: 'Starting…',
  listening: 'Recording',
  paused: 'Paused',
  processing: 'Transcribing…',
  pasted: 'Done',
  error: '',
};

// --- Orb: the arithmetic -----------------------------------------------------------------

const ORB_SIZE = 20;
const ORB_USE = 'solving';
const ORB_TURNING_INK = 0.14;
const ORB_MOVES = 14;
const ORB_STEP = 0.42;
const ORB_REST = 1.2;
// The still frame under reduced motion: one move done, the next nearly so.
const ORB_STILL_T = 0.6;

const ORB_RENDERERS = {
  rubik: {
    base: {
      latRings: 15, lonDensity: 40, moveCount: 14, rBase: 0.6, rDepth: 1.7, rActive: 0.3,
      inkFar: 0.62, inkSpan: 0.54, rsPow: 0.6, rMin: 0.3,
    },
    tunings: { 20: { speed: 1.95, countFactor: 0.088, sizeFactor: 1.9 } },
  },
};
const ORB_USES = { solving: 'rubik' };
const orbCache = new Map();

export function orbSettings(use, size) {
  const key = `${use}@${size}`;
  const cached = orbCache.get(key);
  if (cached) return cached;
  const mode = ORB_USES[use];
  const renderer = ORB_RENDERERS[mode];
  const tuning = renderer?.tunings[size];
  if (!tuning) throw new Error(`no orb is tuned for ${use} at ${size} px`);
  const opts = { ...renderer.base };
  const count = Math.sqrt(tuning.countFactor);
  opts.latRings = Math.max(2, Math.round(opts.latRings * count));
  opts.lonDensity = Math.max(2, Math.round(opts.lonDensity * count));
  for (const k of ['rBase', 'rDepth', 'rActive']) opts[k] *= tuning.sizeFactor;
  const settings = { mode, speed: tuning.speed, opts };
  orbCache.set(key, settings);
  return settings;
}

export function orbHash(a, b) {
  const v = Math.sin(a * 12.9898 + b * 78.233) * 43758.5453;
  return v - Math.floor(v);
}

export function sliceMoves(n) {
  const moves = [];
  for (let k = 0; k < n; ++k) {
    const axis = Math.min(2, Math.floor(orbHash(k, 2.3) * 3));
    const lo = -1 + 0.5 * Math.min(3, Math.floor(orbHash(k, 5.9) * 4));
    const ang = orbHash(k, 7.7) < 0.5 ? Math.PI / 2 : -Math.PI / 2;
    moves.push({ axis, lo, hi: lo + 0.5, ang });
  }
  return moves;
}

export function moveSchedule(t, n = ORB_MOVES, step = ORB_STEP, rest = ORB_REST) {
  const turning = 2 * n * step;
  const o = t % (turning + rest);
  const amount = new Array(n).fill(0);
  if (!(o < turning)) return { amount, active: null };
  // Clamped so that rounding at the very end of the last step cannot name a 29th step.
  const d = Math.min(2 * n - 1, Math.floor(o / step));
  const p = (o - d * step) / step;
  const e = 1 - (1 - Math.min(1, p / 0.7)) ** 3;
  const h = d < n ? d : 2 * n - 1 - d;
  for (let i = 0; i < h; ++i) amount[i] = 1;
  amount[h] = d < n ? e : 1 - e;
  return { amount, active: h };
}

export function applyMoves(point, moves, schedule) {
  let [x, y, z] = point;
  let turning = false;
  moves.forEach((move, i) => {
    const amount = schedule.amount[i];
    if (!(amount > 0)) return;
    const c = move.axis === 0 ? x : move.axis === 1 ? y : z;
    if (!(move.lo <= c && c < move.hi)) return;
    const phi = move.ang * amount;
    const cos = Math.cos(phi);
    const sin = Math.sin(phi);
    if (move.axis === 0) [y, z] = [y * cos - z * sin, y * sin + z * cos];
    else if (move.axis === 1) [x, z] = [x * cos + z * sin, -x * sin + z * cos];
    else [x, y] = [x * cos - y * sin, x * sin + y * cos];
    if (i === schedule.active) turning = true;
  });
  return { point: [x, y, z], turning };
}

export function orbProjector(yaw, pitch, cx, cy, scale) {
  const cy0 = Math.cos(yaw);
  const sy = Math.sin(yaw);
  const cp = Math.cos(pitch);
  const sp = Math.sin(pitch);
  return ([x, y, z]) => {
    const l = x * cy0 + z * sy;
    const u = -x * sy + z * cy0;
    const v = y * cp - u * sp;
    const depth = y * sp + u * cp;
    return { x: cx + l * scale, y: cy - v * scale, z: depth };
  };
}

// The dots of the figure at time t (time units), in the order they are generated.
export function orbDots(t, size = ORB_SIZE) {
  const { opts } = orbSettings(ORB_USE, size);
  const c = size / 2;
  const radius = c * 0.82;
  const project = orbProjector(0.55 * t, 0.35 + 0.1 * Math.sin(0.9 * t), c, c, radius);
  const sizeFactor = (size / 300) ** opts.rsPow;
  const moves = sliceMoves(opts.moveCount);
  const schedule = moveSchedule(t, opts.moveCount, ORB_STEP, ORB_REST);
  const dots = [];
  for (let k = 0; k <= opts.latRings; ++k) {
    const lat = -Math.PI / 2 + (k / opts.latRings) * Math.PI;
    const cl = Math.cos(lat);
    const sl = Math.sin(lat);
    const count = Math.max(1, Math.round(Math.abs(cl) * opts.lonDensity));
    for (let m = 0; m < count; ++m) {
      const lon = (m / count) * 2 * Math.PI;
      const moved = applyMoves([cl * Math.cos(lon), sl, cl * Math.sin(lon)], moves, schedule);
      const p = project(moved.point);
      const b = (p.z + 1) / 2;
      dots.push({
        x: p.x,
        y: p.y,
        z: p.z,
        r: (opts.rBase + opts.rDepth * b + (moved.turning ? opts.rActive : 0)) * sizeFactor,
        whiteness: opts.inkFar - opts.inkSpan * b - (moved.turning ? ORB_TURNING_INK : 0),
      });
    }
  }
  return dots;
}

// What paintDots fills, in painting order: farthest first, light grey on the dark bar.
export function dotPaints(dots, rMin = orbSettings(ORB_USE, ORB_SIZE).opts.rMin) {
  return dots
    .map((d) => ({ ...d, r: Math.max(rMin, d.r) }))
    .sort((a, b) => a.z - b.z)
    .map((d) => {
      const grey = Math.round((1 - Math.min(1, Math.max(0, d.whiteness))) * 255);
      return { x: d.x, y: d.y, r: d.r, grey };
    });
}

export function paintDots(ctx, dots) {
  for (const { x, y, r, grey } of dotPaints(dots)) {
    ctx.fillStyle = `rgb(${grey}, ${grey}, ${grey})`;
    ctx.beginPath();
    ctx.arc(x, y, r, 0, 2 * Math.PI);
    ctx.fill();
  }
}

// The drawing buffer's side for a device pixel ratio: sharp up to 2x, no larger beyond.
export function orbPixelRatio(reported) {
  return Math.min(2, reported || 1);
}
export function orbBufferSize(ratio) {
  return Math.round(ORB_SIZE * ratio);
}

// --- Elements ----------------------------------------------------------------------------

const $ = (id) => document.getElementById(id);
const bar = $('bar');
const lead = $('controls-lead');
const trail = $('controls-trail');
const timer = $('timer');
const wave = $('wave');
const orb = $('orb');
const statusText = $('status');
const preview = $('preview');
const previewFinal = $('preview-final');
const previewInterim = $('preview-interim');
const picker = $('picker');
const pill = $('template-button');
const pillLabel = $('template-label');
const discard = $('discard');
const copy = $('copy');
const copyLabel = $('copy-label');
const menu = $('template-menu');
const search = $('template-search');
const list = $('template-list');
const empty = $('template-empty');

// --- Orb: on the canvas ------------------------------------------------------------------

const orbRatio = orbPixelRatio(window.devicePixelRatio);
const orbReducedMotion = window.matchMedia('(prefers-reduced-motion: reduce)').matches;
const orbSpeed = orbSettings(ORB_USE, ORB_SIZE).speed;
let orbContext = null;
let orbFrame = null;

function setUpOrb() {
  const side = orbBufferSize(orbRatio);
  orb.width = side;
  orb.height = side;
  orbContext = orb.getContext('2d');
}

export function drawOrb(t) {
  if (!orbContext) return;
  orbContext.setTransform(orbRatio, 0, 0, orbRatio, 0, 0);
  orbContext.clearRect(0, 0, ORB_SIZE, ORB_SIZE);
  paintDots(orbContext, orbDots(t));
}

function orbTick() {
  drawOrb((performance.now() / 1000) * orbSpeed);
  orbFrame = requestAnimationFrame(orbTick);
}

export function startOrb() {
  if (orbReducedMotion) {
    drawOrb(ORB_STILL_T);
    return;
  }
  if (orbFrame !== null) return;
  orbFrame = requestAnimationFrame(orbTick);
}

export function stopOrb() {
  if (orbFrame === null) return;
  cancelAnimationFrame(orbFrame);
  orbFrame = null;
}

// --- Template picker ---------------------------------------------------------------------

const EMPTY_VIEW = { templates: [], folders: [], note_template_id: null, template_applies: true };
let barView = { ...EMPTY_VIEW };
let tree = { templates: [], children: [], paths: new Map() };
const collapsedFolders = new Set();
let highlightedId = null;

export function buildTemplateTree(view) {
  const folders = Array.isArray(view?.folders) ? view.folders : [];
  const templates = Array.isArray(view?.templates) ? view.templates : [];
  const nodes = new Map();
  for (const folder of folders) {
    if (!nodes.has(folder.id)) nodes.set(folder.id, { folder, path: [], templates: [], children: [] });
  }
  const top = [];
  for (const node of nodes.values()) {
    const parent = node.folder.parent_id == null ? undefined : nodes.get(node.folder.parent_id);
    if (parent) parent.children.push(node);
    else top.push(node);
  }
  // Walking down from the top also leaves out folders whose parents form a loop: none of
  // them can be reached, and none is visited twice.
  const givePaths = (node, parentPath) => {
    node.path = [...parentPath, node.folder.name];
    for (const child of node.children) givePaths(child, node.path);
  };
  for (const node of top) givePaths(node, []);

  const result = { templates: [], children: [], paths: new Map() };
  for (const template of templates) {
    const node = template.folder_id == null ? undefined : nodes.get(template.folder_id);
    if (node) {
      node.templates.push(template);
      result.paths.set(template.id, node.path);
    } else {
      result.templates.push(template);
      result.paths.set(template.id, []);
    }
  }
  const prune = (node) => {
    node.children = node.children.filter(prune);
    return node.templates.length > 0 || node.children.length > 0;
  };
  result.children = top.filter(prune);
  return result;
}

function currentTemplate() {
  return barView.templates.find((t) => t.id === barView.note_template_id);
}

function templateTitle(template) {
  return [...(tree.paths.get(template.id) ?? []), template.name].join(' / ');
}

function paintPill() {
  const template = currentTemplate();
  pillLabel.textContent = template ? template.name : PLAIN_DICTATION;
  pill.title = template ? templateTitle(template) : NO_TEMPLATE_TITLE;
}

export function templateMatches(template, text) {
  return text === '' || templateTitle(template).toLowerCase().includes(text);
}

const rowId = (row) => (row.dataset.id === '' ? null : Number(row.dataset.id));
const optionRows = () => [...list.querySelectorAll('li.item')];

function matchesBeneath(node, text) {
  let n = node.templates.filter((t) => templateMatches(t, text)).length;
  for (const child of node.children) n += matchesBeneath(child, text);
  return n;
}

function optionRow(id, name, depth, selected) {
  const row = document.createElement('li');
  row.className = 'item';
  row.setAttribute('role', 'option');
  row.style.setProperty('--depth', String(depth));
  row.dataset.id = id === null ? '' : String(id);
  row.setAttribute('aria-selected', String(selected));
  const label = document.createElement('span');
  label.className = 'item-name';
  label.textContent = name;
  row.append(label);
  row.addEventListener('mousemove', () => {
    if (highlightedId !== id) highlightRow(id);
  });
  row.addEventListener('click', () => chooseTemplate(id));
  return row;
}

function chevron(className) {
  const ns = 'http://www.w3.org/2000/svg';
  const svg = document.createElementNS(ns, 'svg');
  svg.setAttribute('class', className);
  svg.setAttribute('viewBox', '0 0 10 6');
  svg.setAttribute('aria-hidden', 'true');
  svg.setAttribute('focusable', 'false');
  svg.setAttribute('fill', 'none');
  svg.setAttribute('stroke', 'currentColor');
  svg.setAttribute('stroke-width', '1.5');
  svg.setAttribute('stroke-linecap', 'round');
  svg.setAttribute('stroke-linejoin', 'round');
  const path = document.createElementNS(ns, 'path');
  path.setAttribute('d', 'M1 1l4 4 4-4');
  svg.append(path);
  return svg;
}

function folderRow(node, depth, expanded, count) {
  const row = document.createElement('li');
  row.className = 'folder';
  row.setAttribute('role', 'presentation');
  const head = document.createElement('button');
  head.className = 'folder-head';
  head.type = 'button';
  head.style.setProperty('--depth', String(depth));
  head.setAttribute('aria-expanded', String(expanded));
  const name = document.createElement('span');
  name.className = 'folder-name';
  name.textContent = node.folder.name;
  const total = document.createElement('span');
  total.className = 'folder-count';
  total.textContent = String(count);
  head.append(chevron('folder-chevron'), name, total);
  head.addEventListener('click', () => {
    const id = node.folder.id;
    if (collapsedFolders.has(id)) collapsedFolders.delete(id);
    else collapsedFolders.add(id);
    renderMenu();
  });
  row.append(head);
  return row;
}

function renderMenu() {
  const text = search.value.trim().toLowerCase();
  const chosen = barView.note_template_id;
  const rows = [optionRow(null, PLAIN_DICTATION, 0, chosen === null)];
  let templateRows = 0;
  const addTemplate = (template, depth) => {
    rows.push(optionRow(template.id, template.name, depth, template.id === chosen));
    ++templateRows;
  };
  const addFolder = (node, depth) => {
    const own = node.templates.filter((t) => templateMatches(t, text));
    const subs = node.children.filter((child) => matchesBeneath(child, text) > 0);
    if (own.length === 0 && subs.length === 0) return;
    const expanded = text !== '' || !collapsedFolders.has(node.folder.id);
    rows.push(folderRow(node, depth, expanded, matchesBeneath(node, text)));
    if (!expanded) return;
    for (const template of own) addTemplate(template, depth + 1);
    for (const child of subs) addFolder(child, depth + 1);
  };
  for (const template of tree.templates) {
    if (templateMatches(template, text)) addTemplate(template, 0);
  }
  for (const node of tree.children) addFolder(node, 0);
  list.replaceChildren(...rows);
  empty.hidden = !(text !== '' && templateRows === 0);
  const listed = optionRows().some((row) => rowId(row) === highlightedId);
  highlightRow(listed ? highlightedId : null);
}

function highlightRow(id) {
  highlightedId = id;
  for (const row of optionRows()) {
    if (rowId(row) === id) {
      row.dataset.active = 'true';
      row.scrollIntoView({ block: 'nearest', inline: 'nearest' });
    } else {
      delete row.dataset.active;
    }
  }
}

function moveHighlight(step) {
  const ids = optionRows().map(rowId);
  if (ids.length === 0) return;
  const at = ids.indexOf(highlightedId);
  const next = at < 0 ? (step > 0 ? 0 : ids.length - 1)
    : Math.min(ids.length - 1, Math.max(0, at + step));
  highlightRow(ids[next]);
}

// Above the bubble when it shows, so that the menu's rows never lie over its text; the menu's
// height then leaves room for both.
function placeMenu() {
  const p = pill.getBoundingClientRect();
  const b = bar.getBoundingClientRect();
  const top = preview.hidden ? b.top : Math.min(b.top, preview.getBoundingClientRect().top);
  const bottom = window.innerHeight - top + MENU_GAP_PX;
  menu.style.right = `${Math.max(0, window.innerWidth - p.right)}px`;
  menu.style.bottom = `${bottom}px`;
  menu.style.setProperty('--menu-bottom', `${bottom}px`);
}

async function openPicker() {
  if (!menu.hidden) return;
  search.value = '';
  menu.hidden = false;
  pill.setAttribute('aria-expanded', 'true');
  highlightedId = barView.note_template_id;
  renderMenu();
  placeMenu();
  try {
    await invoke('set_picker_open', { open: true });
  } catch {
    // Without native's answer the window may not take the keyboard: leave the focus alone.
    return;
  }
  // A hidden field (the menu closed meanwhile) takes no focus.
  search.focus({ preventScroll: true });
  setTimeout(() => {
    if (!menu.hidden) search.focus({ preventScroll: true });
  }, PICKER_REFOCUS_MS);
}

// The bubble comes and goes while the menu is open.
const bubbleChanges = () => {
  if (!menu.hidden) placeMenu();
};
new MutationObserver(bubbleChanges).observe(preview, { attributes: true, attributeFilter: ['hidden'] });
new ResizeObserver(bubbleChanges).observe(preview);

function closePicker() {
  if (menu.hidden) return;
  menu.hidden = true;
  pill.setAttribute('aria-expanded', 'false');
  if (document.activeElement === search) search.blur();
  invoke('set_picker_open', { open: false }).catch(() => {});
}

function chooseTemplate(id) {
  barView.note_template_id = id;
  paintPill();
  invoke('set_template', { noteTemplateId: id }).catch(() => {});
  closePicker();
}

// --- Bar ---------------------------------------------------------------------------------

const levels = new Array(WAVE_BARS).fill(0);
const waveBars = [];
let elapsedMs = 0;
let runStartedAt = 0;
let tick = null;
let sidesCollapsed = false;
let sweepFrame = null;
let copyHideTimer = null;
// Counts the states received, so that a copy answered after a newer state hides nothing.
let stateSerial = 0;

export function levelHeight(x) {
  return 2 + Math.sqrt(Math.min(1, Math.max(0, x) * 3.2)) * 28;
}

function pushLevel(x) {
  levels.shift();
  levels.push(Number.isFinite(x) ? x : 0);
  levels.forEach((level, i) => {
    waveBars[i].style.height = `${levelHeight(level)}px`;
  });
}

function resetWave() {
  levels.fill(0);
  for (const span of waveBars) span.style.height = '2px';
}

export function timerText(ms) {
  const s = Math.floor(Math.max(0, ms) / 1000);
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`;
}

function paintTimer() {
  timer.textContent = timerText(elapsedMs + (tick !== null ? Date.now() - runStartedAt : 0));
}

function startTimer() {
  if (tick !== null) return;
  runStartedAt = Date.now();
  tick = setInterval(paintTimer, TIMER_TICK_MS);
  paintTimer();
}

function pauseTimer() {
  if (tick === null) return;
  clearInterval(tick);
  tick = null;
  elapsedMs += Date.now() - runStartedAt;
  runStartedAt = 0;
}

function resetTimer() {
  pauseTimer();
  elapsedMs = 0;
  paintTimer();
}

function clearPreview() {
  preview.hidden = true;
  preview.dataset.tone = '';
  previewFinal.textContent = '';
  previewInterim.textContent = '';
}

function showPreview(line) {
  const text = typeof line?.text === 'string' ? line.text : '';
  const interim = typeof line?.interim === 'string' ? line.interim : '';
  if (text === '' && interim === '') {
    // The end of a live transcript; a failure's text stays (a dictation that could not start
    // ends its recogniser after saying why).
    if (preview.dataset.tone !== 'error') clearPreview();
    return;
  }
  preview.hidden = false;
  preview.dataset.tone = '';
  previewFinal.textContent = text;
  previewInterim.textContent = interim === '' ? '' : text === '' ? interim : ` ${interim}`;
}

function showErrorPreview(message) {
  preview.hidden = false;
  preview.dataset.tone = 'error';
  previewFinal.textContent = message;
  previewInterim.textContent = '';
}

function clearErrorPreview() {
  if (preview.dataset.tone === 'error') clearPreview();
}

function collapseSides() {
  if (sidesCollapsed) return;
  sidesCollapsed = true;
  orb.hidden = false;
  startOrb();
  // The groups close from their measured widths: a width from auto would not animate.
  for (const group of [lead, trail]) group.style.width = `${group.getBoundingClientRect().width}px`;
  void bar.getBoundingClientRect().width;
  bar.dataset.collapsed = 'true';
  for (const group of [lead, trail]) group.style.width = '0px';
}

function expandSides() {
  if (!sidesCollapsed) return;
  sidesCollapsed = false;
  stopOrb();
  orb.hidden = true;
  delete bar.dataset.collapsed;
  for (const group of [lead, trail]) group.style.width = '';
}

function stopCopySweep() {
  if (sweepFrame === null) return;
  cancelAnimationFrame(sweepFrame);
  sweepFrame = null;
}

function cancelCopyHide() {
  if (copyHideTimer === null) return;
  clearTimeout(copyHideTimer);
  copyHideTimer = null;
}

function startCopyOffer() {
  cancelCopyHide();
  stopCopySweep();
  copy.disabled = false;
  delete copy.dataset.copied;
  copyLabel.textContent = 'Copy';
  const t0 = performance.now();
  copy.style.setProperty('--copy-left', '1');
  const sweep = (t) => {
    const left = Math.min(1, Math.max(0, 1 - (t - t0) / COPY_OFFER_MS));
    copy.style.setProperty('--copy-left', String(left));
    sweepFrame = left > 0 ? requestAnimationFrame(sweep) : null;
  };
  sweepFrame = requestAnimationFrame(sweep);
}

function hideOverlay() {
  invoke('hide_overlay').catch(() => {});
}

async function copyDictation() {
  if (copy.disabled) return;
  copy.disabled = true;
  const serial = stateSerial;
  let copied = false;
  try {
    copied = (await invoke('copy_dictation')) === true;
  } catch (err) {
    console.error('copy_dictation failed', err);
  }
  // A state that came while native code copied belongs to what the bar shows now: the hide
  // was meant for the dictation that offered the copy.
  const current = serial === stateSerial;
  if (!copied) {
    if (current) hideOverlay();
    return;
  }
  stopCopySweep();
  copy.style.setProperty('--copy-left', '1');
  copy.dataset.copied = 'true';
  copyLabel.textContent = 'Copied';
  if (!current) return;
  copyHideTimer = setTimeout(() => {
    copyHideTimer = null;
    hideOverlay();
  }, COPY_HIDE_MS);
}

function applyState(status, message) {
  ++stateSerial;
  // An idle bar is a hidden one: the state that comes with the hide draws nothing.
  if (status !== 'idle') delete document.body.dataset.panelHidden;
  // The hide after a copy is for the bar that offered it, never for a newer dictation's.
  cancelCopyHide();
  bar.dataset.status = status;
  if (status !== 'listening' && status !== 'paused') closePicker();
  const came = typeof message === 'string';
  if (status === 'error' && came && message !== '') {
    statusText.textContent = '';
    showErrorPreview(message);
  } else {
    statusText.textContent = came ? message : (statusTexts[status] ?? '');
    clearErrorPreview();
  }
  if (status === 'listening') startTimer();
  else pauseTimer();
  if (status === 'paused' || status === 'preparing') resetWave();
  if (status === 'preparing') {
    resetTimer();
    clearPreview();
  }
  if (status === 'idle') {
    resetTimer();
    resetWave();
    clearPreview();
  }
  if (status === 'pasted') startCopyOffer();
  if (status === 'processing') {
    clearPreview();
    collapseSides();
  } else {
    expandSides();
  }
}

async function loadBar() {
  let view;
  try {
    view = await invoke('bar');
  } catch {
    // What the bar shows stays as it was.
    return;
  }
  renderBar(view);
}

function renderBar(view) {
  barView = {
    templates: Array.isArray(view?.templates) ? view.templates : [],
    folders: Array.isArray(view?.folders) ? view.folders : [],
    note_template_id: view?.note_template_id ?? null,
    template_applies: view?.template_applies !== false,
  };
  tree = buildTemplateTree(barView);
  paintPill();
  if (!menu.hidden) renderMenu();
  picker.hidden = !barView.template_applies;
  timer.hidden = !barView.template_applies;
}

// --- The window's shape --------------------------------------------------------------------

// What the page draws, told to the window each time it changes: clicks anywhere else reach the
// window beneath and, on a screen without a compositor, nothing else is shown. Each rounded box
// is measured from the page's bottom edge, where the bar sits, so that a window growing upwards
// does not move it. Pages shown elsewhere (browser tests) have no one to tell.
const SHAPE_HANDLER = 'velmorin-shape';
const shapeBoxes = [
  [bar, () => Math.min(bar.offsetWidth, bar.offsetHeight) / 2],
  [preview, () => parseFloat(getComputedStyle(preview).borderTopLeftRadius) || 0],
  [menu, () => parseFloat(getComputedStyle(menu).borderTopLeftRadius) || 0],
];
let shapeSent = '';
let shapeTask = null;

export function shapeOf(boxes, viewportHeight) {
  const rects = [];
  for (const [el, radius] of boxes) {
    if (el.hidden) continue;
    const r = el.getBoundingClientRect();
    if (r.width <= 0 || r.height <= 0) continue;
    rects.push({ x: r.left, bottom: viewportHeight - r.bottom, width: r.width, height: r.height, radius: radius() });
  }
  return { rects };
}

function sendShape() {
  shapeTask = null;
  const handler = window.webkit?.messageHandlers?.[SHAPE_HANDLER];
  if (!handler) return;
  const text = JSON.stringify(shapeOf(shapeBoxes, window.innerHeight));
  if (text === shapeSent) return;
  shapeSent = text;
  handler.postMessage(text);
}

// A task, not an animation frame: a hidden page runs no frames, and the bar changes while its
// window is still being mapped.
function shapeChanged() {
  if (shapeTask === null) shapeTask = setTimeout(sendShape, 0);
}

// Sizes are compared from one frame to the next, and a hidden page draws none: a box that
// changes and changes back between two frames, its cut reported in between, is seen by no size
// observer. So every change inside a box is a report too (the wave's, every frame, changes no box).
const shapeSizes = new ResizeObserver(shapeChanged);
for (const [el] of shapeBoxes) shapeSizes.observe(el);
const shapeMoves = new MutationObserver((records) => {
  if (records.some((r) => !wave.contains(r.target))) shapeChanged();
});
for (const [el] of shapeBoxes) {
  shapeMoves.observe(el, { attributes: true, childList: true, characterData: true, subtree: true });
}
window.addEventListener('resize', shapeChanged);
// The window is hidden at load, and a hidden page observes no sizes: the first report is asked.
shapeChanged();

// --- Start-up ----------------------------------------------------------------------------

for (let i = 0; i < WAVE_BARS; ++i) {
  const span = document.createElement('span');
  span.style.height = '2px';
  waveBars.push(span);
}
wave.append(...waveBars);

setUpOrb();

pill.addEventListener('click', () => {
  if (menu.hidden) openPicker();
  else closePicker();
});
search.addEventListener('input', renderMenu);
search.addEventListener('keydown', (e) => {
  if (e.isComposing) return;
  switch (e.key) {
    case 'ArrowDown':
      e.preventDefault();
      moveHighlight(1);
      break;
    case 'ArrowUp':
      e.preventDefault();
      moveHighlight(-1);
      break;
    case 'Enter':
      e.preventDefault();
      chooseTemplate(highlightedId);
      break;
    case 'Escape':
      e.preventDefault();
      closePicker();
      break;
    default:
  }
});
// A press on a row keeps the keyboard in the search field, so the arrows go on working.
list.addEventListener('mousedown', (e) => e.preventDefault());
document.addEventListener('mousedown', (e) => {
  if (menu.hidden) return;
  if (e.target instanceof Node && (menu.contains(e.target) || pill.contains(e.target))) return;
  closePicker();
});

// A click into another window takes the keyboard from the bar: the menu closes, as any menu
// does at a click outside it.
window.addEventListener('blur', () => closePicker());

discard.addEventListener('click', () => {
  invoke('stop_dictation', { deliver: false }).catch(() => {});
});
copy.addEventListener('click', copyDictation);
bar.addEventListener('click', (e) => {
  const status = bar.dataset.status;
  if (status !== 'error' && status !== 'pasted') return;
  if (e.target instanceof Element && e.target.closest('button, input')) return;
  hideOverlay();
});

// Native code hides the bar without telling the page its state: the page then draws nothing
// until its next state, so that a bar shown again never shows what it showed before.
window.__velmorinHidden = () => {
  document.body.dataset.panelHidden = 'true';
};

await listen('dictation://level', (e) => pushLevel(e.payload));
await listen('dictation://state', (e) => {
  const { status, message } = e.payload ?? {};
  applyState(status, message);
  if (status === 'preparing' || status === 'listening') loadBar();
});
await listen('dictation://bar', () => loadBar());
await listen('dictation://close-picker', () => closePicker());
await listen('dictation://interim', (e) => showPreview(e.payload));

resetTimer();
resetWave();
await loadBar();
