// The main page's sign-in view: code and password, the service's errors, the other server.
import assert from 'node:assert/strict';
import { after } from 'node:test';

import { HOLD, closeBrowser, test } from './lib/ground.js';
import { NOT_ONBOARDED, SIGNED_OUT, account, click, commands, forget, quiet, read, shownView, withMain } from './lib/mainpage.js';

after(closeBrowser);

// The account native code holds: signed out until a sign-in command succeeds.
function service({ onboarded = true } = {}) {
  const signedIn = onboarded ? account() : NOT_ONBOARDED;
  let current = SIGNED_OUT;
  const adopt = () => { current = signedIn; return current; };
  return {
    account: () => current,
    sign_in: adopt,
    verify_code: adopt,
    update_preferences: (args) => { current = { ...current, base_url: args.patch.base_url.replace(/\/+$/, '') }; return current; },
  };
}

const form = (p) => read(p, 'field-password', 'field-code', 'sign-in-submit', 'sign-in-error', 'field-server');
const focused = (p) => p.page.evaluate(() => document.activeElement?.id ?? null);
const activeTab = (p) => p.page.evaluate(() => [...document.querySelectorAll('.tab.is-active')].map((t) => t.dataset.method));

async function submit(p) {
  await click(p, '#sign-in-submit');
}

test('by code: the first submission asks for a code, the second signs in with it', async () => {
  await withMain({ answers: service({ onboarded: false }) }, async (p) => {
    assert.equal(await shownView(p), 'sign-in');
    assert.equal(await focused(p), 'email');
    assert.deepEqual(await activeTab(p), ['code']);
    let f = await form(p);
    assert.deepEqual([f['field-password'].hidden, f['field-code'].hidden, f['sign-in-submit'].text], [true, true, 'Send me a code']);

    await p.page.fill('#email', '  ana@clinic.example ');
    forget(p);
    await submit(p);
    assert.deepEqual(p.native.calls.map((c) => [c.cmd, c.args]), [['request_code', { email: 'ana@clinic.example' }]]);
    f = await form(p);
    assert.deepEqual([f['field-code'].hidden, f['sign-in-submit'].text, f['sign-in-submit'].disabled], [false, 'Sign in', false]);
    assert.equal(await focused(p), 'code');

    // A changed e-mail keeps the sent code; the code is trimmed.
    await p.page.fill('#email', 'ana.ruiz@clinic.example');
    await p.page.fill('#code', ' 123456 ');
    forget(p);
    await submit(p);
    assert.deepEqual(p.native.callsOf('verify_code').map((c) => c.args), [{ email: 'ana.ruiz@clinic.example', code: '123456' }]);
    // Re-read, routed, then the window hides before the web app opens.
    assert.deepEqual(commands(p), ['verify_code', 'account', 'permissions', 'hide_main', 'open_webapp']);
    assert.deepEqual(p.native.callsOf('open_webapp')[0].args, {});
    assert.equal(await shownView(p), 'onboarding');
  });
});

test('an empty code goes as it is, and the service decides', async () => {
  await withMain({ answers: { ...service(), verify_code: { reject: 'That code is not right.' } } }, async (p) => {
    await p.page.fill('#email', 'ana@clinic.example');
    await submit(p);
    await submit(p);
    assert.deepEqual(p.native.callsOf('verify_code').map((c) => c.args), [{ email: 'ana@clinic.example', code: '' }]);
    const f = await form(p);
    assert.deepEqual([f['sign-in-error'].text, f['sign-in-error'].hidden, f['field-code'].hidden], ['That code is not right.', false, false]);
  });
});

test('by password: sent as typed, and the service\'s refusal is shown as text', async () => {
  const refusal = '<b>Wrong</b> e-mail or password & try again';
  let refuse = true;
  const svc = service();
  const answers = { ...svc, sign_in: (args) => (refuse ? { reject: refusal } : svc.sign_in(args)) };
  await withMain({ answers }, async (p) => {
    await click(p, '.tab[data-method="password"]');
    assert.deepEqual(await activeTab(p), ['password']);
    let f = await form(p);
    assert.deepEqual([f['field-password'].hidden, f['field-code'].hidden, f['sign-in-submit'].text], [false, true, 'Sign in']);

    // The password is required now: without one nothing is sent.
    await p.page.fill('#email', 'ana@clinic.example');
    await submit(p);
    assert.deepEqual(p.native.callsOf('sign_in'), []);

    await p.page.fill('#password', '  two spaces  ');
    await submit(p);
    assert.deepEqual(p.native.callsOf('sign_in').map((c) => c.args), [{ email: 'ana@clinic.example', password: '  two spaces  ' }]);
    f = await form(p);
    assert.deepEqual([f['sign-in-error'].text, f['sign-in-error'].hidden, f['sign-in-submit'].disabled], [refusal, false, false]);
    assert.equal(await p.page.evaluate(() => document.querySelector('#sign-in-error b')), null);
    assert.equal(await shownView(p), 'sign-in');

    refuse = false;
    forget(p);
    await submit(p);
    assert.equal((await form(p))['sign-in-error'].hidden, true);
    assert.deepEqual(commands(p), ['sign_in', 'account', 'permissions', 'templates', 'microphones', 'update_status',
      'hide_main', 'open_webapp']);
    assert.equal(await shownView(p), 'settings');
  });
});

test('the submit button is disabled while a submission is under way', async () => {
  await withMain({ answers: { ...service(), request_code: HOLD } }, async (p) => {
    await p.page.fill('#email', 'ana@clinic.example');
    await p.page.click('#sign-in-submit');
    const asking = await p.native.nextCall('request_code');
    assert.equal((await form(p))['sign-in-submit'].disabled, true);
    await asking.reject('Request failed (503)');
    await quiet(p);
    const f = await form(p);
    assert.deepEqual([f['sign-in-submit'].disabled, f['sign-in-submit'].text, f['field-code'].hidden, f['sign-in-error'].text],
      [false, 'Send me a code', true, 'Request failed (503)']);
  });
});

test('a tab click, even on the active tab, forgets the sent code and the error', async () => {
  for (const tabs of [['password', 'code'], ['code']]) {
    await withMain({ answers: { ...service(), sign_in: { reject: 'No.' } } }, async (p) => {
      await p.page.fill('#email', 'ana@clinic.example');
      await submit(p);
      assert.equal((await form(p))['field-code'].hidden, false);
      await p.page.evaluate(() => {
        const e = document.getElementById('sign-in-error');
        e.textContent = 'an earlier error';
        e.hidden = false;
      });
      for (const tab of tabs) await click(p, `.tab[data-method="${tab}"]`);
      const f = await form(p);
      assert.deepEqual([f['field-code'].hidden, f['sign-in-submit'].text, f['sign-in-error'].hidden],
        [true, 'Send me a code', true], tabs.join(' then '));
      forget(p);
      await submit(p);
      assert.deepEqual(commands(p), ['request_code']);
    });
  }
});

test('a navigate request that finds the account signed out forgets the sent code', async () => {
  await withMain({ answers: service() }, async (p) => {
    await p.page.fill('#email', 'ana@clinic.example');
    await submit(p);
    assert.equal((await form(p))['field-code'].hidden, false);
    await p.native.emit('app://navigate', 'sign-in');
    await quiet(p);
    assert.equal((await form(p))['field-code'].hidden, true);
  });
});

test('the other server: sent before the sign-in when it differs from the current address', async () => {
  // [what to do with the server field, the base_url patch expected]
  const cases = [
    [[], null],
    [['toggle'], null],
    [['toggle', ['fill', '  https://app.velmorin.com  ']], null],
    [['toggle', ['fill', 'https://app.velmorin.com/']], 'https://app.velmorin.com/'],
    [['toggle', ['fill', ' https://eu.velmorin.example ']], 'https://eu.velmorin.example'],
    [['toggle', ['fill', 'https://eu.velmorin.example'], 'toggle'], 'https://eu.velmorin.example'],
    [['toggle', ['fill', 'https://eu.velmorin.example'], 'toggle', 'toggle'], null],
  ];
  for (const [steps, expected] of cases) {
    await withMain({ answers: { ...service(), sign_in: { reject: 'No.' } } }, async (p) => {
      await click(p, '.tab[data-method="password"]');
      for (const step of steps) {
        if (step === 'toggle') await click(p, '#advanced-toggle');
        else await p.page.fill('#base-url', step[1]);
      }
      await p.page.fill('#email', 'ana@clinic.example');
      await p.page.fill('#password', 'pw');
      forget(p);
      await submit(p);
      const label = JSON.stringify(steps);
      if (expected === null) {
        assert.deepEqual(commands(p), ['sign_in'], label);
      } else {
        assert.deepEqual(commands(p), ['update_preferences', 'sign_in'], label);
        assert.deepEqual(p.native.callsOf('update_preferences')[0].args, { patch: { base_url: expected } }, label);
      }
    });
  }
});

test('the server field shows the current address each time it opens, and its change stays after a failure', async () => {
  await withMain({ answers: { ...service(), sign_in: { reject: 'No.' } } }, async (p) => {
    await click(p, '#advanced-toggle');
    assert.equal(await p.page.inputValue('#base-url'), 'https://app.velmorin.com');
    await p.page.fill('#base-url', 'https://eu.velmorin.example');
    await click(p, '.tab[data-method="password"]');
    await p.page.fill('#email', 'ana@clinic.example');
    await p.page.fill('#password', 'pw');
    await submit(p);
    // The address stays changed after the failed sign-in, so the next submission does not send it again.
    assert.deepEqual(p.native.callsOf('update_preferences').map((c) => c.args), [{ patch: { base_url: 'https://eu.velmorin.example' } }]);
    forget(p);
    await submit(p);
    assert.deepEqual(commands(p), ['sign_in']);
    await p.page.fill('#base-url', 'https://typed.example');
    await click(p, '#advanced-toggle');
    await click(p, '#advanced-toggle');
    assert.equal(await p.page.inputValue('#base-url'), 'https://eu.velmorin.example');
  });
});

test('a malformed e-mail or server address sends nothing', async () => {
  for (const [email, server] of [['', null], ['not an address', null], ['ana@clinic.example', 'not a url']]) {
    await withMain({ answers: service() }, async (p) => {
      await p.page.fill('#email', email);
      if (server !== null) {
        await click(p, '#advanced-toggle');
        await p.page.fill('#base-url', server);
      }
      forget(p);
      await submit(p);
      assert.deepEqual(commands(p), [], `${email} / ${server}`);
    });
  }
});
