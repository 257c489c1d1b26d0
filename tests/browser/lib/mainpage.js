// What the main window page's tests share: native records as the commands answer them, a page
// opened on them, and readers of what the page shows.
import { withPage } from './ground.js';

export const MAIN = '/index.html';
export const MAIN_SCRIPT = '/assets/main-DLP8lCVu.js';

export const shortcut = (over = {}) => ({
  key: 'ControlRight', modifiers: [], label: 'Right Control', types_text: false, unavailable: false, ...over,
});

// An AccountView, signed in and onboarded unless told otherwise.
export const account = (over = {}) => ({
  signed_in: true,
  email: 'ana@clinic.example',
  full_name: 'Ana Ruiz',
  base_url: 'https://app.velmorin.com',
  onboarding_complete: true,
  ai_cleanup: true,
  sounds: true,
  theme: 'dark',
  save_dictations: false,
  start_at_login: false,
  hotkey: shortcut(),
  double_tap_ms: 400,
  hold_ms: 350,
  ...over,
});

export const SIGNED_OUT = account({ signed_in: false, email: null, full_name: null, onboarding_complete: false });
export const NOT_ONBOARDED = account({ onboarding_complete: false });

export const permissions = (microphone = 'granted', accessibility = 'granted', needsRestart = false) => ({
  microphone, accessibility, platform: 'macos', needs_restart: needsRestart,
});

export const microphones = (devices = [], over = {}) => ({
  devices: devices.map(([id, name, isDefault = false]) => ({ id, name, is_default: isDefault })),
  selected: null, selected_name: null, missing: false, ...over,
});

export const templates = (list = [], folders = [], over = {}) => ({
  templates: list, folders, note_template_id: null, loaded: true, ...over,
});

export const updateView = (over = {}) => ({
  available: false, version: '0.1.17', current_version: '0.1.17', notes: null, installing: false, error: null,
  install_error: null, ...over,
});

// Answers for what the page reads, so a page opened on them settles into a view, and for the
// commands that answer null.
export const READS = {
  account: account(),
  permissions: permissions(),
  microphones: microphones([['mic-1', 'Desk microphone', true]]),
  templates: templates(),
  update_status: updateView(),
};
const NULLS = ['dismiss_update', 'hide_main', 'show_main', 'open_webapp', 'start_dictation', 'set_template',
  'preview_sound', 'cancel_hotkey_capture', 'open_privacy_settings', 'request_code'];
export const ANSWERS = { ...READS, ...Object.fromEntries(NULLS.map((cmd) => [cmd, null])) };

// Lets the page run until it has nothing more to say: every post answered, and no new one.
export async function quiet(p) {
  let seen = -1;
  while (seen !== p.native.calls.length) {
    seen = p.native.calls.length;
    await p.settled();
  }
}

// Opens the main page on the given answers (over ANSWERS) and waits until it has settled.
export async function withMain({ answers = {}, ...options } = {}, body) {
  await withPage({ page: MAIN, view: 'main', answers: { ...ANSWERS, ...answers }, ...options }, async (p) => {
    await quiet(p);
    await body(p);
  });
}

// The route whose section is shown; null unless exactly one is.
export function shownView(p) {
  return p.page.evaluate(() => {
    const shown = [...document.querySelectorAll('section.view')].filter((s) => !s.hidden);
    return shown.length === 1 ? shown[0].id.replace(/^view-/, '') : null;
  });
}

// For each id: its text (whitespace collapsed) and whether it is hidden, disabled or set apart
// by data-state; `hidden` also counts a hidden ancestor.
export function read(p, ...ids) {
  return p.page.evaluate((list) => Object.fromEntries(list.map((id) => {
    const el = document.getElementById(id);
    if (!el) return [id, 'missing'];
    const out = { text: el.textContent.replace(/\s+/g, ' ').trim(), hidden: el.closest('[hidden]') !== null };
    if ('disabled' in el) out.disabled = el.disabled;
    if (el.dataset.state !== undefined) out.state = el.dataset.state;
    return [id, out];
  })), ids);
}

export const text = async (p, id) => (await read(p, id))[id].text;
export const hidden = async (p, id) => (await read(p, id))[id].hidden;
export const theme = (p) => p.page.evaluate(() => document.documentElement.dataset.theme);

// The commands the page has sent, in order, without the shell's own.
export const commands = (p) => p.native.calls.filter((c) => !c.cmd.includes(':')).map((c) => c.cmd);

// Forgets what has been called so far, so a test looks only at what follows.
export function forget(p) {
  p.native.calls.length = 0;
}

// Clicks as a user does (the element must be visible).
export async function click(p, selector) {
  await p.page.click(selector);
  await quiet(p);
}
