// The main page's settings view: painting from the account, the shortcut recorder, the microphone
// and template pickers, the preference controls and the buttons.
import assert from 'node:assert/strict';
import { after } from 'node:test';

import { HOLD, closeBrowser, test } from './lib/ground.js';
import {
  account, click, commands, forget, microphones, quiet, read, shortcut, shownView, templates, text, theme, withMain,
} from './lib/mainpage.js';

after(closeBrowser);

// Native code's side of update_preferences: the patch applied to the account it holds.
function preferences(start = account()) {
  let current = start;
  return {
    account: () => current,
    update_preferences: ({ patch }) => {
      const { hotkey, ...rest } = patch;
      current = { ...current, ...rest };
      if (hotkey) current.hotkey = shortcut({ ...hotkey, label: hotkey.key === 'ControlRight' ? 'Right Control' : hotkey.key });
      return current;
    },
  };
}

// Changes a control as the user does, also one in a hidden card, and lets the page answer.
async function change(p, id, value) {
  await p.page.evaluate(([i, v]) => {
    const el = document.getElementById(i);
    if (el.type === 'checkbox') el.checked = v;
    else el.value = v;
    el.dispatchEvent(new Event('input', { bubbles: true }));
    el.dispatchEvent(new Event('change', { bubbles: true }));
  }, [id, value]);
  await quiet(p);
}

test('the view paints the account: who, the shortcut, its hints, the slider and the boxes', async () => {
  const cases = [
    [{}, { line: 'Ana Ruiz · ana@clinic.example', key: 'Right Control', unavailable: null, ready: 'Ready', slider: '400', label: '400 ms between taps' }],
    [{ full_name: '' }, { line: 'ana@clinic.example' }],
    [{ full_name: null, email: null }, { line: '' }],
    [{ double_tap_ms: 1000 }, { slider: '900', label: '1000 ms between taps' }],
    [{ double_tap_ms: 325 }, { slider: '350', label: '325 ms between taps' }],
    [{ hotkey: shortcut({ key: 'Hyper', label: 'Right Control', unavailable: true }) }, {
      key: 'Right Control',
      unavailable: 'Your shortcut is Hyper, which this keyboard doesn\'t have. Velmorin is listening for Right Control here until you record a new one.',
      ready: 'Shortcut unavailable',
    }],
    // A Mac's Fn, through the account: no X server reports it.
    [{ hotkey: shortcut({ key: 'Fn', label: 'Right Control', unavailable: true }) }, {
      unavailable: 'Your shortcut is Fn, which this keyboard doesn\'t have. Velmorin is listening for Right Control here until you record a new one.',
      ready: 'Shortcut unavailable',
    }],
    [{ hotkey: shortcut({ key: 'KeyD', modifiers: ['ctrl', 'alt'], label: 'Ctrl + Alt + D' }) }, { key: 'Ctrl + Alt + D', ready: 'Ready' }],
  ];
  let current = account();
  await withMain({ answers: { account: () => current } }, async (p) => {
    for (const [over, expected] of cases) {
      current = account(over);
      await p.native.emit('app://navigate', 'settings');
      await quiet(p);
      const r = await read(p, 'account-line', 'hotkey-current', 'hotkey-unavailable', 'double-tap-label', 'hold-hint', 'hotkey-hint', 'ready-pill');
      const got = {
        line: r['account-line'].text,
        key: r['hotkey-current'].text,
        unavailable: r['hotkey-unavailable'].hidden ? null : r['hotkey-unavailable'].text,
        slider: await p.page.inputValue('#double-tap'),
        label: r['double-tap-label'].text,
        ready: r['ready-pill'].text,
      };
      for (const [k, v] of Object.entries(expected)) assert.deepEqual(got[k], v, `${JSON.stringify(over)}: ${k}`);
      assert.equal(r['hold-hint'].text, 'Held longer than 0.35s starts a dictation for as long as you hold it.');
      assert.equal(r['hotkey-hint'].text, got.key);
    }
    assert.deepEqual(p.native.callsOf('update_preferences'), [], 'painting sends nothing');

    // The boxes and the theme select follow the account, which native code may have changed.
    current = account({ ai_cleanup: false, sounds: false, save_dictations: true, start_at_login: true, theme: 'system' });
    await p.native.emit('app://navigate', 'settings');
    await quiet(p);
    const boxes = await p.page.evaluate(() => ['ai-cleanup', 'sounds', 'save-dictations', 'start-at-login', 'theme']
      .map((id) => { const el = document.getElementById(id); return el.type === 'checkbox' ? el.checked : el.value; }));
    assert.deepEqual(boxes, [false, false, true, true, 'system']);
  });
});

test('the cards and buttons kept out of sight stay hidden', async () => {
  await withMain({}, async (p) => {
    const shown = await p.page.evaluate(() => ['open-webapp', 'ai-cleanup', 'theme', 'dictate-now', 'sign-out', 'close-window']
      .map((id) => document.getElementById(id).checkVisibility()));
    assert.deepEqual(shown, [false, false, false, false, true, true]);
  });
});

test('moving the slider only relabels it; letting go saves its value', async () => {
  await withMain({ answers: preferences() }, async (p) => {
    const box = await p.page.locator('#double-tap').boundingBox();
    const at = (ms) => box.x + 8 + ((box.width - 16) * (ms - 200)) / 700;
    const y = box.y + box.height / 2;
    forget(p);
    await p.page.mouse.move(at(400), y);
    await p.page.mouse.down();
    const labels = [];
    for (const ms of [550, 700, 900]) {
      await p.page.mouse.move(at(ms), y, { steps: 4 });
      labels.push(await text(p, 'double-tap-label'));
    }
    assert.deepEqual(labels, ['550 ms between taps', '700 ms between taps', '900 ms between taps']);
    await quiet(p);
    assert.deepEqual(commands(p), []);
    await p.page.mouse.up();
    await quiet(p);
    assert.deepEqual(p.native.calls.map((c) => [c.cmd, c.args]), [['update_preferences', { patch: { double_tap_ms: 900 } }]]);
    assert.equal(await text(p, 'double-tap-label'), '900 ms between taps');
  });
});

test('each preference control saves one key, then does what follows a successful save', async () => {
  // [control, value, the patch, the commands after the save, the theme after]
  const cases = [
    ['ai-cleanup', false, { ai_cleanup: false }, ['templates'], 'dark'],
    ['sounds', false, { sounds: false }, ['preview_sound'], 'dark'],
    ['sounds', true, { sounds: true }, ['preview_sound'], 'dark'],
    ['start-at-login', true, { start_at_login: true }, [], 'dark'],
    ['save-dictations', true, { save_dictations: true }, [], 'dark'],
    ['theme', 'light', { theme: 'light' }, [], 'light'],
  ];
  for (const refuse of [false, true]) {
    for (const [id, value, patch, then, after] of cases) {
      const answers = preferences();
      if (refuse) answers.update_preferences = { reject: 'not now' };
      await withMain({ answers }, async (p) => {
        forget(p);
        await change(p, id, value);
        const label = `${id} = ${value}${refuse ? ', refused' : ''}`;
        assert.deepEqual(p.native.calls.map((c) => [c.cmd, c.args]),
          [['update_preferences', { patch }], ...(refuse ? [] : then.map((cmd) => [cmd, {}]))], label);
        assert.equal(await theme(p), refuse ? 'dark' : after, label);
      });
    }
  }
});

test('a login item the system refuses shows the box unticked again', async () => {
  const answers = preferences();
  answers.update_preferences = () => answers.account();
  await withMain({ answers }, async (p) => {
    await click(p, '#start-at-login');
    assert.equal(await p.page.isChecked('#start-at-login'), false);
  });
});

test('recording a letter alone warns, and "Put it back" restores the previous shortcut', async () => {
  const answers = { ...preferences(), record_hotkey: HOLD };
  const letter = shortcut({ key: 'KeyD', label: 'D', types_text: true });
  await withMain({ answers }, async (p) => {
    const recorder = async () => {
      const r = await read(p, 'record-hotkey', 'recorder-prompt', 'hotkey-warning', 'hotkey-warning-text', 'hotkey-undo', 'hotkey-current');
      return {
        button: r['record-hotkey'].text,
        prompt: !r['recorder-prompt'].hidden,
        recording: await p.page.evaluate(() => document.getElementById('recorder').classList.contains('is-recording')),
        warning: r['hotkey-warning'].hidden ? null : r['hotkey-warning-text'].text,
        undo: !r['hotkey-undo'].hidden,
        key: r['hotkey-current'].text,
      };
    };
    await click(p, '#record-hotkey');
    const recording = await p.native.nextCall('record_hotkey');
    assert.deepEqual(await recorder(), { button: 'Cancel', prompt: true, recording: true, warning: null, undo: false, key: 'Right Control' });

    answers.update_preferences({ patch: { hotkey: { key: 'KeyD', modifiers: [] } } });
    forget(p);
    await recording.resolve(letter);
    await quiet(p);
    assert.deepEqual(commands(p), ['account']);
    assert.deepEqual(await recorder(), {
      button: 'Change shortcut', prompt: false, recording: false, key: 'KeyD', undo: true,
      warning: 'D types a character. Velmorin never swallows your shortcut, so you will start a dictation every time you press it while typing.',
    });

    forget(p);
    await click(p, '#hotkey-undo');
    assert.deepEqual(p.native.calls.map((c) => [c.cmd, c.args]),
      [['update_preferences', { patch: { hotkey: { key: 'ControlRight', modifiers: [] } } }]]);
    const now = await recorder();
    assert.deepEqual([now.warning, now.key], [null, 'Right Control']);
  });
});

test('a recorded chord or a key that types nothing needs no warning', async () => {
  for (const recorded of [
    shortcut({ key: 'KeyD', modifiers: ['ctrl'], label: 'Ctrl + D', types_text: true }),
    shortcut(),
  ]) {
    await withMain({ answers: { record_hotkey: recorded } }, async (p) => {
      // A warning standing from before goes at the start of the recording.
      await p.page.evaluate(() => { document.getElementById('hotkey-warning').hidden = false; });
      await click(p, '#record-hotkey');
      assert.equal((await read(p, 'hotkey-warning'))['hotkey-warning'].hidden, true, recorded.label);
    });
  }
});

test('a refused recording shows its text without "Put it back"; a null one says nothing', async () => {
  const refusal = 'Velmorin doesn\'t recognise that key, so it can\'t follow you to your other computers. Try another one.';
  for (const [answer, warning] of [[{ reject: refusal }, refusal], [null, null]]) {
    await withMain({ answers: { record_hotkey: answer } }, async (p) => {
      forget(p);
      await click(p, '#record-hotkey');
      const r = await read(p, 'record-hotkey', 'hotkey-warning', 'hotkey-warning-text', 'hotkey-undo', 'recorder-prompt');
      assert.deepEqual(
        [r['record-hotkey'].text, r['recorder-prompt'].hidden, r['hotkey-warning'].hidden ? null : r['hotkey-warning-text'].text],
        ['Change shortcut', true, warning]);
      if (warning) assert.equal(r['hotkey-undo'].hidden, true);
      assert.deepEqual(commands(p), ['record_hotkey'], 'the account is not re-read');
    });
  }
});

test('"Cancel" and leaving the view end a recording, once', async () => {
  await withMain({ answers: { record_hotkey: HOLD } }, async (p) => {
    await click(p, '#record-hotkey');
    forget(p);
    await click(p, '#record-hotkey');
    assert.deepEqual(commands(p), ['cancel_hotkey_capture']);
    assert.equal(await text(p, 'record-hotkey'), 'Change shortcut');

    await click(p, '#record-hotkey');
    for (const route of ['settings', 'update', 'sign-in', 'settings']) {
      await p.native.emit('app://navigate', route);
      await quiet(p);
    }
    assert.equal(p.native.callsOf('cancel_hotkey_capture').length, 2, 'settings again keeps it; leaving cancels once');
    assert.equal(await text(p, 'record-hotkey'), 'Change shortcut');
    // The cancelled captures answer null, and nothing changes.
    for (const call of p.native.callsOf('record_hotkey')) await call.resolve(null);
    await quiet(p);
    assert.equal(await text(p, 'record-hotkey'), 'Change shortcut');
  });
});

// A picker: its options, its value, whether it is enabled, and its hint.
const pickerOf = (id) => (p) => p.page.evaluate((i) => {
  const s = document.getElementById(i);
  return {
    options: [...s.options].map((o) => [o.value, o.textContent]),
    value: s.value,
    index: s.selectedIndex,
    disabled: s.disabled,
    hint: document.getElementById(`${i}-hint`).textContent,
  };
}, id);
const picker = pickerOf('microphone');
const templatePicker = pickerOf('template');

const FOLLOWS = 'Follows your computer, so a headset takes over the moment you plug it in.';
const CHOSEN = 'Used for every dictation, whatever your computer is set to.';
const GONE = 'That microphone isn\'t connected — dictations are recorded from your computer\'s own until it is back.';
const NONE = 'No microphone is connected.';

test('the microphone picker is rebuilt only when its signature changes', async () => {
  const desk = ['desk', 'Desk microphone', true];
  const headset = ['headset', 'Headset'];
  // [answer, rebuilt?, options, value, hint]
  const cases = [
    [microphones([desk, headset]), true, [['', 'Whatever my computer is using (Desk microphone)'], ['desk', 'Desk microphone'],
      ['headset', 'Headset']], '', FOLLOWS],
    [microphones([desk, headset]), false, null, '', FOLLOWS],
    [microphones([desk, headset], { selected: 'headset', selected_name: 'Headset' }), false, null, 'headset', CHOSEN],
    [microphones([['desk', 'Desk microphone'], headset], { selected: 'headset', selected_name: 'Headset' }), true,
      [['', 'Whatever my computer is using'], ['desk', 'Desk microphone'], ['headset', 'Headset']], 'headset', CHOSEN],
    [microphones([['desk', 'Desk microphone']], { selected: 'headset', selected_name: 'Headset', missing: true }), true,
      [['', 'Whatever my computer is using'], ['desk', 'Desk microphone'], ['headset', 'Headset (not connected)']], 'headset', GONE],
    [microphones([['desk', 'Desk microphone']], { selected: 'headset', selected_name: 'Headset', missing: true }), false, null, 'headset', GONE],
    [microphones([], { selected: 'headset', selected_name: 'Headset', missing: true }), true,
      [['', 'Whatever my computer is using'], ['headset', 'Headset (not connected)']], 'headset', NONE],
    [microphones([['desk', 'Desk mic', true]]), true, [['', 'Whatever my computer is using (Desk mic)'], ['desk', 'Desk mic']], '', FOLLOWS],
    [microphones([['desk', 'Desk mic', true]]), false, null, '', FOLLOWS],
  ];
  // The page starts without a device: the picker still offers the computer's own.
  let answer = microphones();
  await withMain({ answers: { microphones: () => answer } }, async (p) => {
    let previous = await picker(p);
    assert.deepEqual(previous, { options: [['', 'Whatever my computer is using']], value: '', index: 0, disabled: false, hint: NONE });
    for (const [view, rebuilt, options, value, hint] of cases) {
      answer = view;
      // Mark the options standing now: a rebuild replaces them.
      await p.page.evaluate(() => { for (const o of document.getElementById('microphone').options) o.dataset.old = ''; });
      await p.clock.runFor(1500);
      await quiet(p);
      const now = await picker(p);
      const kept = await p.page.evaluate(() => [...document.getElementById('microphone').options].every((o) => 'old' in o.dataset));
      const label = JSON.stringify(view);
      assert.equal(!kept, rebuilt, `rebuilt: ${label}`);
      assert.deepEqual(now.options, options ?? previous.options, label);
      assert.deepEqual([now.value, now.hint], [value, hint], label);
      previous = now;
    }
  });
});

test('choosing a microphone sends its id, or null for the computer\'s own; a refresh puts native\'s choice back', async () => {
  let selected = null;
  const view = () => microphones([['desk', 'Desk microphone', true], ['headset', 'Headset']],
    { selected, selected_name: selected && 'Headset' });
  const answers = {
    microphones: view,
    set_microphone: ({ id }) => { selected = id; return view(); },
  };
  await withMain({ answers }, async (p) => {
    forget(p);
    await p.page.selectOption('#microphone', 'headset');
    await quiet(p);
    assert.deepEqual(p.native.calls.map((c) => [c.cmd, c.args]), [['set_microphone', { id: 'headset' }], ['microphones', {}]]);
    assert.equal((await picker(p)).hint, CHOSEN);

    forget(p);
    await p.page.selectOption('#microphone', '');
    await quiet(p);
    assert.deepEqual(p.native.calls.map((c) => [c.cmd, c.args]), [['set_microphone', { id: null }], ['microphones', {}]]);

    // The select shows another choice than native's (a refused change); the next refresh mends it.
    await p.page.evaluate(() => { document.getElementById('microphone').value = 'headset'; });
    await p.page.evaluate(() => window.dispatchEvent(new Event('focus')));
    await quiet(p);
    assert.equal((await picker(p)).value, '');
  });
});

const USED = 'Used when you double-tap. Held dictations are always pasted as plain text.';

test('templates are named by their folder path; the walk stops at an unlisted folder or a loop', async () => {
  const folders = [
    { id: 1, name: 'Clinic', parent_id: null },
    { id: 2, name: 'Cardiology', parent_id: 1 },
    { id: 3, name: 'Orphans', parent_id: 99 },
    { id: 4, name: 'Loop A', parent_id: 5 },
    { id: 5, name: 'Loop B', parent_id: 4 },
    { id: 6, name: 'Self', parent_id: 6 },
  ];
  const list = [
    { id: 10, name: 'Echo report', folder_id: 2 },
    { id: 11, name: 'Letter', folder_id: 1 },
    { id: 12, name: 'Loose', folder_id: null },
    { id: 13, name: 'Lost', folder_id: 42 },
    { id: 14, name: 'Adopted', folder_id: 3 },
    { id: 15, name: 'Round', folder_id: 4 },
    { id: 16, name: 'Mirror', folder_id: 6 },
  ];
  await withMain({ answers: { templates: templates(list, folders, { note_template_id: 11 }) } }, async (p) => {
    const now = await templatePicker(p);
    assert.deepEqual(now.options, [
      ['', 'Plain dictation'],
      ['10', 'Clinic / Cardiology / Echo report'],
      ['11', 'Clinic / Letter'],
      ['12', 'Loose'],
      ['13', 'Lost'],
      ['14', 'Orphans / Adopted'],
      ['15', 'Loop B / Loop A / Round'],
      ['16', 'Self / Mirror'],
    ]);
    assert.deepEqual([now.index, now.disabled, now.hint], [2, false, USED]);
  });
});

test('the template picker\'s choice and hint follow the answer and the clean-up setting', async () => {
  const two = [{ id: 10, name: 'Echo', folder_id: null }, { id: 11, name: 'Letter', folder_id: null }];
  // [clean-up on?, answer, selected index, disabled, hint]
  const cases = [
    [true, templates(two, [], { note_template_id: null }), 0, false, USED],
    [true, templates(two, [], { note_template_id: 0 }), 0, false, USED],
    [true, templates(two, [], { note_template_id: 11 }), 2, false, USED],
    [true, templates(two, [], { note_template_id: 77 }), -1, false, USED],
    [true, templates([], []), 0, false, 'No note templates on your account yet — add them in Velmorin on the web.'],
    [true, templates([], [], { loaded: false }), 0, false, 'Couldn\'t reach Velmorin to load your templates.'],
    [false, templates([], [], { loaded: false }), 0, true, 'Turn cleanup on to lay dictations out under a template.'],
    [false, templates(two, []), 0, true, 'Turn cleanup on to lay dictations out under a template.'],
  ];
  for (const [cleanup, answer, index, disabled, hint] of cases) {
    await withMain({ answers: { account: account({ ai_cleanup: cleanup }), templates: answer } }, async (p) => {
      const now = await templatePicker(p);
      assert.deepEqual([now.index, now.disabled, now.hint], [index, disabled, hint], `${cleanup} ${JSON.stringify(answer)}`);
    });
  }
});

test('saving clean-up on enables the picker and reloads the templates, which restores their hint', async () => {
  const answers = { ...preferences(account({ ai_cleanup: false })), templates: templates([{ id: 10, name: 'Echo', folder_id: null }]) };
  await withMain({ answers }, async (p) => {
    assert.equal((await templatePicker(p)).disabled, true);
    await change(p, 'ai-cleanup', true);
    const now = await templatePicker(p);
    assert.deepEqual([now.disabled, now.hint], [false, USED]);
  });
});

test('picking a template sends its id as a number, "Plain dictation" null; "dictation://bar" reloads on settings only', async () => {
  const list = [{ id: 10, name: 'Echo', folder_id: null }];
  await withMain({ answers: { templates: templates(list), set_template: HOLD } }, async (p) => {
    forget(p);
    await change(p, 'template', '10');
    await change(p, 'template', '');
    assert.deepEqual(p.native.calls.map((c) => [c.cmd, c.args]),
      [['set_template', { noteTemplateId: 10 }], ['set_template', { noteTemplateId: null }]]);

    const afterBar = async (route) => {
      await p.native.emit('app://navigate', route);
      await quiet(p);
      forget(p);
      assert.equal(await p.native.emit('dictation://bar', null), true);
      await quiet(p);
      return commands(p);
    };
    assert.deepEqual(await afterBar('settings'), ['templates']);
    for (const route of ['onboarding', 'update', 'sign-in']) assert.deepEqual(await afterBar(route), [], route);
  });
});

test('the buttons: history, permissions, dictate, open, close', async () => {
  // [button, the commands in order with their arguments]
  const cases = [
    ['open-history', [['hide_main', {}], ['open_webapp', { path: '/dictations' }]]],
    ['dictate-now', [['hide_main', {}], ['start_dictation', {}]]],
    ['open-webapp', [['hide_main', {}], ['open_webapp', { path: null }]]],
  ];
  for (const [id, expected] of cases) {
    await withMain({ answers: { hide_main: HOLD } }, async (p) => {
      forget(p);
      await p.page.evaluate((i) => document.getElementById(i).click(), id);
      const hiding = await p.native.nextCall('hide_main');
      await quiet(p);
      assert.equal(p.native.calls.length, 1, `${id}: the window hides first`);
      await hiding.resolve(null);
      await quiet(p);
      assert.deepEqual(p.native.calls.map((c) => [c.cmd, c.args]), expected, id);
    });
  }

  await withMain({ answers: { hide_main: HOLD } }, async (p) => {
    await click(p, '#close-window');
    assert.deepEqual(commands(p).slice(-1), ['hide_main']);
    forget(p);
    await click(p, '#review-permissions');
    assert.equal(await shownView(p), 'onboarding');
    assert.deepEqual(commands(p), ['permissions']);
  });
});

test('signing out shows the sign-in view with its code step reset', async () => {
  let signedIn = true;
  const answers = {
    account: () => (signedIn ? account() : account({ signed_in: false, email: null, full_name: null })),
    sign_out: () => { signedIn = false; return answers.account(); },
  };
  await withMain({ answers }, async (p) => {
    // A code sent earlier in this page's life.
    await p.native.emit('app://navigate', 'sign-in');
    await quiet(p);
    await p.page.fill('#email', 'ana@clinic.example');
    await click(p, '#sign-in-submit');
    assert.equal((await read(p, 'field-code'))['field-code'].hidden, false);
    await p.native.emit('app://navigate', 'settings');
    await quiet(p);
    assert.equal(await shownView(p), 'settings');

    forget(p);
    await click(p, '#sign-out');
    assert.deepEqual(commands(p), ['sign_out', 'account']);
    assert.equal(await shownView(p), 'sign-in');
    const r = await read(p, 'field-code', 'sign-in-submit');
    assert.deepEqual([r['field-code'].hidden, r['sign-in-submit'].text], [true, 'Send me a code']);
  });
});
