// The main window: sign-in, onboarding, update and settings, one view at a time. The page holds no
// setting of its own: every change goes to native code and the page paints from the answers.
// Overlapping answers are not ordered: the one that arrives last is what the page shows.
import './modulepreload-polyfill-B5Qt9EMX.js';
import { invoke, listen } from './event-BQZ5yVA6.js';

// While onboarding or settings is the view, permissions (and microphones) are re-read this often.
const PERMISSION_POLL_MS = 1500;

const $ = (id) => document.getElementById(id);
const show = (el, visible) => { el.hidden = !visible; };
const isSet = (text) => text !== null && text !== undefined && text !== '';
// A rejection carries native code's plain text; anything else is shown as its message.
const errorText = (err) => (typeof err === 'string' ? err : err?.message ?? String(err));
// For commands whose outcome the page does not wait for or has nothing to show of.
const quietly = (promise) => { promise.catch(() => {}); };

// ---------------------------------------------------------------------------------------------
// Frame

const ROUTES = {
  'sign-in': 'view-sign-in',
  onboarding: 'view-onboarding',
  settings: 'view-settings',
  update: 'view-update',
};

// Kept for the page's life: its change listener follows the system appearance.
const darkQuery = matchMedia('(prefers-color-scheme: dark)');

let account = null;
let themeOverride = null;
let permissionPoll = null;
let shownRoute = null;

const views = Object.fromEntries(Object.entries(ROUTES).map(([route, id]) => [route, $(id)]));

function applyTheme() {
  let dark;
  if (themeOverride !== null) dark = themeOverride === 'dark';
  else if (account?.theme === 'system') dark = darkQuery.matches;
  else dark = account?.theme !== 'light';
  document.documentElement.dataset.theme = dark ? 'dark' : 'light';
}

function routeFromAccount() {
  if (!account?.signed_in) return 'sign-in';
  if (!account.onboarding_complete) return 'onboarding';
  return 'settings';
}

function showRoute(route) {
  for (const [name, section] of Object.entries(views)) show(section, name === route);
  shownRoute = route;

  const polled = route === 'onboarding' || route === 'settings';
  if (polled && permissionPoll === null) {
    permissionPoll = setInterval(() => {
      quietly(checkPermissions());
      if (shownRoute === 'settings') quietly(loadMicrophones());
    }, PERMISSION_POLL_MS);
  } else if (!polled && permissionPoll !== null) {
    clearInterval(permissionPoll);
    permissionPoll = null;
  }

  if (route === 'onboarding') {
    quietly(checkPermissions());
  } else if (route === 'settings') {
    quietly(checkPermissions());
    quietly(loadTemplates());
    quietly(loadMicrophones());
    quietly(loadUpdateStatus());
  } else if (route === 'update') {
    quietly(loadUpdateStatus());
  }

  if (route !== 'settings') cancelShortcutCapture();
}

async function reloadAccount() {
  account = await invoke('account');
  applyTheme();
  refreshSignInForm();
  renderSettings();
  showRoute(routeFromAccount());
}

async function onNavigate({ payload: asked }) {
  try {
    account = await invoke('account');
  } catch {
    return;
  }
  applyTheme();
  if (!account.signed_in) codeSent = false;
  refreshSignInForm();
  renderSettings();

  // Own keys only: `in` also finds what every object inherits ("constructor", "toString").
  const known = Object.hasOwn(ROUTES, asked);
  const honoured = known && (asked === 'sign-in' || asked === 'update'
    || (account.signed_in && account.onboarding_complete));
  if (asked === 'update' && views.update.hidden) returnRoute = null;
  showRoute(honoured ? asked : routeFromAccount());
}

function onFocus() {
  if (shownRoute === 'onboarding' || shownRoute === 'settings') quietly(checkPermissions());
  if (shownRoute === 'settings') quietly(loadMicrophones());
}

// ---------------------------------------------------------------------------------------------
// Sign-in

const signIn = {
  form: $('form-sign-in'),
  tabs: [...document.querySelectorAll('.tab')],
  email: $('email'),
  password: $('password'),
  code: $('code'),
  passwordField: $('field-password'),
  codeField: $('field-code'),
  error: $('sign-in-error'),
  submit: $('sign-in-submit'),
  advanced: $('advanced-toggle'),
  serverField: $('field-server'),
  baseUrl: $('base-url'),
};

let signInMethod = 'code';
let codeSent = false;

function refreshSignInForm() {
  const byCode = signInMethod === 'code';
  show(signIn.passwordField, !byCode);
  show(signIn.codeField, byCode && codeSent);
  signIn.password.required = !byCode;
  signIn.submit.textContent = !byCode || codeSent ? 'Sign in' : 'Send me a code';
  for (const tab of signIn.tabs) tab.classList.toggle('is-active', tab.dataset.method === signInMethod);
}

function setSignInError(text) {
  signIn.error.textContent = text ?? '';
  show(signIn.error, isSet(text));
}

async function submitSignIn(event) {
  event.preventDefault();
  setSignInError(null);
  signIn.submit.disabled = true;
  try {
    const server = signIn.baseUrl.value.trim();
    if (server !== '' && server !== account?.base_url) {
      account = await invoke('update_preferences', { patch: { base_url: server } });
    }
    const email = signIn.email.value.trim();
    if (signInMethod === 'password') {
      account = await invoke('sign_in', { email, password: signIn.password.value });
    } else if (codeSent) {
      account = await invoke('verify_code', { email, code: signIn.code.value.trim() });
    } else {
      await invoke('request_code', { email });
      codeSent = true;
      refreshSignInForm();
      signIn.code.focus();
      return;
    }
    await reloadAccount();
    await invoke('hide_main');
    quietly(invoke('open_webapp'));
  } catch (err) {
    setSignInError(errorText(err));
  } finally {
    signIn.submit.disabled = false;
  }
}

function installSignIn() {
  for (const tab of signIn.tabs) {
    tab.addEventListener('click', () => {
      signInMethod = tab.dataset.method === 'password' ? 'password' : 'code';
      codeSent = false;
      setSignInError(null);
      refreshSignInForm();
    });
  }
  signIn.advanced.addEventListener('click', () => {
    signIn.serverField.hidden = !signIn.serverField.hidden;
    if (!signIn.serverField.hidden) signIn.baseUrl.value = account?.base_url ?? '';
  });
  signIn.form.addEventListener('submit', submitSignIn);
}

// ---------------------------------------------------------------------------------------------
// Onboarding and permissions

const PILL_TEXT = {
  granted: 'Allowed',
  denied: 'Not allowed',
  not_determined: 'Not asked yet',
  not_required: 'Not needed here',
};

const ACTIONS = {
  'request-mic': () => invoke('request_microphone'),
  'request-accessibility': () => invoke('request_accessibility'),
  'settings-mic': () => invoke('open_privacy_settings', { which: 'microphone' }),
  'settings-accessibility': () => invoke('open_privacy_settings', { which: 'accessibility' }),
};

const onboarding = {
  mic: $('step-mic'),
  accessibility: $('step-accessibility'),
  restartRow: $('restart-row'),
  blocked: $('onboarding-blocked'),
  finish: $('finish-onboarding'),
  summary: $('permissions-summary'),
  readyPill: $('ready-pill'),
};

function paintStep(step, status) {
  step.dataset.state = status;
  const pill = step.querySelector('.pill');
  pill.dataset.state = status;
  pill.textContent = PILL_TEXT[status] ?? status;
}

// The last permissions answer, so that a changed shortcut repaints the pill without asking.
let lastPermissions = null;

async function checkPermissions() {
  const view = await invoke('permissions');
  paintStep(onboarding.mic, view.microphone);
  paintStep(onboarding.accessibility, view.accessibility);
  const blocked = view.microphone !== 'granted'
    || (view.accessibility !== 'granted' && view.accessibility !== 'not_required');
  show(onboarding.restartRow, view.needs_restart === true);
  show(onboarding.blocked, blocked);
  onboarding.finish.disabled = blocked;

  let summary = 'Microphone and shortcut access are in place.';
  if (view.needs_restart) {
    summary = 'Accessibility is allowed — restart Velmorin so the shortcut starts working.';
  } else if (blocked) {
    summary = 'Something still needs allowing — dictation will not start until it is.';
  }
  onboarding.summary.textContent = summary;
  lastPermissions = { restart: view.needs_restart === true, blocked };
  paintReadyPill();
}

// Ready only when the permissions are in place and the shortcut is a key this keyboard has.
function paintReadyPill() {
  if (!lastPermissions) return;
  let ready = ['ok', 'Ready'];
  if (lastPermissions.restart) ready = ['denied', 'Restart needed'];
  else if (lastPermissions.blocked) ready = ['denied', 'Needs permissions'];
  else if (account?.hotkey?.unavailable === true) ready = ['denied', 'Shortcut unavailable'];
  [onboarding.readyPill.dataset.state, onboarding.readyPill.textContent] = ready;
}

// Where the desktop has no settings to open, the step says so.
function settingsMissing(button, text) {
  const notice = button.closest('.step')?.querySelector('.settings-missing');
  if (!notice) return;
  notice.textContent = text ?? '';
  show(notice, text !== null);
}

function installOnboarding() {
  for (const button of document.querySelectorAll('[data-action]')) {
    const action = ACTIONS[button.dataset.action];
    if (!action) continue;
    const opensSettings = button.dataset.action.startsWith('settings-');
    button.addEventListener('click', async () => {
      try {
        await action();
      } catch (err) {
        if (opensSettings) settingsMissing(button, errorText(err));
        return;
      }
      if (opensSettings) settingsMissing(button, null);
      try {
        await checkPermissions();
      } catch {
        // Nothing to show: the next check repaints.
      }
    });
  }
  $('restart-app').addEventListener('click', () => quietly(invoke('restart_app')));
  onboarding.finish.addEventListener('click', async () => {
    try {
      account = await invoke('finish_onboarding');
      await reloadAccount();
    } catch {
      // finish_onboarding does not fail; a refused one leaves the view as it is.
    }
  });
}

// ---------------------------------------------------------------------------------------------
// Update

const update = {
  title: $('update-title'),
  lede: $('update-lede'),
  notesCard: $('update-notes-card'),
  notes: $('update-notes'),
  error: $('update-error'),
  progress: $('update-progress'),
  bar: $('update-progress-bar'),
  progressLabel: $('update-progress-label'),
  install: $('update-install'),
  check: $('update-check'),
  later: $('update-later'),
  summary: $('version-summary'),
};

// Where "Not now" goes back to: settings when the view was opened from there, else nothing.
let returnRoute = null;

function showDownloading(downloading) {
  show(update.progress, downloading);
  show(update.progressLabel, downloading);
}

async function loadUpdateStatus() {
  const view = await invoke('update_status');
  const { available, installing, version, current_version: current } = view;
  const failed = isSet(view.error);
  // An install native code started on its own and that failed shows as a refused one does.
  const installFailed = available && installing !== true && isSet(view.install_error);

  if (available) update.summary.textContent = `Version ${current} — ${version} is available.`;
  else if (failed) update.summary.textContent = `Version ${current}. Couldn't check for updates.`;
  else update.summary.textContent = `Version ${current} — up to date.`;

  if (installFailed) update.error.textContent = view.install_error;
  else if (failed) update.error.textContent = `Couldn't check for updates. ${view.error}`;
  show(update.error, (failed && !available) || installFailed);
  showDownloading(installing === true);

  if (available) {
    update.title.textContent = `Velmorin ${version} is available`;
    update.lede.textContent = installing ? 'Downloading the update.'
      : `You're on ${current}. Updating takes a few seconds and restarts Velmorin — your shortcut and settings are kept.`;
    update.notes.textContent = view.notes ?? '';
    show(update.notesCard, isSet(view.notes));
    show(update.install, !installing);
    show(update.check, false);
  } else {
    if (failed) {
      update.title.textContent = "Couldn't check for updates";
      update.lede.textContent = `This computer is running ${current}. It may just be offline.`;
    } else {
      update.title.textContent = 'Velmorin is up to date';
      update.lede.textContent = `You're running ${current}, the latest version.`;
    }
    show(update.notesCard, false);
    show(update.install, false);
    show(update.check, true);
  }
}

async function installUpdate() {
  show(update.install, false);
  showDownloading(true);
  show(update.error, false);
  try {
    // A successful install restarts the application, so no answer comes.
    await invoke('install_update');
  } catch (err) {
    update.error.textContent = errorText(err);
    show(update.error, true);
    showDownloading(false);
    show(update.install, true);
  }
}

function onProgress({ payload }) {
  const [downloaded, total] = Array.isArray(payload) ? payload : [0, null];
  if (update.progress.hidden) {
    // An install native code started itself, such as the one after a launch.
    showDownloading(true);
    show(update.install, false);
    update.lede.textContent = 'Downloading the update.';
  }
  update.bar.style.width = `${percentDownloaded(downloaded, total)}%`;
}

// The share downloaded in whole percent, halves upward. Worked out in integers: as a float
// fraction some halves come out just below (23 of 40 × 100 is 57.49999…) and round down.
function percentDownloaded(downloaded, total) {
  if (typeof total !== 'number' || total === 0) return 33;
  if (downloaded >= total) return 100;
  return Math.floor((downloaded * 200 + total) / (total * 2));
}

async function checkAgain() {
  update.title.textContent = 'Checking for updates…';
  update.lede.textContent = '';
  update.check.disabled = true;
  try {
    await invoke('show_main', { route: 'update' });
  } catch {
    // show_main does not fail.
  } finally {
    update.check.disabled = false;
  }
}

async function notNow() {
  try {
    await invoke('dismiss_update');
    if (returnRoute !== null) {
      showRoute(returnRoute);
      returnRoute = null;
    } else {
      await invoke('hide_main');
    }
  } catch {
    // Neither command fails.
  }
}

function installUpdateView() {
  update.install.addEventListener('click', installUpdate);
  update.check.addEventListener('click', checkAgain);
  update.later.addEventListener('click', notNow);
  $('review-update').addEventListener('click', () => {
    returnRoute = 'settings';
    showRoute('update');
  });
}

// ---------------------------------------------------------------------------------------------
// Settings

const settings = {
  accountLine: $('account-line'),
  hotkeyCurrent: $('hotkey-current'),
  hotkeyHint: $('hotkey-hint'),
  unavailable: $('hotkey-unavailable'),
  recorder: $('recorder'),
  record: $('record-hotkey'),
  prompt: $('recorder-prompt'),
  warning: $('hotkey-warning'),
  warningText: $('hotkey-warning-text'),
  undo: $('hotkey-undo'),
  holdHint: $('hold-hint'),
  doubleTap: $('double-tap'),
  doubleTapLabel: $('double-tap-label'),
  microphone: $('microphone'),
  microphoneHint: $('microphone-hint'),
  aiCleanup: $('ai-cleanup'),
  template: $('template'),
  templateHint: $('template-hint'),
  startAtLogin: $('start-at-login'),
  sounds: $('sounds'),
  theme: $('theme'),
  saveDictations: $('save-dictations'),
};

let recordingShortcut = false;
let previousShortcut = null;
// Null until the first answer, so that even an empty device list builds the picker once.
let microphoneSignature = null;

const doubleTapText = (ms) => `${ms} ms between taps`;

function renderSettings() {
  if (!account) return;
  const hotkey = account.hotkey;
  settings.accountLine.textContent = typeof account.full_name === 'string' && account.full_name !== ''
    ? `${account.full_name} · ${account.email ?? ''}` : account.email ?? '';
  settings.hotkeyCurrent.textContent = hotkey.label;
  show(settings.unavailable, hotkey.unavailable === true);
  if (hotkey.unavailable) {
    settings.unavailable.textContent = `Your shortcut is ${hotkey.key}, which this keyboard doesn't have. `
      + `Velmorin is listening for ${hotkey.label} here until you record a new one.`;
  }
  settings.holdHint.textContent = 'Held longer than '
    + `${(account.hold_ms / 1000).toFixed(2)}s starts a dictation for as long as you hold it.`;
  settings.doubleTap.value = String(account.double_tap_ms);
  settings.doubleTapLabel.textContent = doubleTapText(account.double_tap_ms);
  settings.aiCleanup.checked = account.ai_cleanup;
  settings.sounds.checked = account.sounds;
  settings.saveDictations.checked = account.save_dictations;
  settings.startAtLogin.checked = account.start_at_login;
  settings.theme.value = account.theme;
  gateTemplatePicker();
  settings.hotkeyHint.textContent = hotkey.label;
  paintReadyPill();
}

function gateTemplatePicker() {
  const on = account?.ai_cleanup === true;
  settings.template.disabled = !on;
  if (!on) settings.templateHint.textContent = 'Turn cleanup on to lay dictations out under a template.';
}

async function savePreferences(patch) {
  account = await invoke('update_preferences', { patch });
  renderSettings();
}

function option(value, text) {
  const o = document.createElement('option');
  o.value = value;
  o.textContent = text;
  return o;
}

// What the picker is built from; an answer with the same signature leaves its options alone.
function signatureOf(view) {
  const parts = [view.missing ? view.selected_name ?? '' : ''];
  for (const d of view.devices) parts.push(`${d.id}\u0000${d.name}${d.is_default ? '*' : ''}`);
  return parts.join('\u0001');
}

async function loadMicrophones() {
  const view = await invoke('microphones');
  const picker = settings.microphone;
  const signature = signatureOf(view);
  if (signature !== microphoneSignature) {
    microphoneSignature = signature;
    const fallback = view.devices.find((d) => d.is_default);
    const options = [option('', fallback ? `Whatever my computer is using (${fallback.name})`
      : 'Whatever my computer is using')];
    for (const d of view.devices) options.push(option(d.id, d.name));
    if (view.missing && isSet(view.selected)) {
      options.push(option(view.selected, `${view.selected_name} (not connected)`));
    }
    picker.replaceChildren(...options);
  }
  const wanted = view.selected ?? '';
  if (picker.value !== wanted) picker.value = wanted;

  let hint = 'Follows your computer, so a headset takes over the moment you plug it in.';
  if (view.devices.length === 0) hint = 'No microphone is connected.';
  else if (view.missing) {
    hint = "That microphone isn't connected — dictations are recorded from your computer's own until it is back.";
  } else if (isSet(view.selected)) hint = 'Used for every dictation, whatever your computer is set to.';
  settings.microphoneHint.textContent = hint;
}

// A template's folders from the top down, then its own name. The walk ends at a folder that is not
// listed, and at one already passed, so folders that loop back on themselves are named once.
function templatePath(template, folders) {
  const byId = new Map();
  for (const f of folders) if (!byId.has(f.id)) byId.set(f.id, f);
  const names = [template.name];
  const passed = new Set();
  let id = template.folder_id;
  while (id !== null && id !== undefined && byId.has(id) && !passed.has(id)) {
    passed.add(id);
    const folder = byId.get(id);
    names.unshift(folder.name);
    id = folder.parent_id;
  }
  return names.join(' / ');
}

async function loadTemplates() {
  const view = await invoke('templates');
  const picker = settings.template;
  picker.replaceChildren(option('', 'Plain dictation'),
    ...view.templates.map((t) => option(String(t.id), templatePath(t, view.folders))));
  const chosen = view.note_template_id;
  picker.value = chosen !== null && chosen !== undefined && chosen !== 0 ? String(chosen) : '';

  if (!view.loaded) settings.templateHint.textContent = "Couldn't reach Velmorin to load your templates.";
  else if (view.templates.length === 0) {
    settings.templateHint.textContent = 'No note templates on your account yet — add them in Velmorin on the web.';
  } else settings.templateHint.textContent = 'Used when you double-tap. Held dictations are always pasted as plain text.';
  gateTemplatePicker();
}

function paintRecorder() {
  settings.record.textContent = recordingShortcut ? 'Cancel' : 'Change shortcut';
  show(settings.prompt, recordingShortcut);
  settings.recorder.classList.toggle('is-recording', recordingShortcut);
}

function cancelShortcutCapture() {
  if (!recordingShortcut) return;
  recordingShortcut = false;
  quietly(invoke('cancel_hotkey_capture'));
  paintRecorder();
}

function warnTypingShortcut(shortcut) {
  if (shortcut.types_text === true && shortcut.modifiers.length === 0) {
    settings.warningText.textContent = `${shortcut.label} types a character. Velmorin never swallows your `
      + 'shortcut, so you will start a dictation every time you press it while typing.';
    show(settings.undo, previousShortcut !== null);
    show(settings.warning, true);
  } else {
    show(settings.warning, false);
  }
}

async function recordShortcut() {
  previousShortcut = account?.hotkey ?? null;
  show(settings.warning, false);
  recordingShortcut = true;
  paintRecorder();
  let recorded = null;
  try {
    recorded = await invoke('record_hotkey');
  } catch (err) {
    settings.warningText.textContent = errorText(err);
    show(settings.undo, false);
    show(settings.warning, true);
  }
  recordingShortcut = false;
  paintRecorder();
  // Null: cancelled (the button, Escape, a newer recording) or the time ran out.
  if (recorded === null || typeof recorded !== 'object') return;
  try {
    account = await invoke('account');
  } catch {
    return;
  }
  renderSettings();
  warnTypingShortcut(recorded);
}

// Runs a control's save and, once it has succeeded, what follows it; a refused save shows nothing.
function saveOn(control, event, patchOf, then = () => {}) {
  control.addEventListener(event, async () => {
    try {
      await savePreferences(patchOf());
    } catch {
      return;
    }
    then();
  });
}

// Runs the commands one after another; a refused one stops the rest.
function inTurn(...commands) {
  return async () => {
    try {
      for (const [cmd, args] of commands) await invoke(cmd, args);
    } catch {
      // None of these fails natively.
    }
  };
}

// The handlers of the controls the start installs before listening to "dictation://bar".
function installSettingsControls() {
  settings.microphone.addEventListener('change', async () => {
    const id = settings.microphone.value === '' ? null : settings.microphone.value;
    try {
      await invoke('set_microphone', { id });
      await loadMicrophones();
    } catch {
      // The next refresh puts back the choice native code holds.
    }
  });
  settings.record.addEventListener('click', () => {
    if (recordingShortcut) cancelShortcutCapture();
    else quietly(recordShortcut());
  });
  settings.undo.addEventListener('click', async () => {
    if (previousShortcut === null) return;
    const { key, modifiers } = previousShortcut;
    try {
      await savePreferences({ hotkey: { key, modifiers } });
    } catch {
      return;
    }
    show(settings.warning, false);
  });
  settings.doubleTap.addEventListener('input', () => {
    settings.doubleTapLabel.textContent = doubleTapText(settings.doubleTap.value);
  });
  saveOn(settings.doubleTap, 'change', () => ({ double_tap_ms: Number(settings.doubleTap.value) }));
  saveOn(settings.aiCleanup, 'change', () => ({ ai_cleanup: settings.aiCleanup.checked }),
    () => quietly(loadTemplates()));
  settings.template.addEventListener('change', () => {
    const value = settings.template.value;
    quietly(invoke('set_template', { noteTemplateId: value === '' ? null : Number(value) }));
  });
  saveOn(settings.theme, 'change', () => ({ theme: settings.theme.value }), applyTheme);
  saveOn(settings.sounds, 'change', () => ({ sounds: settings.sounds.checked }),
    () => quietly(invoke('preview_sound')));
}

// The rest of the view's handlers, installed once the page hears "dictation://bar".
function installSettingsButtons() {
  saveOn(settings.startAtLogin, 'change', () => ({ start_at_login: settings.startAtLogin.checked }));
  saveOn(settings.saveDictations, 'change', () => ({ save_dictations: settings.saveDictations.checked }));
  $('open-history').addEventListener('click', inTurn(['hide_main'], ['open_webapp', { path: '/dictations' }]));
  $('review-permissions').addEventListener('click', () => showRoute('onboarding'));
  $('dictate-now').addEventListener('click', inTurn(['hide_main'], ['start_dictation']));
  $('open-webapp').addEventListener('click', inTurn(['hide_main'], ['open_webapp', { path: null }]));
  $('sign-out').addEventListener('click', async () => {
    try {
      account = await invoke('sign_out');
      codeSent = false;
      await reloadAccount();
    } catch {
      // sign_out does not fail.
    }
  });
  $('close-window').addEventListener('click', () => quietly(invoke('hide_main')));
}

function onBar() {
  if (shownRoute === 'settings') quietly(loadTemplates());
}

// ---------------------------------------------------------------------------------------------
// Start

async function start() {
  installSignIn();
  installOnboarding();
  window.addEventListener('focus', onFocus);

  const seed = window.__velmorinSeed;
  themeOverride = seed?.theme ?? null;
  window.__velmorinTheme = (theme) => {
    themeOverride = theme ?? null;
    applyTheme();
  };
  applyTheme();
  darkQuery.addEventListener('change', () => {
    if (themeOverride === null && account?.theme === 'system') applyTheme();
  });

  installSettingsControls();
  await listen('dictation://bar', onBar);
  installSettingsButtons();
  installUpdateView();
  await listen('update://progress', onProgress);
  await listen('app://navigate', onNavigate);
  await reloadAccount();
}

// A refused subscription or account ends the start where it is, without a message: the page
// keeps the sign-in view of its mark-up.
start().catch(() => {});
