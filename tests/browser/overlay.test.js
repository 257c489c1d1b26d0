// The dictation bar: start-up, every status's look, the timer, the wave, the preview, the
// collapse to the orb, discard, copy and the clicks that hide the bar.
import assert from 'node:assert/strict';
import { after } from 'node:test';

import { HOLD, closeBrowser, test, withPage } from './lib/ground.js';
import { BRAND, EMPTY_BAR, INK_DIM, SCRIPT, centre, look, state, waveHeights, withBar } from './lib/overlay.js';

after(closeBrowser);

const LISTENS = ['dictation://level', 'dictation://state', 'dictation://bar', 'dictation://close-picker',
  'dictation://interim'];

test('start-up listens to the five events one at a time, in order, then asks "bar"', async () => {
  await withPage({
    page: '/overlay.html', view: 'overlay', answers: { 'event:listen': HOLD, bar: HOLD },
  }, async (p) => {
    for (const [i, event] of LISTENS.entries()) {
      const call = await p.native.nextCall('event:listen');
      assert.deepEqual(call.args, { event });
      await p.settled();
      // The next registration waits for this one to stand.
      assert.equal(p.native.callsOf('event:listen').length, i + 1);
      assert.equal(p.native.callsOf('bar').length, 0);
      await call.resolve(null);
    }
    const bar = await p.native.nextCall('bar');
    assert.deepEqual(bar.args, {});
    assert.deepEqual(await look(p.page), {
      status: 'preparing', text: 'Connecting…', timer: '0:00', wave: INK_DIM, pill: 'Plain dictation',
      discard: true, copy: false, bubble: null, collapsed: false, orb: false,
    });
    assert.deepEqual(await waveHeights(p.page), new Array(12).fill('2px'));
    assert.equal(await p.page.title(), 'Velmorin Dictation');
    await bar.resolve(EMPTY_BAR);
  });
});

test('the mark-up draws the waiting bar before the script runs', async () => {
  await withPage({ page: '/overlay.html', view: 'overlay', hold: [SCRIPT] }, async (p) => {
    await p.page.waitForFunction(() => getComputedStyle(document.getElementById('bar')).display === 'flex');
    const before = await p.page.evaluate(() => ({
      lang: document.documentElement.lang,
      body: document.body.className,
      status: document.getElementById('status').textContent,
      timer: document.getElementById('timer').textContent,
      preview: document.getElementById('preview').hidden,
      orb: document.getElementById('orb').hidden,
      menu: document.getElementById('template-menu').hidden,
      regions: [...document.querySelectorAll('[data-velmorin-drag-region]')].map((e) => e.id),
    }));
    assert.deepEqual(before, {
      lang: 'en', body: 'overlay', status: 'Connecting…', timer: '0:00', preview: true, orb: true, menu: true,
      regions: ['bar', 'controls-lead', 'controls-trail'],
    });
    p.release(SCRIPT);
    await p.native.nextCall('bar').then((c) => c.resolve(EMPTY_BAR));
  });
});

// What the bar shows in each status, from a listening bar with a live transcript.
test('each status has its look and its text', async () => {
  const live = { tone: '', final: 'Patient reports', interim: ' mild pain' };
  const error = { tone: 'error', final: 'The service is out of date', interim: '' };
  const GREY = INK_DIM;
  const cases = [
    ['preparing', undefined, { text: 'Starting…', timer: '0:00', wave: GREY, bubble: null }],
    ['listening', undefined, { text: null, timer: '0:03', wave: BRAND, bubble: live }],
    ['paused', undefined, { text: 'Paused', timer: '0:03', wave: GREY, bubble: live }],
    ['processing', undefined, { text: 'Transcribing…', timer: '0:03', wave: GREY, bubble: null, collapsed: true, orb: true }],
    ['processing', 'Finishing…', { text: 'Finishing…', timer: '0:03', wave: GREY, bubble: null, collapsed: true, orb: true }],
    ['pasted', undefined, { text: 'Done', timer: null, wave: null, pill: null, discard: false, copy: true, bubble: live }],
    ['error', undefined, { text: '', timer: '0:03', wave: GREY, bubble: live }],
    ['error', 'The service is out of date', { text: '', timer: '0:03', wave: GREY, bubble: error }],
    ['idle', undefined, { text: '', timer: '0:00', wave: BRAND, bubble: null }],
  ];
  await withBar({}, async (p) => {
    for (const [status, message, expected] of cases) {
      await state(p, 'preparing');
      await state(p, 'listening');
      await p.native.emit('dictation://interim', { text: 'Patient reports', interim: 'mild pain' });
      await p.clock.runFor(3000);
      await state(p, status, message);
      assert.deepEqual(await look(p.page), {
        status, pill: 'Plain dictation', discard: true, copy: false, collapsed: false, orb: false, ...expected,
      }, `${status} ${message ?? ''}`);
    }
  });
});

test('the look: palette, pill shape, the dim status text, the error bubble', async () => {
  await withBar({}, async (p) => {
    await state(p, 'error', 'A very long failure text that the bubble wraps over as many lines as it needs rather than cutting it off at the end of the first line, centred');
    const s = await p.page.evaluate(() => {
      const cs = (id) => getComputedStyle(document.getElementById(id));
      const bar = cs('bar');
      const bubble = document.getElementById('preview');
      return {
        bar: [bar.backgroundColor, bar.borderTopLeftRadius, bar.paddingTop, bar.paddingLeft, bar.columnGap, bar.boxShadow],
        body: [getComputedStyle(document.body).backgroundColor, getComputedStyle(document.body).userSelect],
        status: [cs('status').fontSize, cs('status').color, cs('status').maxWidth],
        bubble: [cs('preview').color, cs('preview').whiteSpace, cs('preview').textAlign, bubble.getBoundingClientRect().height > 38],
        gap: document.getElementById('bar').getBoundingClientRect().top - bubble.getBoundingClientRect().bottom,
        bottom: innerHeight - document.getElementById('bar').getBoundingClientRect().bottom,
      };
    });
    assert.deepEqual(s.bar, ['rgba(22, 24, 29, 0.78)', '999px', '12px', '10px', '8px', 'rgba(0, 0, 0, 0.45) 0px 12px 34px 0px']);
    assert.deepEqual(s.body, ['rgba(0, 0, 0, 0)', 'none']);
    assert.deepEqual(s.status, ['12px', INK_DIM, '120px']);
    assert.deepEqual(s.bubble, ['rgb(252, 165, 165)', 'normal', 'center', true]);
    assert.equal(s.gap, 8);
    assert.equal(s.bottom, 14);

    // A live transcript is one line, cut at its right end.
    await state(p, 'listening');
    await p.native.emit('dictation://interim', { text: 'word '.repeat(400).trim(), interim: '' });
    const line = await p.page.evaluate(() => {
      const cs = getComputedStyle(document.getElementById('preview'));
      return [cs.whiteSpace, cs.textOverflow, cs.direction, document.getElementById('preview').getBoundingClientRect().height,
        document.getElementById('preview').getBoundingClientRect().width];
    });
    assert.deepEqual(line.slice(0, 3), ['nowrap', 'ellipsis', 'ltr']);
    assert.ok(line[3] <= 38);
    assert.equal(line[4], 830 - 2 * 14);
  });
});

test('the timer counts only while listening, across pauses, and starts again at preparing and idle', async () => {
  await withBar({}, async (p) => {
    const timer = () => p.page.textContent('#timer');
    await state(p, 'preparing');
    await state(p, 'listening');
    await p.clock.runFor(65_000);
    assert.equal(await timer(), '1:05');
    await state(p, 'paused');
    await p.clock.runFor(10_000);
    assert.equal(await timer(), '1:05');
    await state(p, 'listening');
    await p.clock.runFor(3_600);
    assert.equal(await timer(), '1:08');
    // A second "listening" while it runs neither restarts the run nor adds a tick.
    await state(p, 'listening');
    await p.clock.runFor(500);
    assert.equal(await timer(), '1:09');
    for (const status of ['processing', 'error', 'pasted']) {
      await state(p, status);
      await p.clock.runFor(5_000);
      assert.equal(await timer(), '1:09', status);
    }
    await state(p, 'listening');
    await p.clock.runFor(11 * 60_000 + 21_000);
    assert.equal(await timer(), '12:30');
    await state(p, 'idle');
    assert.equal(await timer(), '0:00');
    await state(p, 'listening');
    await p.clock.runFor(7_000);
    await state(p, 'preparing');
    assert.equal(await timer(), '0:00');
  });
});

test('the wave draws the last twelve levels, newest on the right', async () => {
  await withBar({}, async (p) => {
    await state(p, 'listening');
    const heights = async () => (await waveHeights(p.page)).map((h) => Number.parseFloat(h));
    const level = (x) => p.native.emit('dictation://level', x);

    await level(0.1);
    const first = await heights();
    assert.ok(Math.abs(first[11] - 17.8392) < 0.001, `0.1 gives ${first[11]}`);
    assert.deepEqual(first.slice(0, 11), new Array(11).fill(2));

    const cases = [[0, 2], [-0.5, 2], [0.3125, 30], [1, 30], [7, 30]];
    for (const [x, h] of cases) {
      await level(x);
      assert.equal((await heights())[11], h, `level ${x}`);
    }
    // Each level moves the picture one bar to the left.
    const twelve = Array.from({ length: 12 }, (_, i) => (i + 1) / 100);
    for (const x of twelve) await level(x);
    const expected = twelve.map((x) => 2 + Math.sqrt(Math.min(1, x * 3.2)) * 28);
    (await heights()).forEach((h, i) => assert.ok(Math.abs(h - expected[i]) < 1e-3, `bar ${i}`));
    await level(0.3125);
    const shifted = await heights();
    assert.ok(Math.abs(shifted[0] - expected[1]) < 1e-3);
    assert.equal(shifted[11], 30);

    // Frozen in grey on error; flat again on pause, preparing and idle.
    await state(p, 'error');
    assert.deepEqual(await heights(), shifted);
    for (const status of ['paused', 'preparing', 'idle']) {
      await state(p, 'listening');
      await level(0.2);
      await state(p, status);
      assert.deepEqual(await waveHeights(p.page), new Array(12).fill('2px'), status);
    }
  });
});

test('the preview is repainted from each Line; an empty Line hides it', async () => {
  await withBar({}, async (p) => {
    await state(p, 'listening');
    const bubble = async () => (await look(p.page)).bubble;
    const cases = [
      [{ text: '', interim: 'the patient' }, { tone: '', final: '', interim: 'the patient' }],
      [{ text: 'The patient.', interim: '' }, { tone: '', final: 'The patient.', interim: '' }],
      [{ text: 'The patient.', interim: 'reports pain' }, { tone: '', final: 'The patient.', interim: ' reports pain' }],
      // The page merges nothing: each Line replaces the one before.
      [{ text: 'Fresh', interim: '' }, { tone: '', final: 'Fresh', interim: '' }],
      [{ text: '<b>bold</b> & <img src=x>', interim: '<i>' }, { tone: '', final: '<b>bold</b> & <img src=x>', interim: ' <i>' }],
      [{ text: '', interim: '' }, null],
      [{}, null],
    ];
    for (const [line, expected] of cases) {
      await p.native.emit('dictation://interim', line);
      assert.deepEqual(await bubble(), expected, JSON.stringify(line));
    }
    assert.equal(await p.page.evaluate(() => document.querySelectorAll('#preview *:not(span)').length), 0);
    const dim = await p.page.evaluate(() => {
      window.__velmorinIpc.deliver('dictation://interim', { text: 'a', interim: 'b' });
      return getComputedStyle(document.getElementById('preview-interim')).color;
    });
    assert.equal(dim, INK_DIM);

    // Lines after "processing" show again; the empty one at the end hides the bubble.
    await state(p, 'processing');
    assert.equal(await bubble(), null);
    await p.native.emit('dictation://interim', { text: 'Last words', interim: '' });
    assert.deepEqual(await bubble(), { tone: '', final: 'Last words', interim: '' });
    await p.native.emit('dictation://interim', { text: '', interim: '' });
    assert.equal(await bubble(), null);
  });
});

test('an error shows in the bubble until a newer status or a Line with text replaces it', async () => {
  await withBar({}, async (p) => {
    const bubble = async () => (await look(p.page)).bubble;
    const failure = { tone: 'error', final: "Couldn't paste — it's on your clipboard, press Ctrl+V", interim: '' };
    await state(p, 'listening');
    await p.native.emit('dictation://interim', { text: 'Half', interim: 'done' });
    await state(p, 'error', failure.final);
    assert.deepEqual(await bubble(), failure);
    assert.equal(await p.page.textContent('#status'), '');

    // "error" without a message clears an earlier error bubble …
    await state(p, 'error');
    assert.equal(await bubble(), null);
    // … and leaves a live transcript alone.
    await p.native.emit('dictation://interim', { text: 'Live', interim: '' });
    await state(p, 'error');
    assert.deepEqual(await bubble(), { tone: '', final: 'Live', interim: '' });

    await state(p, 'error', failure.final);
    await state(p, 'paused');
    assert.equal(await bubble(), null);

    // The empty Line that ends the recogniser of a dictation that could not start leaves the
    // failure in view.
    await state(p, 'error', failure.final);
    await p.native.emit('dictation://interim', { text: '', interim: '' });
    assert.deepEqual(await bubble(), failure);
    await p.native.emit('dictation://interim', { text: 'Transcript', interim: 'now' });
    assert.deepEqual(await bubble(), { tone: '', final: 'Transcript', interim: ' now' });
  });
});

test('processing shrinks the bar to the orb from the measured widths; other statuses restore it at once', async () => {
  await withBar({}, async (p) => {
    await state(p, 'listening');
    await p.page.evaluate(() => {
      window.widths = [];
      const watch = new MutationObserver((changes) => {
        for (const c of changes) window.widths.push([c.target.id, c.oldValue]);
      });
      for (const id of ['controls-lead', 'controls-trail']) {
        watch.observe(document.getElementById(id), { attributes: true, attributeFilter: ['style'], attributeOldValue: true });
      }
      window.watch = watch;
    });
    const natural = await p.page.evaluate(() => ['controls-lead', 'controls-trail']
      .map((id) => document.getElementById(id).getBoundingClientRect().width));

    // Delivered and read in one task: the transitions run on the browser's own time.
    const collapse = await p.page.evaluate(() => {
      window.__velmorinIpc.deliver('dictation://state', { status: 'processing' });
      window.watch.takeRecords().forEach((c) => window.widths.push([c.target.id, c.oldValue]));
      const transitions = (id) => document.getElementById(id).getAnimations()
        .filter((a) => a.transitionProperty === 'width')
        .map((a) => a.effect.getKeyframes().map((k) => k.width));
      const bar = getComputedStyle(document.getElementById('bar'));
      return {
        widths: window.widths.splice(0),
        lead: transitions('controls-lead'),
        trail: transitions('controls-trail'),
        inline: ['controls-lead', 'controls-trail'].map((id) => document.getElementById(id).style.width),
        groups: ['controls-lead', 'controls-trail'].map((id) => getComputedStyle(document.getElementById(id)).pointerEvents),
        timing: getComputedStyle(document.getElementById('controls-lead')).transitionTimingFunction,
        bar: [bar.transitionDuration, document.getElementById('bar').dataset.collapsed],
      };
    });
    // Each group was pinned at its measured width, then set to close from there.
    assert.deepEqual(collapse.widths.map(([id]) => id), ['controls-lead', 'controls-trail', 'controls-lead', 'controls-trail']);
    assert.deepEqual(collapse.inline, ['0px', '0px']);
    for (const [i, frames] of [collapse.lead, collapse.trail].entries()) {
      assert.equal(frames.length, 1, 'one width transition');
      assert.ok(Math.abs(Number.parseFloat(frames[0][0]) - natural[i]) < 0.01, `from ${frames[0][0]}, measured ${natural[i]}`);
      assert.equal(frames[0][1], '0px');
    }
    assert.deepEqual(collapse.groups, ['none', 'none']);
    assert.match(collapse.timing, /cubic-bezier\(0\.32, 0\.72, 0, 1\)/);
    assert.equal(collapse.bar[1], 'true');

    // A second "processing" measures nothing again.
    await state(p, 'processing', 'Finishing…');
    assert.deepEqual(await p.page.evaluate(() => window.watch.takeRecords().length), 0);

    const expanded = await p.page.evaluate(() => {
      window.__velmorinIpc.deliver('dictation://state', { status: 'error', message: 'No text came back' });
      const groups = ['controls-lead', 'controls-trail'].map((id) => document.getElementById(id));
      return {
        inline: groups.map((g) => g.style.width),
        // Only the collapse is animated: nothing widens the groups again.
        widthTransitions: groups.flatMap((g) => g.getAnimations()
          .filter((a) => a.transitionProperty === 'width' && a.effect.getKeyframes()[1].width !== '0px')).length,
        orb: document.getElementById('orb').hidden,
        collapsed: document.getElementById('bar').hasAttribute('data-collapsed'),
      };
    });
    assert.deepEqual(expanded, { inline: ['', ''], widthTransitions: 0, orb: true, collapsed: false });
  });
});

test('"bar" is asked at preparing, listening and dictation://bar; its BarView shows or hides the pill and the timer', async () => {
  await withBar({ answers: { bar: HOLD } }, async (p) => {
    await p.native.calls.find((c) => c.cmd === 'bar' && !c.answered).resolve(EMPTY_BAR);
    await state(p, 'preparing');
    await state(p, 'listening');
    await p.native.emit('dictation://bar');
    await state(p, 'paused');
    await p.settled();
    const asked = p.native.callsOf('bar').filter((c) => !c.answered);
    assert.equal(asked.length, 3);

    // Answers are not ordered: the last one to arrive is what the bar shows.
    const hold = { ...EMPTY_BAR, template_applies: false };
    await asked[2].resolve(EMPTY_BAR);
    await asked[0].resolve(hold);
    assert.deepEqual([(await look(p.page)).pill, (await look(p.page)).timer], [null, null]);
    assert.equal((await look(p.page)).discard, true);
    await asked[1].resolve({ ...EMPTY_BAR, note_template_id: 3, templates: [{ id: 3, name: 'SOAP', folder_id: null }] });
    const shown = await look(p.page);
    assert.deepEqual([shown.pill, shown.timer], ['SOAP', '0:00']);

    // A failed "bar" changes nothing.
    await p.native.emit('dictation://bar');
    await p.settled();
    await p.native.callsOf('bar').find((c) => !c.answered).reject('the bar is gone');
    assert.equal((await look(p.page)).pill, 'SOAP');
  });
});

test('discard sends stop_dictation without delivery', async () => {
  await withBar({}, async (p) => {
    await state(p, 'listening');
    await p.page.click('#discard');
    await p.page.click('#discard svg', { force: true });
    await p.settled();
    assert.deepEqual(p.native.callsOf('stop_dictation').map((c) => c.args), [{ deliver: false }, { deliver: false }]);
    assert.deepEqual(p.native.callsOf('hide_overlay'), []);
    const shape = await p.page.evaluate(() => getComputedStyle(document.getElementById('discard')).borderRadius);
    assert.equal(shape, '50%');
  });
});

const copyLook = (page) => page.evaluate(() => {
  const copy = document.getElementById('copy');
  const shown = (sel) => copy.querySelector(sel).checkVisibility();
  return {
    disabled: copy.disabled,
    copied: copy.dataset.copied ?? null,
    label: document.getElementById('copy-label').textContent,
    left: copy.style.getPropertyValue('--copy-left'),
    glyph: shown('.copy-glyph') ? 'copy' : shown('.copy-check') ? 'check' : 'none',
  };
});

test('the copy offer sweeps its border away over 5 s', async () => {
  await withBar({}, async (p) => {
    await state(p, 'listening');
    await state(p, 'pasted');
    assert.deepEqual(await copyLook(p.page), { disabled: false, copied: null, label: 'Copy', left: '1', glyph: 'copy' });
    const background = await p.page.evaluate(() => getComputedStyle(document.getElementById('copy')).backgroundImage);
    assert.match(background, /conic-gradient\(from -90deg/);
    assert.match(background, /rgba\(16, 185, 129, 0\.9\d*\)/);

    await p.clock.runFor(2_500);
    const half = Number((await copyLook(p.page)).left);
    assert.ok(Math.abs(half - 0.5) < 0.01, `half way: ${half}`);
    // The sweep runs its 5 s whatever status follows.
    await state(p, 'error', 'late failure');
    await p.clock.runFor(2_600);
    assert.equal((await copyLook(p.page)).left, '0');
    await p.clock.runFor(1_000);
    assert.equal((await copyLook(p.page)).left, '0');
  });
});

test('copy answered true: check glyph, "Copied", full border, and the bar hidden 900 ms later', async () => {
  await withBar({ answers: { copy_dictation: HOLD } }, async (p) => {
    await state(p, 'pasted');
    await p.clock.runFor(1_000);
    await p.page.click('#copy');
    const call = await p.native.nextCall('copy_dictation');
    assert.deepEqual(call.args, {});
    // Disabled while native code copies: a second click copies nothing.
    await p.page.click('#copy', { force: true });
    await p.settled();
    assert.equal(p.native.callsOf('copy_dictation').length, 1);

    await call.resolve(true);
    assert.deepEqual(await copyLook(p.page), { disabled: true, copied: 'true', label: 'Copied', left: '1', glyph: 'check' });
    const fill = await p.page.evaluate(() => {
      // The fill changes over .12 s of the browser's own time: take its end.
      for (const a of document.getElementById('copy').getAnimations()) a.finish();
      return getComputedStyle(document.getElementById('copy')).getPropertyValue('--copy-fill');
    });
    assert.equal(fill.trim(), 'rgba(26, 92, 66, 0.98)');
    await p.clock.runFor(5_000);
    assert.equal((await copyLook(p.page)).left, '1', 'the sweep stopped');

    // 900 ms after the answer (5,000 ms have passed: it went at 900).
    assert.equal(p.native.callsOf('hide_overlay').length, 1);
  });
});

// A copy offer taken at once (copy_dictation answers true by default).
async function copyOffered(p) {
  await state(p, 'pasted');
  await p.page.click('#copy');
  await p.settled();
}

test('the hide after a copy waits 900 ms; a new copy offer cancels it', async () => {
  await withBar({}, async (p) => {
    await copyOffered(p);
    await p.clock.runFor(899);
    await p.settled();
    assert.equal(p.native.callsOf('hide_overlay').length, 0);
    await p.clock.runFor(1);
    await p.settled();
    assert.equal(p.native.callsOf('hide_overlay').length, 1);

    // A second offer before the hide: enabled again, "Copy", a full arc, no hide.
    await copyOffered(p);
    await p.clock.runFor(300);
    await state(p, 'pasted');
    assert.deepEqual(await copyLook(p.page), { disabled: false, copied: null, label: 'Copy', left: '1', glyph: 'copy' });
    await p.clock.runFor(2_000);
    await p.settled();
    assert.equal(p.native.callsOf('hide_overlay').length, 1);
  });
});

test('a newer status cancels the hide pending after a copy', async () => {
  await withBar({}, async (p) => {
    await copyOffered(p);
    await p.clock.runFor(500);
    await state(p, 'preparing');
    await p.clock.runFor(400);
    await p.settled();
    assert.deepEqual(p.native.callsOf('hide_overlay'), [], 'nothing at 900 ms');
    await p.clock.runFor(5_000);
    await p.settled();
    assert.deepEqual(p.native.callsOf('hide_overlay'), []);
  });
});

test('a copy answered after a newer status hides nothing', async () => {
  for (const answer of [true, false]) {
    await withBar({ answers: { copy_dictation: HOLD } }, async (p) => {
      await state(p, 'pasted');
      await p.page.click('#copy');
      const call = await p.native.nextCall('copy_dictation');
      await state(p, 'idle');
      await state(p, 'preparing');
      await call.resolve(answer);
      await p.clock.runFor(2_000);
      await p.settled();
      assert.deepEqual(p.native.callsOf('hide_overlay'), [], `answered ${answer}`);
    });
  }
});

test('copy answered false or rejected hides the bar at once; the button stays disabled', async () => {
  const cases = [[false, []], [{ reject: 'putting the dictation on the clipboard: opening the clipboard' }, [/copy_dictation failed/]]];
  for (const [answer, allowConsole] of cases) {
    const lines = [];
    await withBar({ answers: { copy_dictation: answer }, allowConsole }, async (p) => {
      p.page.on('console', (m) => lines.push(m.text()));
      await state(p, 'pasted');
      await p.page.click('#copy');
      await p.settled();
      assert.equal(p.native.callsOf('hide_overlay').length, 1);
      assert.deepEqual(await copyLook(p.page), { disabled: true, copied: null, label: 'Copy', left: '1', glyph: 'copy' });
      await p.page.click('#copy', { force: true });
      await p.settled();
      assert.equal(p.native.callsOf('copy_dictation').length, 1);
    });
    if (allowConsole.length) {
      assert.deepEqual(lines, ['copy_dictation failed putting the dictation on the clipboard: opening the clipboard']);
    }
  }
});

test('in "error" and "pasted" a click on the bar outside its buttons hides it; elsewhere it does nothing', async () => {
  await withBar({}, async (p) => {
    const clicks = async (selectors) => {
      for (const sel of selectors) await p.page.click(sel, { force: true });
      await p.settled();
    };
    const hides = () => p.native.callsOf('hide_overlay').length;

    // In "error" the status text is empty: the timer and the wave are what there is to click.
    await state(p, 'error', 'Something failed');
    await clicks(['#timer', '#wave', '#controls-lead', '#wave span:first-child']);
    assert.equal(hides(), 4);
    await clicks(['#discard']);
    assert.equal(hides(), 4);
    assert.equal(p.native.callsOf('stop_dictation').length, 1);
    // The bubble is outside the bar.
    await clicks(['#preview']);
    assert.equal(hides(), 4);

    await state(p, 'pasted');
    await clicks(['#status', '#copy-label']);
    assert.equal(hides(), 5, 'the copy label is inside the copy button');
    assert.equal(p.native.callsOf('copy_dictation').length, 1);

    for (const status of ['listening', 'paused', 'preparing', 'processing', 'idle']) {
      await state(p, status);
      await clicks(['#bar']);
    }
    // The copy's own hide was due 900 ms later; the newer statuses cancelled it.
    await p.clock.runFor(1_000);
    await p.settled();
    assert.equal(hides(), 5);
  });
});

test('a press on the bar or a control group itself drags the window; a press on a child does not', async () => {
  await withBar({}, async (p) => {
    await state(p, 'listening');
    const points = await p.page.evaluate(() => {
      const r = (id) => document.getElementById(id).getBoundingClientRect();
      const bar = r('bar');
      const lead = r('controls-lead');
      const timer = r('timer');
      const pill = r('template-button');
      return {
        barPadding: [bar.left + 4, bar.top + bar.height / 2],
        leadGap: [(timer.right + r('wave').left) / 2, lead.top + lead.height / 2],
        trailGap: [(pill.right + r('discard').left) / 2, pill.top + pill.height / 2],
        timer: [timer.left + 3, timer.top + timer.height / 2],
      };
    });
    const press = async ([x, y]) => {
      const before = p.native.callsOf('window:start_dragging').length;
      await p.page.mouse.move(x, y);
      await p.page.mouse.down();
      await p.page.mouse.up();
      await p.settled();
      return p.native.callsOf('window:start_dragging').length - before;
    };
    assert.equal(await press(points.barPadding), 1);
    assert.equal(await press(points.leadGap), 1);
    assert.equal(await press(points.trailGap), 1);
    assert.equal(await press(points.timer), 0);
    assert.equal(await press(await centre(p.page, '#wave')), 0);
    assert.equal(await press(await centre(p.page, '#discard')), 0);
    assert.equal(await press(await centre(p.page, '#template-button')), 0);
  });
});
