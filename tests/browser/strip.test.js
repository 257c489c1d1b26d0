// The web-app strip: its look, seed, page functions, asks and drag region.
import assert from 'node:assert/strict';
import { after } from 'node:test';

import { closeBrowser, test, withPage } from './lib/ground.js';

after(closeBrowser);

const STRIP = { page: '/strip.html', view: 'webapp-strip' };
const SCRIPT = '/assets/strip-C6sAdZPn.js';
const DARK = { bg: 'rgb(23, 28, 36)', surface: 'rgb(30, 36, 46)', ink: 'rgb(232, 237, 243)', scheme: 'dark' };
const LIGHT = { bg: 'rgb(255, 255, 255)', surface: 'rgb(246, 248, 250)', ink: 'rgb(30, 41, 57)', scheme: 'light' };

// What the strip shows: its attributes, the width button's words, the arrow on show, the palette.
function look(page) {
  return page.evaluate(() => {
    const width = document.getElementById('width');
    const shown = (sel) => getComputedStyle(width.querySelector(sel)).display !== 'none';
    const body = getComputedStyle(document.body);
    return {
      width: document.body.dataset.width,
      theme: document.documentElement.dataset.theme ?? null,
      title: width.title,
      label: width.getAttribute('aria-label'),
      arrow: shown('.when-narrow') && !shown('.when-wide') ? 'left'
        : shown('.when-wide') && !shown('.when-narrow') ? 'right' : 'both or none',
      palette: {
        bg: body.backgroundColor,
        surface: getComputedStyle(width).backgroundColor,
        ink: body.color,
        scheme: getComputedStyle(document.documentElement).colorScheme,
      },
    };
  });
}

const WIDE = { width: 'wide', title: 'Make this window narrower', label: 'Make this window narrower', arrow: 'right' };
const NARROW = { width: 'narrow', title: 'Back to full width', label: 'Back to full width', arrow: 'left' };

test('before its script runs the strip is drawn narrow, dark and labelled "Window width"', async () => {
  await withPage({ ...STRIP, hold: [SCRIPT] }, async (p) => {
    await p.page.waitForFunction(() => getComputedStyle(document.querySelector('.strip')).display === 'flex');
    assert.deepEqual(await look(p.page), {
      width: 'narrow', theme: null, title: 'Window width', label: 'Window width', arrow: 'left', palette: DARK,
    });
    assert.equal(await p.page.evaluate(() => typeof window.__velmorinWidth), 'undefined');
    assert.equal(await p.page.title(), 'Velmorin controls');
    assert.equal(await p.page.evaluate(() => document.documentElement.lang), 'en');

    const layout = await p.page.evaluate(() => {
      const s = getComputedStyle(document.querySelector('.strip'));
      const buttons = [...document.querySelectorAll('.control')].map((b) => {
        const r = b.getBoundingClientRect();
        const icon = [...b.querySelectorAll('svg')].find((i) => getComputedStyle(i).display !== 'none').getBoundingClientRect();
        return { w: r.width, h: r.height, radius: getComputedStyle(b).borderRadius, right: r.right, icon: [icon.width, icon.height] };
      });
      return {
        padding: [s.paddingTop, s.paddingRight, s.paddingBottom, s.paddingLeft],
        gap: s.columnGap, justify: s.justifyContent, border: s.borderBottom,
        height: document.querySelector('.strip').getBoundingClientRect().height,
        buttons, ariaHidden: [...document.querySelectorAll('svg')].every((i) => i.getAttribute('aria-hidden') === 'true'),
      };
    });
    assert.deepEqual(layout.padding, ['0px', '8px', '0px', '78px']);
    assert.equal(layout.gap, '6px');
    assert.equal(layout.justify, 'flex-end');
    assert.equal(layout.border, '1px solid rgb(44, 51, 64)');
    assert.equal(layout.height, 40);
    assert.ok(layout.ariaHidden);
    for (const b of layout.buttons) {
      assert.deepEqual([b.w, b.h, b.radius], [26, 24, '7px']);
      assert.deepEqual(b.icon, [15, 15]);
    }
    // Packed at the right end, 8 px in, 6 px apart.
    assert.equal(layout.buttons[1].right, 1200 - 8);
    assert.equal(layout.buttons[0].right, 1200 - 8 - 26 - 6);

    p.release(SCRIPT);
    await p.page.waitForFunction(() => typeof window.__velmorinWidth === 'function');
    assert.deepEqual(await look(p.page), { ...WIDE, theme: 'dark', palette: DARK });
  });
});

test('the seed sets the width and the palette it starts in', async () => {
  const cases = [
    [undefined, { ...WIDE, theme: 'dark', palette: DARK }],
    [{}, { ...WIDE, theme: 'dark', palette: DARK }],
    [{ restoresNext: true, theme: 'dark', controls: false }, { ...NARROW, theme: 'dark', palette: DARK }],
    [{ restoresNext: false, theme: 'light', controls: false }, { ...WIDE, theme: 'light', palette: LIGHT }],
    [{ restoresNext: true, theme: 'light' }, { ...NARROW, theme: 'light', palette: LIGHT }],
  ];
  for (const [seed, expected] of cases) {
    await withPage({ ...STRIP, seed }, async (p) => {
      assert.deepEqual(await look(p.page), expected, `seed ${JSON.stringify(seed)}`);
    });
  }
});

test('__velmorinWidth sets the width state by the truth of its argument', async () => {
  await withPage({ ...STRIP, seed: { restoresNext: false, theme: 'dark', controls: false } }, async (p) => {
    const cases = [[[true], NARROW], [[false], WIDE], [[1], NARROW], [[], WIDE], [['yes'], NARROW],
      [[0], WIDE], [[null], WIDE]];
    for (const [args, expected] of cases) {
      await p.callPage('__velmorinWidth', ...args);
      const { width, title, label, arrow } = await look(p.page);
      assert.deepEqual({ width, title, label, arrow }, expected, `__velmorinWidth(${args.map(String)})`);
    }
  });
});

test('__velmorinTheme paints light only for "light"; null and unknown names give dark', async () => {
  await withPage({ ...STRIP, seed: { restoresNext: false, theme: 'dark', controls: false } }, async (p) => {
    const cases = [[['light'], 'light', LIGHT], [[null], 'dark', DARK], [['light'], 'light', LIGHT],
      [['sepia'], 'sepia', DARK], [[], 'dark', DARK]];
    for (const [args, theme, palette] of cases) {
      await p.callPage('__velmorinTheme', ...args);
      const now = await look(p.page);
      assert.deepEqual({ theme: now.theme, palette: now.palette }, { theme, palette }, `__velmorinTheme(${args})`);
    }
  });
});

test('each button asks native code by navigating, and the strip stays on its page', async () => {
  await withPage(STRIP, async (p) => {
    await p.page.click('#settings');
    await p.page.click('#width');
    await p.page.click('#settings svg', { force: true });
    assert.deepEqual(p.native.asks, [
      'velmorin-desktop://window/settings',
      'velmorin-desktop://window/width',
      'velmorin-desktop://window/settings',
    ]);
    assert.equal(p.page.url(), 'http://velmorin.localhost/strip.html');
    // The strip invokes nothing.
    assert.deepEqual(p.native.calls, []);

    await p.page.hover('#settings');
    const hovered = await p.page.evaluate(() => {
      const s = getComputedStyle(document.getElementById('settings'));
      return [s.backgroundColor, s.borderTopColor, s.cursor];
    });
    assert.deepEqual(hovered, ['rgb(38, 46, 58)', 'rgb(150, 162, 180)', 'pointer']);
  });
});

test('a press on the empty strip drags the window; a press on a button or its icon does not', async () => {
  await withPage(STRIP, async (p) => {
    const boxes = await p.page.evaluate(() => Object.fromEntries(['#settings', '#width', '#settings svg', '#width .when-wide']
      .map((sel) => { const r = document.querySelector(sel).getBoundingClientRect(); return [sel, [r.x + r.width / 2, r.y + r.height / 2, r.x, r.y]]; })));
    const press = async (x, y) => {
      await p.page.mouse.move(x, y);
      await p.page.mouse.down();
      await p.page.mouse.up();
      await p.settled();
      return p.native.callsOf('window:start_dragging').length;
    };
    assert.equal(await press(40, 20), 1, 'the padding where the window buttons sit');
    assert.equal(await press(600, 10), 2, 'the empty middle');
    assert.equal(await press(...boxes['#settings'].slice(0, 2)), 2, 'the settings button');
    assert.equal(await press(...boxes['#width .when-wide'].slice(0, 2)), 2, 'the width icon');
    assert.equal(await press(boxes['#width'][2] + 2, boxes['#width'][3] + 2), 2, 'the width button\'s edge');
    assert.equal(p.native.asks.length, 3, 'the button presses clicked');

    // The right button never drags.
    await p.page.mouse.click(600, 10, { button: 'right' });
    assert.equal(p.native.callsOf('window:start_dragging').length, 2);

    // A double click asks for the maximise toggle, which the strip is not granted: refused
    // quietly, and nothing else happens.
    await p.page.mouse.dblclick(600, 20);
    await p.settled();
    const toggles = p.native.callsOf('window:toggle_maximize');
    assert.equal(toggles.length, 1);
    assert.deepEqual(p.native.calls.map((c) => c.cmd).filter((c) => !c.startsWith('window:')), []);
  });
});
