// The bridge module and the transport beneath it, in a local page.
import assert from 'node:assert/strict';
import { after } from 'node:test';

import { HOLD, closeBrowser, test, withPage } from './lib/ground.js';

after(closeBrowser);

const BRIDGE = '/assets/event-BQZ5yVA6.js';
// The main page with its own script held back, so that only the test talks to the native side.
const BARE = { page: '/index.html', hold: ['/assets/main-DLP8lCVu.js'] };

test('invoke sends the command with its arguments and settles with the answer', async () => {
  await withPage({ ...BARE, answers: { account: { signed_in: false } } }, async (p) => {
    const answer = await p.page.evaluate(async (bridge) => {
      const { invoke } = await import(bridge);
      return invoke('account');
    }, BRIDGE);
    assert.deepEqual(answer, { signed_in: false });
    assert.deepEqual(p.native.callsOf('account').map((c) => c.args), [{}]);

    const picked = p.page.evaluate(async (bridge) => {
      const { invoke } = await import(bridge);
      return invoke('set_template', { noteTemplateId: 7 });
    }, BRIDGE);
    const call = await p.native.nextCall('set_template');
    assert.deepEqual(call.args, { noteTemplateId: 7 });
    await call.resolve(null);
    assert.equal(await picked, null);
  });
});

test('a rejection carries the plain error text', async () => {
  await withPage({ ...BARE, answers: { sign_in: { reject: 'Wrong e-mail or password' } } }, async (p) => {
    const caught = await p.page.evaluate(async (bridge) => {
      const { invoke } = await import(bridge);
      try {
        await invoke('sign_in', { email: 'a@b.c', password: 'pw' });
        return 'resolved';
      } catch (err) {
        return { type: typeof err, text: err };
      }
    }, BRIDGE);
    assert.deepEqual(caught, { type: 'string', text: 'Wrong e-mail or password' });
  });
});

test('listen resolves once the subscription stands; handlers run in listen order', async () => {
  await withPage({ ...BARE, answers: { 'event:listen': HOLD } }, async (p) => {
    await p.page.evaluate(async (bridge) => {
      const { listen } = await import(bridge);
      window.seen = [];
      window.stood = [];
      window.subs = [
        listen('dictation://state', (e) => window.seen.push(['first', e])).then((u) => { window.stood.push('first'); return u; }),
        listen('dictation://state', (e) => window.seen.push(['second', e])).then((u) => { window.stood.push('second'); return u; }),
      ];
    }, BRIDGE);
    const subscribe = await p.native.nextCall('event:listen');
    assert.deepEqual(subscribe.args, { event: 'dictation://state' });
    // One registration per event, however many handlers.
    assert.equal(p.native.callsOf('event:listen').length, 1);
    assert.deepEqual(await p.page.evaluate(() => window.stood), []);

    await subscribe.resolve(null);
    await p.page.evaluate(() => Promise.all(window.subs));
    assert.deepEqual(await p.page.evaluate(() => window.stood), ['first', 'second']);

    assert.equal(await p.native.emit('dictation://state', { status: 'listening' }), true);
    const seen = await p.page.evaluate(() => window.seen);
    assert.deepEqual(seen.map(([who]) => who), ['first', 'second']);
    for (const [, e] of seen) {
      assert.equal(e.event, 'dictation://state');
      assert.deepEqual(e.payload, { status: 'listening' });
    }
    assert.notEqual(seen[0][1].id, seen[1][1].id);
  });
});

test('unlisten stops delivery, and the last one ends the subscription once', async () => {
  await withPage(BARE, async (p) => {
    await p.page.evaluate(async (bridge) => {
      const { listen } = await import(bridge);
      window.seen = [];
      window.offA = await listen('update://progress', (e) => window.seen.push(['a', e.payload]));
      window.offB = await listen('update://progress', (e) => window.seen.push(['b', e.payload]));
    }, BRIDGE);
    await p.native.emit('update://progress', [10, 100]);
    await p.page.evaluate(() => { window.offA(); window.offA(); });
    assert.equal(p.native.callsOf('event:unlisten').length, 0);
    await p.native.emit('update://progress', [20, 100]);
    await p.page.evaluate(() => { window.offB(); window.offB(); });
    await p.settled();
    assert.deepEqual(p.native.callsOf('event:unlisten').map((c) => c.args), [{ event: 'update://progress' }]);
    // Even a delivery that reaches the transport after the last unlisten finds no handler.
    await p.page.evaluate(() => window.__velmorinIpc.deliver('update://progress', [30, 100]));
    assert.equal(await p.native.emit('update://progress', [40, 100]), false);
    assert.deepEqual(await p.page.evaluate(() => window.seen),
      [['a', [10, 100]], ['b', [10, 100]], ['b', [20, 100]]]);
  });
});

test('a refused subscription rejects the listen with the refusal', async () => {
  await withPage({ ...BARE, answers: { 'event:listen': { reject: 'event:listen not allowed' } } }, async (p) => {
    const outcome = await p.page.evaluate(async (bridge) => {
      const { listen } = await import(bridge);
      try {
        await listen('app://navigate', () => {});
        return 'stood';
      } catch (err) {
        return err;
      }
    }, BRIDGE);
    assert.equal(outcome, 'event:listen not allowed');
  });
});
