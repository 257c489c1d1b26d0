// The native side's command table, as the fake native checks each call against it: exact
// names, required keys, types. The real side ignores keys a command does not take, which would
// hide a page's typo, so here an unknown key fails the test.
//
// Types: 'bool', 'int' (a JSON integer that fits 64 bits), 'text', 'patch'; a trailing '?'
// marks an optional argument (absent or null).
export const COMMANDS = {
  dismiss_update: {},
  install_update: {},
  update_status: {},
  restart_app: {},
  open_webapp: { path: 'text?' },
  hide_main: {},
  show_main: { route: 'text?' },
  set_picker_open: { open: 'bool' },
  copy_dictation: {},
  hide_overlay: {},
  stop_dictation: { deliver: 'bool' },
  start_dictation: {},
  toggle_pause: {},
  set_template: { noteTemplateId: 'int?' },
  preview_sound: {},
  set_microphone: { id: 'text?' },
  microphones: {},
  templates: {},
  bar: {},
  cancel_hotkey_capture: {},
  chord_keys: {},
  record_hotkey: {},
  update_preferences: { patch: 'patch' },
  finish_onboarding: {},
  open_privacy_settings: { which: 'text' },
  request_accessibility: {},
  request_microphone: {},
  permissions: {},
  sign_out: {},
  verify_code: { email: 'text', code: 'text' },
  request_code: { email: 'text' },
  sign_in: { email: 'text', password: 'text' },
  account: {},
};

// The shell's own commands that pages send, with their arguments.
export const SHELL_COMMANDS = {
  'event:listen': { event: 'text' },
  'event:unlisten': { event: 'text' },
  'window:start_dragging': {},
  'window:toggle_maximize': {},
  'os:platform': {},
};

const PATCH = {
  ai_cleanup: 'bool',
  sounds: 'bool',
  save_dictations: 'bool',
  start_at_login: 'bool',
  theme: 'theme',
  hotkey: 'hotkey',
  double_tap_ms: 'int',
  base_url: 'text',
};

const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);

function typeProblem(type, value, where) {
  switch (type) {
    case 'bool':
      return typeof value === 'boolean' ? null : `${where} must be a boolean`;
    case 'int':
      return Number.isSafeInteger(value) ? null : `${where} must be an integer`;
    case 'text':
      return typeof value === 'string' ? null : `${where} must be a text`;
    case 'theme':
      return ['dark', 'light', 'system'].includes(value) ? null
        : `${where} must be "dark", "light" or "system"`;
    case 'hotkey': {
      if (!isObject(value)) return `${where} must be an object`;
      for (const key of Object.keys(value)) {
        if (key !== 'key' && key !== 'modifiers') return `${where} has the unknown key "${key}"`;
      }
      if ('key' in value && typeof value.key !== 'string') return `${where}.key must be a text`;
      if ('modifiers' in value && !(Array.isArray(value.modifiers)
        && value.modifiers.every((m) => typeof m === 'string'))) {
        return `${where}.modifiers must be a list of texts`;
      }
      return null;
    }
    case 'patch': {
      if (!isObject(value)) return `${where} must be an object`;
      for (const [key, v] of Object.entries(value)) {
        if (!(key in PATCH)) return `${where} has the unknown key "${key}"`;
        const problem = typeProblem(PATCH[key], v, `${where}.${key}`);
        if (problem) return problem;
      }
      return null;
    }
    default:
      return `unknown argument type ${type}`;
  }
}

// The first problem of one call's arguments, or null.
export function argumentProblem(spec, cmd, args) {
  if (!isObject(args)) return `the arguments of ${cmd} must be an object`;
  for (const key of Object.keys(args)) {
    if (!(key in spec)) return `${cmd} takes no argument "${key}"`;
  }
  for (const [key, declared] of Object.entries(spec)) {
    const optional = declared.endsWith('?');
    const type = optional ? declared.slice(0, -1) : declared;
    const present = key in args && !(optional && args[key] === null);
    if (!present) {
      if (optional) continue;
      return `${cmd} needs the argument "${key}"`;
    }
    const problem = typeProblem(type, args[key], `${cmd}.${key}`);
    if (problem) return problem;
  }
  return null;
}
