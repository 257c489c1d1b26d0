// The ground itself: what a page does wrong must fail its test.
import assert from 'node:assert/strict';
import { after } from 'node:test';

import { closeBrowser, openPage, test } from './lib/ground.js';

after(closeBrowser);

async function brokenBy(options, act) {
  const p = await openPage({ page: '/index.html', ...options });
  try {
    await act(p);
    await p.settled();
    assert.throws(() => p.assertClean(), /the page broke the rules/);
    return p;
  } finally {
    await p.close();
  }
}

test('a clean page passes', async () => {
  const p = await openPage({ page: '/strip.html', view: 'webapp-strip' });
  await p.settled();
  p.assertClean();
  await p.close();
});

test('an inline script is a policy violation', async () => {
  const p = await brokenBy({}, (g) => g.page.evaluate(() => {
    const s = document.createElement('script');
    s.textContent = 'window.ran = true;';
    document.head.append(s);
  }));
  assert.match(p.violations.join('\n'), /script-src/);
});

test('a fetch, even of the own origin, is refused by connect-src', async () => {
  const p = await brokenBy({}, (g) => g.page.evaluate(() => fetch('/index.html').catch(() => {})));
  assert.match(p.violations.join('\n'), /connect-src/);
});

test('a request for a path outside the table is caught', async () => {
  const p = await brokenBy({}, (g) => g.page.evaluate(() => new Promise((resolve) => {
    const img = new Image();
    img.onload = img.onerror = resolve;
    img.src = '/assets/missing.png';
  })));
  assert.deepEqual(p.outside, ['http://velmorin.localhost/assets/missing.png']);
});

test('a key the command does not take, a missing key and a wrong type are caught', async () => {
  const cases = [
    [['set_template', { note_template_id: 3 }], /takes no argument "note_template_id"/],
    [['stop_dictation', {}], /needs the argument "deliver"/],
    [['set_microphone', { id: 7 }], /set_microphone.id must be a text/],
    [['set_template', { noteTemplateId: 3.5 }], /must be an integer/],
    [['update_preferences', { patch: { theme: 'sepia' } }], /patch.theme/],
    [['Account', {}], /does not have/],
  ];
  for (const [[cmd, args], expected] of cases) {
    const p = await brokenBy({}, (g) => g.page.evaluate(([c, a]) =>
      window.__velmorinIpc.invoke(c, a).catch(() => {}), [cmd, args]));
    assert.match(p.native.problems.join('\n'), expected);
  }
});

test('an unexpected console error is caught, an allowed one is not', async () => {
  await brokenBy({}, (g) => g.page.evaluate(() => console.error('something broke')));
  const p = await openPage({ page: '/index.html', allowConsole: [/^expected line$/] });
  await p.page.evaluate(() => console.error('expected line'));
  p.assertClean();
  await p.close();
});

test('the page runs on the fake clock from its first script on', async () => {
  const p = await openPage({ page: '/index.html', clock: { time: new Date('2030-01-02T03:04:05Z') } });
  assert.equal(await p.page.evaluate(() => new Date().toISOString()), '2030-01-02T03:04:05.000Z');
  await p.page.evaluate(() => { window.fired = false; setTimeout(() => { window.fired = true; }, 6000); });
  await p.clock.runFor(5999);
  assert.equal(await p.page.evaluate(() => window.fired), false);
  await p.clock.runFor(1);
  assert.equal(await p.page.evaluate(() => window.fired), true);
  p.assertClean();
  await p.close();
});
