// The orb of the collapsed bar: its arithmetic, imported from the bar's own script, and the
// frames it paints, recorded from the canvas on the fake clock.
import assert from 'node:assert/strict';
import { after } from 'node:test';

import { recordCanvas, takeFrames } from './lib/canvas.js';
import { closeBrowser, test } from './lib/ground.js';
import { SCRIPT, state, withBar } from './lib/overlay.js';

after(closeBrowser);

const FRAME_MS = 16; // the fake clock's animation frame
const close = (a, b, eps = 1e-9) => Math.abs(a - b) <= eps;

// Runs fn(module, arg) in the page with the bar's script module (the one the page runs).
function inPage(p, fn, arg) {
  const call = `import(${JSON.stringify(SCRIPT)}).then((m) => (${fn})(m, ${JSON.stringify(arg ?? null)}))`;
  return p.page.evaluate(call);
}

test('the settings of the solving orb at 20 px, computed once', async () => {
  await withBar({}, async (p) => {
    const got = await inPage(p, (m) => ({ s: m.orbSettings('solving', 20), same: m.orbSettings('solving', 20) === m.orbSettings('solving', 20) }));
    assert.equal(got.same, true);
    assert.equal(got.s.mode, 'rubik');
    assert.equal(got.s.speed, 1.95);
    const expected = { latRings: 4, lonDensity: 12, moveCount: 14, rBase: 1.14, rDepth: 3.23, rActive: 0.57, inkFar: 0.62,
      inkSpan: 0.54, rsPow: 0.6, rMin: 0.3 };
    assert.deepEqual(Object.keys(got.s.opts).sort(), Object.keys(expected).sort());
    for (const [k, v] of Object.entries(expected)) assert.ok(close(got.s.opts[k], v, 1e-12), `${k}: ${got.s.opts[k]}`);
  });
});

test('fourteen slice moves from the hash, and their schedule over one cycle', async () => {
  await withBar({}, async (p) => {
    const moves = await inPage(p, (m) => m.sliceMoves(14));
    const h = Math.PI / 2;
    const table = [
      ['x', 0.5, -h], ['z', -0.5, h], ['z', -1, -h], ['z', -0.5, h], ['y', -1, h], ['y', -0.5, h], ['z', 0.5, h],
      ['y', 0, -h], ['x', -1, -h], ['y', 0.5, h], ['x', 0, h], ['x', 0.5, h], ['y', -1, -h], ['z', 0, h],
    ];
    assert.deepEqual(moves.map((mv) => ['xyz'[mv.axis], mv.lo, mv.ang]), table);
    assert.ok(moves.every((mv) => mv.hi === mv.lo + 0.5));
    const hashes = await inPage(p, (m) => [m.orbHash(0, 0), m.orbHash(3, 2.3), m.orbHash(-7, 1e6)]);
    assert.equal(hashes[0], 0);
    assert.ok(hashes.every((v) => v >= 0 && v < 1));

    const step = 0.42;
    const ease = (q) => 1 - (1 - Math.min(1, q / 0.7)) ** 3;
    const cases = [
      // [t, active, amounts of moves 0..4 and 13]
      [0, 0, [0, 0, 0, 0, 0, 0]],
      [0.35 * step, 0, [ease(0.35), 0, 0, 0, 0, 0]],
      [0.85 * step, 0, [1, 0, 0, 0, 0, 0]],
      [0.6, 1, [1, ease((0.6 - step) / step), 0, 0, 0, 0]],
      [13 * step + 0.5 * step, 13, [1, 1, 1, 1, 1, ease(0.5)]],
      // Untwisting, in reverse order: the last move first.
      [14 * step + 0.35 * step, 13, [1, 1, 1, 1, 1, 1 - ease(0.35)]],
      [14 * step + 0.85 * step, 13, [1, 1, 1, 1, 1, 0]],
      [27 * step + 0.5 * step, 0, [1 - ease(0.5), 0, 0, 0, 0, 0]],
      // The rest: whole and still.
      [11.76, null, [0, 0, 0, 0, 0, 0]],
      [12.9, null, [0, 0, 0, 0, 0, 0]],
      // The next cycle.
      [12.96 + 0.6, 1, [1, ease((0.6 - step) / step), 0, 0, 0, 0]],
    ];
    const got = await inPage(p, (m, ts) => ts.map((t) => m.moveSchedule(t, 14, 0.42, 1.2)), cases.map(([t]) => t));
    cases.forEach(([t, active, amounts], i) => {
      assert.equal(got[i].active, active, `active at ${t}`);
      assert.equal(got[i].amount.length, 14);
      const some = [0, 1, 2, 3, 4, 13].map((k) => got[i].amount[k]);
      some.forEach((a, k) => assert.ok(close(a, amounts[k], 1e-9), `t ${t}: move ${[0, 1, 2, 3, 4, 13][k]} ${a} ≠ ${amounts[k]}`));
    });
    // At 0.6 the second move has turned about 94 %.
    assert.ok(close(got[3].amount[1], 0.9417, 1e-4));
    // The defaults are the orb's own.
    assert.deepEqual(await inPage(p, (m) => m.moveSchedule(0.6)), got[3]);
  });
});

test('applyMoves: half-open slabs, quarter turns in order, and the turning slice', async () => {
  await withBar({}, async (p) => {
    const h = Math.PI / 2;
    const got = await inPage(p, (m, hq) => {
      const x = { axis: 0, lo: 0.5, hi: 1, ang: hq };
      const yTop = { axis: 1, lo: 0.5, hi: 1, ang: hq };
      const yBottom = { axis: 1, lo: -1, hi: -0.5, ang: -hq };
      const z = { axis: 2, lo: -0.5, hi: 0, ang: hq };
      const run = (pt, moves, amount, active) => m.applyMoves(pt, moves, { amount, active });
      return {
        xTurn: run([0.75, 0, 1], [x], [1], 0),
        xEdge: run([1, 0, 1], [x], [1], 0),
        yTop: run([0, 1, 0], [yTop], [1], 0),
        yBottom: run([0.5, -1, 0], [yBottom], [1], 0),
        zHalf: run([1, 0, 0], [{ ...z, lo: 0 , hi: 0.5 }], [0.5], 0),
        zero: run([0.75, 0, 1], [x], [0], 0),
        notActive: run([0.75, 0, 1], [x], [1], null),
        // The second move sees where the first one left the point.
        chain: run([0.75, 0.75, 0], [x, yTop], [1, 1], 1),
      };
    }, h);
    const near = (a, b) => a.every((v, i) => close(v, b[i], 1e-12));
    assert.ok(near(got.xTurn.point, [0.75, -1, 0]) && got.xTurn.turning);
    assert.deepEqual(got.xEdge, { point: [1, 0, 1], turning: false });
    assert.deepEqual(got.yTop, { point: [0, 1, 0], turning: false });
    assert.ok(near(got.yBottom.point, [0, -1, 0.5]) && got.yBottom.turning);
    const c = Math.cos(h / 2);
    assert.ok(near(got.zHalf.point, [c, c, 0]) && got.zHalf.turning, JSON.stringify(got.zHalf));
    assert.deepEqual(got.zero, { point: [0.75, 0, 1], turning: false });
    assert.ok(near(got.notActive.point, [0.75, -1, 0]) && !got.notActive.turning);
    // x turns (0.75, 0.75, 0) to (0.75, 0, 0.75): y is 0 then, outside the top y slab.
    assert.ok(near(got.chain.point, [0.75, 0, 0.75]) && !got.chain.turning);
  });
});

test('the projector turns, nods and flips the canvas y', async () => {
  await withBar({}, async (p) => {
    const got = await inPage(p, (m) => [
      m.orbProjector(0, 0, 10, 10, 8.2)([1, 0.5, 0.25]),
      m.orbProjector(Math.PI / 2, 0, 10, 10, 2)([1, 0, 0]),
      m.orbProjector(0, Math.PI / 2, 0, 0, 1)([0, 0, 1]),
    ]);
    const near = (a, b) => Object.keys(b).every((k) => close(a[k], b[k], 1e-12));
    assert.ok(near(got[0], { x: 18.2, y: 5.9, z: 0.25 }), JSON.stringify(got[0]));
    assert.ok(near(got[1], { x: 10, y: 10, z: -1 }), JSON.stringify(got[1]));
    assert.ok(near(got[2], { x: 0, y: 1, z: 0 }), JSON.stringify(got[2]));
  });
});

test('a frame holds 30 dots, sized and lit by depth, the turning slice larger and lighter', async () => {
  await withBar({}, async (p) => {
    const sf = (20 / 300) ** 0.6;
    assert.ok(close(sf, 0.196945, 1e-6));
    const got = await inPage(p, (m) => {
      const at = (t) => ({ dots: m.orbDots(t), paints: m.dotPaints(m.orbDots(t)) });
      return { rest: [11.8, 12.3, 12.9].map(at), twist: at(0.6) };
    });
    for (const { dots, paints } of got.rest) {
      assert.equal(dots.length, 30);
      for (const d of dots) {
        const b = (d.z + 1) / 2;
        assert.ok(close(d.r, (1.14 + 3.23 * b) * sf, 1e-12), 'no dot is enlarged at rest');
        assert.ok(close(d.whiteness, 0.62 - 0.54 * b, 1e-12));
        // Every dot stays on the 8.2 px sphere around the centre.
        assert.ok(Math.hypot(d.x - 10, d.y - 10, d.z * 8.2) <= 8.2 + 1e-9);
      }
      // Painted farthest first, the radius floored at 0.3 px, light grey on the dark bar.
      assert.equal(paints.length, dots.length);
      assert.ok(paints.every((q) => q.r >= 0.3 && q.r <= 0.8607 && q.grey >= 97 && q.grey <= 235));
      const byDepth = [...dots].sort((a, b) => a.z - b.z);
      paints.forEach((q, i) => assert.ok(close(q.x, byDepth[i].x) && close(q.y, byDepth[i].y)));
    }
    const turning = got.twist.dots.filter((d) => d.r > (1.14 + 3.23 * ((d.z + 1) / 2)) * sf + 1e-9);
    assert.ok(turning.length > 0 && turning.length < 30, `${turning.length} dots turn`);
    for (const d of turning) {
      const b = (d.z + 1) / 2;
      assert.ok(close(d.r, (1.14 + 3.23 * b + 0.57) * sf, 1e-12));
      assert.ok(close(d.whiteness, 0.62 - 0.54 * b - 0.14, 1e-12));
    }
    // The paint of a dot is exactly its clamped grey.
    const { greys } = await inPage(p, (m) => ({
      greys: m.dotPaints([{ x: 0, y: 0, z: 0, r: 0.1, whiteness: -0.2 }, { x: 0, y: 0, z: -1, r: 1, whiteness: 0.62 },
        { x: 0, y: 0, z: 1, r: 1, whiteness: 1.4 }]).map((q) => [q.grey, q.r]),
    }));
    assert.deepEqual(greys, [[97, 1], [255, 0.3], [0, 1]]);
  });
});

// The frames the canvas received, each against the arithmetic at the clock's time of the frame.
async function checkFrames(p, frames, { ratio = 1, t } = {}) {
  const expected = await inPage(p, (m, list) => list.map((t) => m.dotPaints(m.orbDots(t))),
    frames.map((f) => t ?? (f.at / 1000) * 1.95));
  frames.forEach((f, i) => {
    assert.deepEqual(f.transform, [ratio, 0, 0, ratio, 0, 0]);
    assert.deepEqual(f.clear, [0, 0, 20, 20]);
    assert.equal(f.dots.length, 30);
    assert.deepEqual(f.dots, expected[i].map((q) => ({
      fill: `rgb(${q.grey}, ${q.grey}, ${q.grey})`, arc: [q.x, q.y, q.r, 0, 2 * Math.PI],
    })), `frame ${i} at ${f.at} ms`);
    assert.deepEqual([...new Set(f.ops)], ['set fillStyle', 'beginPath', 'arc', 'fill']);
  });
}

test('while processing the orb turns, one frame per refresh, from the arithmetic at the clock\'s time', async () => {
  await withBar({ init: [recordCanvas] }, async (p) => {
    await state(p, 'listening');
    await p.clock.runFor(1_000);
    assert.deepEqual(await takeFrames(p.page), [], 'nothing drawn before the bar collapses');

    await state(p, 'processing');
    const style = await p.page.evaluate(() => {
      const orb = document.getElementById('orb');
      for (const a of orb.getAnimations()) a.finish();
      const cs = getComputedStyle(orb);
      return [cs.width, cs.height, cs.marginRight, cs.opacity, orb.width, orb.height, orb.getAttribute('aria-label')];
    });
    assert.deepEqual(style, ['20px', '20px', '9px', '1', 20, 20, 'Transcribing']);
    await p.clock.runFor(5 * FRAME_MS);
    let frames = await takeFrames(p.page);
    assert.equal(frames.length, 5);
    await checkFrames(p, frames);
    assert.ok(frames.every((f, i) => i === 0 || f.at - frames[i - 1].at === FRAME_MS));

    // A second start runs no second loop.
    await inPage(p, (m) => m.startOrb());
    await p.clock.runFor(5 * FRAME_MS);
    assert.equal((await takeFrames(p.page)).length, 5);

    // Expanding stops it; a stop without a loop does nothing.
    await state(p, 'listening');
    await inPage(p, (m) => m.stopOrb());
    await p.clock.runFor(10 * FRAME_MS);
    assert.deepEqual(await takeFrames(p.page), []);

    // The next showing goes on where the clock stands: no reset.
    await p.clock.runFor(3_000);
    await state(p, 'processing');
    await p.clock.runFor(2 * FRAME_MS);
    frames = await takeFrames(p.page);
    assert.equal(frames.length, 2);
    assert.ok(frames[0].at > 4_000);
    await checkFrames(p, frames);
  });
});

test('under reduced motion the orb is one still frame of t = 0.6', async () => {
  await withBar({ init: [recordCanvas], contextOptions: { reducedMotion: 'reduce' } }, async (p) => {
    await state(p, 'processing');
    await p.clock.runFor(1_000);
    const frames = await takeFrames(p.page);
    assert.equal(frames.length, 1);
    await checkFrames(p, frames, { t: 0.6 });
    // Every showing repaints the same still frame.
    await state(p, 'listening');
    await p.clock.runFor(7_000);
    await state(p, 'processing');
    await p.clock.runFor(1_000);
    const again = await takeFrames(p.page);
    assert.equal(again.length, 1);
    assert.deepEqual(again[0].dots, frames[0].dots);
  });
});

test('the drawing buffer follows the pixel ratio, capped at 2', async () => {
  const noRatio = () => Object.defineProperty(window, 'devicePixelRatio', { get: () => undefined, configurable: true });
  const cases = [
    [{ deviceScaleFactor: 1 }, [], 20, 1],
    [{ deviceScaleFactor: 1.5 }, [], 30, 1.5],
    [{ deviceScaleFactor: 2 }, [], 40, 2],
    [{ deviceScaleFactor: 3 }, [], 40, 2],
    [{}, [noRatio], 20, 1],
  ];
  for (const [contextOptions, init, side, ratio] of cases) {
    await withBar({ contextOptions, init: [recordCanvas, ...init] }, async (p) => {
      const size = await p.page.evaluate(() => [document.getElementById('orb').width, document.getElementById('orb').height]);
      assert.deepEqual(size, [side, side], JSON.stringify(contextOptions));
      await state(p, 'processing');
      await p.clock.runFor(FRAME_MS);
      const frames = await takeFrames(p.page);
      assert.equal(frames.length, 1);
      await checkFrames(p, frames, { ratio });
    });
  }
});
