// The main page's onboarding view and its permission checks.
import assert from 'node:assert/strict';
import { after } from 'node:test';

import { HOLD, closeBrowser, test } from './lib/ground.js';
import {
  NOT_ONBOARDED, account, click, commands, forget, permissions, quiet, read, shortcut, shownView, text, withMain,
} from './lib/mainpage.js';

after(closeBrowser);

// What the onboarding view shows, and the two settings elements it paints.
function painted(p) {
  return p.page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    const seen = (el) => el.checkVisibility();
    const step = (id) => {
      const s = $(id);
      const pill = s.querySelector('.pill');
      return {
        state: s.dataset.state ?? null,
        pill: [pill.dataset.state, pill.textContent],
        actions: seen(s.querySelector('.step-actions')),
      };
    };
    return {
      mic: step('step-mic'),
      accessibility: { ...step('step-accessibility'), hint: seen($('accessibility-hint')) },
      restart: seen($('restart-row')),
      finishDisabled: $('finish-onboarding').disabled,
      blocked: seen($('onboarding-blocked')),
      summary: $('permissions-summary').textContent,
      ready: [$('ready-pill').dataset.state, $('ready-pill').textContent],
    };
  });
}

const NEEDS = 'Something still needs allowing — dictation will not start until it is.';
const RESTART = 'Accessibility is allowed — restart Velmorin so the shortcut starts working.';
const IN_PLACE = 'Microphone and shortcut access are in place.';

test('each answer of "permissions" repaints the steps, the gate and the settings summary', async () => {
  const cases = [
    [permissions('not_determined', 'denied'), {
      mic: { state: 'not_determined', pill: ['not_determined', 'Not asked yet'], actions: true },
      accessibility: { state: 'denied', pill: ['denied', 'Not allowed'], actions: true, hint: true },
      restart: false, finishDisabled: true, blocked: true, summary: NEEDS, ready: ['denied', 'Needs permissions'],
    }],
    [permissions('granted', 'granted'), {
      mic: { state: 'granted', pill: ['granted', 'Allowed'], actions: false },
      accessibility: { state: 'granted', pill: ['granted', 'Allowed'], actions: false, hint: false },
      restart: false, finishDisabled: false, blocked: false, summary: IN_PLACE, ready: ['ok', 'Ready'],
    }],
    [permissions('granted', 'granted', true), {
      mic: { state: 'granted', pill: ['granted', 'Allowed'], actions: false },
      accessibility: { state: 'granted', pill: ['granted', 'Allowed'], actions: false, hint: false },
      restart: true, finishDisabled: false, blocked: false, summary: RESTART, ready: ['denied', 'Restart needed'],
    }],
    [permissions('denied', 'granted', true), {
      mic: { state: 'denied', pill: ['denied', 'Not allowed'], actions: true },
      accessibility: { state: 'granted', pill: ['granted', 'Allowed'], actions: false, hint: false },
      restart: true, finishDisabled: true, blocked: true, summary: RESTART, ready: ['denied', 'Restart needed'],
    }],
    [permissions('granted', 'not_required'), {
      mic: { state: 'granted', pill: ['granted', 'Allowed'], actions: false },
      accessibility: { state: 'not_required', pill: ['not_required', 'Not needed here'], actions: false, hint: false },
      restart: false, finishDisabled: false, blocked: false, summary: IN_PLACE, ready: ['ok', 'Ready'],
    }],
    [permissions('not_required', 'granted'), {
      mic: { state: 'not_required', pill: ['not_required', 'Not needed here'], actions: false },
      accessibility: { state: 'granted', pill: ['granted', 'Allowed'], actions: false, hint: false },
      restart: false, finishDisabled: true, blocked: true, summary: NEEDS, ready: ['denied', 'Needs permissions'],
    }],
  ];
  let answer = permissions();
  await withMain({ answers: { account: NOT_ONBOARDED, permissions: () => answer } }, async (p) => {
    for (const [view, expected] of cases) {
      answer = view;
      await p.clock.runFor(1500);
      await quiet(p);
      assert.deepEqual(await painted(p), expected, JSON.stringify(view));
    }
  });
});

test('before the first answer the steps read "Checking…" and the finish button is enabled', async () => {
  await withMain({ answers: { account: NOT_ONBOARDED, permissions: HOLD } }, async (p) => {
    assert.equal(await shownView(p), 'onboarding');
    const now = await painted(p);
    assert.deepEqual([now.mic.state, now.mic.pill, now.accessibility.pill, now.restart, now.finishDisabled, now.blocked],
      [null, ['unknown', 'Checking…'], ['unknown', 'Checking…'], false, false, false]);
  });
});

test('the pills take neutral, accent and danger colours by their state', async () => {
  await withMain({ answers: { account: NOT_ONBOARDED, permissions: permissions('denied', 'granted') } }, async (p) => {
    const colours = await p.page.evaluate(() => {
      const pill = (state) => {
        const el = document.createElement('span');
        el.className = 'pill';
        el.dataset.state = state;
        document.body.append(el);
        const { color, backgroundColor } = getComputedStyle(el);
        el.remove();
        return `${color} on ${backgroundColor}`;
      };
      return Object.fromEntries(['unknown', 'not_determined', 'granted', 'not_required', 'ok', 'denied']
        .map((s) => [s, pill(s)]));
    });
    assert.equal(colours.not_determined, colours.unknown);
    assert.equal(colours.not_required, colours.granted);
    assert.equal(colours.ok, colours.granted);
    assert.match(colours.denied, /^rgb\(252, 165, 165\) on /);
    assert.notEqual(colours.granted, colours.unknown);
    assert.notEqual(colours.denied, colours.unknown);
  });
});

test('each action button sends its command and re-checks as soon as it answers', async () => {
  const cases = [
    ['request-mic', 'request_microphone', {}],
    ['request-accessibility', 'request_accessibility', {}],
    ['settings-mic', 'open_privacy_settings', { which: 'microphone' }],
    ['settings-accessibility', 'open_privacy_settings', { which: 'accessibility' }],
  ];
  const answers = {
    account: NOT_ONBOARDED,
    permissions: permissions('not_determined', 'denied'),
    request_microphone: HOLD,
    request_accessibility: HOLD,
    open_privacy_settings: HOLD,
  };
  await withMain({ answers }, async (p) => {
    for (const [action, cmd, args] of cases) {
      forget(p);
      await click(p, `[data-action="${action}"]`);
      const asked = await p.native.nextCall(cmd);
      assert.deepEqual(asked.args, args, action);
      assert.deepEqual(commands(p), [cmd], `${action}: no check before the answer`);
      await asked.resolve(cmd === 'open_privacy_settings' ? null : permissions());
      await quiet(p);
      assert.deepEqual(commands(p), [cmd, 'permissions'], action);
    }
  });
});

// Where the desktop has no sound settings, "Open Settings" says so in its step instead of doing
// nothing; a later click that opens them takes the notice away.
test('"Open Settings" without a settings program says so in its step', async () => {
  const NONE = "This desktop has no sound settings to open: install GNOME's or KDE's settings, or pavucontrol, to choose the microphone.";
  let refuse = true;
  const answers = {
    account: NOT_ONBOARDED,
    permissions: permissions('not_determined', 'denied'),
    open_privacy_settings: () => (refuse ? { reject: NONE } : null),
  };
  await withMain({ answers }, async (p) => {
    const notices = () => p.page.evaluate(() => [...document.querySelectorAll('.settings-missing')]
      .map((n) => (n.checkVisibility() ? [n.closest('.step').id, n.textContent] : null)).filter(Boolean));
    assert.deepEqual(await notices(), []);
    forget(p);
    await click(p, '[data-action="settings-mic"]');
    assert.deepEqual(await notices(), [['step-mic', NONE]]);
    assert.deepEqual(commands(p), ['open_privacy_settings'], 'a refusal skips the re-check');
    refuse = false;
    await click(p, '[data-action="settings-mic"]');
    assert.deepEqual(await notices(), []);
  });
});

test('before any account the try-it step names Right Control, the key every PC keyboard reports', async () => {
  await withMain({ answers: { account: HOLD } }, async (p) => {
    assert.equal(await text(p, 'hotkey-hint'), 'Right Control');
  });
});

test('through both permissions to "I\'m ready to dictate", then the settings view', async () => {
  let granted = { microphone: 'not_determined', accessibility: 'denied' };
  const now = () => permissions(granted.microphone, granted.accessibility);
  let onboarded = false;
  const answers = {
    account: () => (onboarded ? account() : NOT_ONBOARDED),
    permissions: now,
    request_microphone: () => { granted = { ...granted, microphone: 'granted' }; return now(); },
    request_accessibility: () => { granted = { ...granted, accessibility: 'granted' }; return now(); },
    finish_onboarding: () => { onboarded = true; return account(); },
  };
  await withMain({ answers }, async (p) => {
    assert.equal((await painted(p)).finishDisabled, true);
    await click(p, '[data-action="request-mic"]');
    let shown = await painted(p);
    assert.deepEqual([shown.mic.pill[1], shown.accessibility.pill[1], shown.finishDisabled], ['Allowed', 'Not allowed', true]);
    await click(p, '[data-action="request-accessibility"]');
    shown = await painted(p);
    assert.deepEqual([shown.accessibility.pill[1], shown.finishDisabled, shown.blocked], ['Allowed', false, false]);

    forget(p);
    await click(p, '#finish-onboarding');
    assert.deepEqual(commands(p), ['finish_onboarding', 'account', 'permissions', 'templates', 'microphones', 'update_status']);
    assert.equal(await shownView(p), 'settings');
  });
});

test('the restart button asks for a restart, which never answers', async () => {
  await withMain({ answers: { account: NOT_ONBOARDED, permissions: permissions('granted', 'granted', true) } }, async (p) => {
    await click(p, '#restart-app');
    assert.deepEqual(p.native.callsOf('restart_app').map((c) => c.args), [{}]);
  });
});

test('the try-it step shows the account\'s shortcut', async () => {
  const hotkey = shortcut({ key: 'KeyD', modifiers: ['ctrl'], label: 'Ctrl + D', types_text: true });
  await withMain({ answers: { account: account({ onboarding_complete: false, hotkey }) } }, async (p) => {
    assert.equal(await text(p, 'hotkey-hint'), 'Ctrl + D');
    assert.equal((await read(p, 'hotkey-hint'))['hotkey-hint'].hidden, false);
  });
});
