// The main window page's frame: its start, theme, routes, "Not now"'s way back, poll and focus.
import assert from 'node:assert/strict';
import { after } from 'node:test';

import { HOLD, closeBrowser, test, withPage } from './lib/ground.js';
import {
  MAIN, MAIN_SCRIPT, NOT_ONBOARDED, READS, SIGNED_OUT, account, click, commands, forget, quiet, shownView,
  theme, withMain,
} from './lib/mainpage.js';

after(closeBrowser);

test('before its script runs the page shows the sign-in view, dark', async () => {
  await withPage({ page: MAIN, hold: [MAIN_SCRIPT] }, async (p) => {
    await p.page.waitForSelector('#view-sign-in', { state: 'visible' });
    assert.equal(await shownView(p), 'sign-in');
    assert.equal(await theme(p), 'dark');
    assert.equal(await p.page.title(), 'Velmorin');
    const frame = await p.page.evaluate(() => ({
      lang: document.documentElement.lang,
      shell: document.querySelector('main.shell > section.view') !== null,
      order: [...document.querySelectorAll('main.shell > section.view')].map((s) => s.id),
      bg: getComputedStyle(document.body).backgroundColor,
      width: getComputedStyle(document.querySelector('.shell')).maxWidth,
    }));
    assert.deepEqual(frame, {
      lang: 'en', shell: true, order: ['view-sign-in', 'view-onboarding', 'view-update', 'view-settings'],
      bg: 'rgb(23, 28, 36)', width: '520px',
    });
    assert.deepEqual(p.native.calls, []);
  });
});

test('the start listens to its three events one after another, then reads the account', async () => {
  await withPage({ page: MAIN, answers: { ...READS, 'event:listen': HOLD } }, async (p) => {
    for (const event of ['dictation://bar', 'update://progress', 'app://navigate']) {
      const listening = await p.native.nextCall('event:listen');
      assert.deepEqual(listening.args, { event });
      await quiet(p);
      // Nothing else goes out while the subscription is not standing yet.
      assert.equal(p.native.pending().length, 1, `while ${event} waits`);
      assert.deepEqual(commands(p), []);
      await listening.resolve(null);
    }
    await quiet(p);
    assert.deepEqual(commands(p), ['account', 'permissions', 'templates', 'microphones', 'update_status']);
    assert.equal(await shownView(p), 'settings');
  });
});

test('a refused subscription or account ends the start there, on the sign-in view', async () => {
  const cases = [
    ['dictation://bar', []],
    ['update://progress', []],
    ['app://navigate', []],
    [null, ['account']],
  ];
  for (const [refused, expected] of cases) {
    const answers = {
      'event:listen': (args) => (args.event === refused ? { reject: 'refused' } : null),
      account: refused === null ? { reject: 'no account' } : READS.account,
    };
    await withMain({ answers }, async (p) => {
      assert.deepEqual(commands(p), expected, `refused: ${refused}`);
      assert.equal(await shownView(p), 'sign-in');
    });
  }
});

// Switches the system appearance and waits until the page has heard of it (its listener was
// added first, so it has run by the time this one runs).
async function setSystem(p, scheme) {
  const heard = p.page.evaluate(() => new Promise((resolve) => {
    matchMedia('(prefers-color-scheme: dark)').addEventListener('change', resolve, { once: true });
  }).then(() => true));
  await p.page.emulateMedia({ colorScheme: scheme });
  assert.equal(await heard, true);
}

test('the theme: seed, account, system appearance, override and a null override', async () => {
  // [seed, account theme, system appearance at load, steps: [__velmorinTheme's argument or
  // 'system:dark' / 'system:light', the palette then]]
  const cases = [
    [undefined, 'dark', 'light', [[undefined, 'dark']]],
    [undefined, 'light', 'dark', [[undefined, 'light']]],
    [{ theme: null }, 'light', 'dark', [[undefined, 'light']]],
    [{ theme: 'light' }, 'dark', 'light', [[undefined, 'light'], [null, 'dark']]],
    [{ theme: 'dark' }, 'light', 'dark', [[undefined, 'dark'], [null, 'light'], ['dark', 'dark'], ['sepia', 'light']]],
    [{ theme: 'light' }, 'system', 'dark', [[undefined, 'light'], ['system:light', 'light'], ['system:dark', 'light'],
      [null, 'dark'], ['system:light', 'light'], ['system:dark', 'dark'], ['light', 'light'],
      ['system:light', 'light'], ['system:dark', 'light']]],
    [undefined, 'system', 'light', [[undefined, 'light'], ['system:dark', 'dark']]],
  ];
  for (const [seed, accountTheme, system, steps] of cases) {
    await withPage({ page: MAIN, seed, answers: { ...READS, account: account({ theme: accountTheme }) } }, async (p) => {
      await p.page.emulateMedia({ colorScheme: system });
      await p.page.reload();
      await quiet(p);
      for (const [step, expected] of steps) {
        if (typeof step === 'string' && step.startsWith('system:')) await setSystem(p, step.slice(7));
        else if (step !== undefined) await p.callPage('__velmorinTheme', step);
        assert.equal(await theme(p), expected,
          `seed ${JSON.stringify(seed)}, account ${accountTheme}, after ${JSON.stringify(step)}`);
      }
    });
  }
});

test('until the account has answered, a page without a seed is dark', async () => {
  await withPage({ page: MAIN, answers: { ...READS, account: HOLD } }, async (p) => {
    const reading = await p.native.nextCall('account');
    assert.equal(await theme(p), 'dark');
    await reading.resolve(account({ theme: 'light' }));
    await quiet(p);
    assert.equal(await theme(p), 'light');
  });
});

test('a navigate request is honoured by the account state it finds', async () => {
  // Names every object has are no routes either.
  const strangers = ['elsewhere', 'constructor', 'toString', '__proto__', 'hasOwnProperty'];
  const asked = ['sign-in', 'onboarding', 'settings', 'update', ...strangers];
  const cases = [
    [SIGNED_OUT, ['sign-in', 'sign-in', 'sign-in', 'update'], 'sign-in'],
    [NOT_ONBOARDED, ['sign-in', 'onboarding', 'onboarding', 'update'], 'onboarding'],
    [account(), ['sign-in', 'onboarding', 'settings', 'update'], 'settings'],
  ];
  for (const [state, expected, fallback] of cases) {
    await withMain({ answers: { account: state } }, async (p) => {
      const shown = [];
      for (const route of asked) {
        assert.equal(await p.native.emit('app://navigate', route), true);
        await quiet(p);
        shown.push(await shownView(p));
      }
      assert.deepEqual(shown, [...expected, ...strangers.map(() => fallback)], JSON.stringify(state));
      // The view a stranger fell back to keeps its poll.
      forget(p);
      await p.clock.runFor(1500);
      await quiet(p);
      assert.equal(commands(p).includes('permissions'), fallback !== 'sign-in', JSON.stringify(state));
    });
  }
});

test('the account each navigate request reads decides; a refused read keeps the view', async () => {
  let next = account();
  await withMain({ answers: { account: () => next } }, async (p) => {
    next = SIGNED_OUT;
    await p.native.emit('app://navigate', 'settings');
    await quiet(p);
    assert.equal(await shownView(p), 'sign-in');
    next = { reject: 'gone' };
    await p.native.emit('app://navigate', 'update');
    await quiet(p);
    assert.equal(await shownView(p), 'sign-in');
  });
});

test('a route delivered as soon as its listen stands wins over the start\'s own route', async () => {
  for (const [state, route] of [[account(), 'update'], [account(), 'onboarding'], [SIGNED_OUT, 'update']]) {
    const answers = { account: state, 'event:listen': (args) => (args.event === 'app://navigate' ? HOLD : null) };
    await withMain({ answers }, async (p) => {
      const listening = await p.native.nextCall('event:listen');
      assert.equal(listening.args.event, 'dictation://bar');
      const navigate = p.native.calls.find((c) => c.args?.event === 'app://navigate');
      // As the shell does with the route asked at the window's first opening.
      await navigate.resolve(null);
      await p.native.emit('app://navigate', route);
      await quiet(p);
      assert.equal(await shownView(p), route);
      assert.deepEqual(commands(p).filter((c) => c === 'account'), ['account', 'account']);
    });
  }
});

test('"Not now" goes back to settings after "Check for updates", also across "Check again"', async () => {
  await withMain({}, async (p) => {
    await click(p, '#review-update');
    assert.equal(await shownView(p), 'update');
    await click(p, '#update-later');
    assert.equal(await shownView(p), 'settings');
    assert.deepEqual(commands(p).filter((c) => ['dismiss_update', 'hide_main'].includes(c)), ['dismiss_update']);

    await click(p, '#review-update');
    p.native.hold('show_main');
    await click(p, '#update-check');
    const showing = await p.native.nextCall('show_main');
    assert.deepEqual(showing.args, { route: 'update' });
    // Native shows the window, re-routes it, then answers.
    await p.native.emit('app://navigate', 'update');
    await showing.resolve(null);
    await quiet(p);
    assert.equal(await shownView(p), 'update');
    forget(p);
    await click(p, '#update-later');
    assert.equal(await shownView(p), 'settings');
    assert.deepEqual(commands(p).slice(0, 2), ['dismiss_update', 'permissions']);
    assert.equal(p.native.callsOf('hide_main').length, 0);
  });
});

test('"Not now" hides the window after the tray asked for the update view', async () => {
  await withMain({}, async (p) => {
    // "Check for updates", then the tray's settings item and then its update item.
    await click(p, '#review-update');
    for (const route of ['settings', 'update']) {
      await p.native.emit('app://navigate', route);
      await quiet(p);
    }
    forget(p);
    await click(p, '#update-later');
    assert.deepEqual(commands(p), ['dismiss_update', 'hide_main']);
    assert.equal(await shownView(p), 'update');
  });
});

test('each route runs its refreshes; one poll runs while onboarding or settings is shown', async () => {
  await withMain({ answers: { account: NOT_ONBOARDED } }, async (p) => {
    assert.equal(await shownView(p), 'onboarding');
    assert.deepEqual(commands(p).slice(1), ['permissions']);
    forget(p);
    await p.clock.runFor(1500 * 3);
    await quiet(p);
    assert.deepEqual(commands(p), ['permissions', 'permissions', 'permissions']);
  });

  await withMain({}, async (p) => {
    const route = async (r) => {
      forget(p);
      await p.native.emit('app://navigate', r);
      await quiet(p);
      return commands(p).slice(1); // after the navigate's own account read
    };
    // Shown twice: its refreshes run twice, the poll is not doubled.
    assert.deepEqual(await route('settings'), ['permissions', 'templates', 'microphones', 'update_status']);
    forget(p);
    await p.clock.runFor(1499);
    await quiet(p);
    assert.deepEqual(commands(p), []);
    await p.clock.runFor(1);
    await quiet(p);
    assert.deepEqual(commands(p), ['permissions', 'microphones']);

    assert.deepEqual(await route('update'), ['update_status']);
    forget(p);
    await p.clock.runFor(1500 * 4);
    await quiet(p);
    assert.deepEqual(commands(p), [], 'the poll stops with the update view');

    assert.deepEqual(await route('onboarding'), ['permissions']);
    assert.deepEqual(await route('settings'), ['permissions', 'templates', 'microphones', 'update_status']);
    forget(p);
    await p.clock.runFor(1500 * 2);
    await quiet(p);
    assert.deepEqual(commands(p), ['permissions', 'microphones', 'permissions', 'microphones']);

    assert.deepEqual(await route('sign-in'), []);
    forget(p);
    await p.clock.runFor(1500 * 4);
    await quiet(p);
    assert.deepEqual(commands(p), [], 'the poll stops with the sign-in view');
  });
});

test('window focus re-checks permissions on onboarding, microphones too on settings', async () => {
  await withMain({ answers: { account: account() } }, async (p) => {
    const focusFor = async (route) => {
      await p.native.emit('app://navigate', route);
      await quiet(p);
      forget(p);
      await p.page.evaluate(() => window.dispatchEvent(new Event('focus')));
      await quiet(p);
      return commands(p);
    };
    assert.deepEqual(await focusFor('settings'), ['permissions', 'microphones']);
    assert.deepEqual(await focusFor('onboarding'), ['permissions']);
    assert.deepEqual(await focusFor('update'), []);
    assert.deepEqual(await focusFor('sign-in'), []);
  });
});
