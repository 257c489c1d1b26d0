// The ground every page test stands on: the system's Chromium, the program's own asset table
// (bytes, types and policies as the shell serves them), the real bridge transport with a fake
// native side behind its post seam, and the browser's fake clock installed before the page
// loads. A test fails on any policy violation, page error, unexpected console error, request
// outside the table, or call that the native side would not accept.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { test as nodeTest } from 'node:test';
import { chromium } from 'playwright-core';

import { COMMANDS, SHELL_COMMANDS, argumentProblem } from './commands.js';

export const ORIGIN = 'http://velmorin.localhost';

// A page test case. One that runs past its limit fails by its name, so a hang shows within
// minutes instead of at the file's limit; the limit (ctest passes it) is far above what the
// slowest case takes on a loaded machine.
const CASE_LIMIT_MS = Number(process.env.VELMORIN_BROWSER_CASE_LIMIT_MS ?? 240000);
export function test(name, fn) {
  return nodeTest(name, { timeout: CASE_LIMIT_MS }, fn);
}
const CHROMIUM = process.env.VELMORIN_CHROMIUM ?? '/usr/bin/chromium';
const CHROMIUM_ARGS = [
  '--no-sandbox', // Chromium refuses to run as root without it
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];
// The web views of the local pages: their labels and the windows that hold them; `size` is the
// window's inner size where native code fixes it (the default viewport otherwise).
export const VIEWS = {
  main: { webview: 'main', window: 'main' },
  overlay: { webview: 'overlay', window: 'overlay', size: { width: 830, height: 132 } },
  'webapp-strip': { webview: 'webapp-strip', window: 'webapp' },
};
const DEFAULT_VIEWPORT = { width: 1200, height: 40 };

// What a command does to its window after native code has answered it, per window: the bar
// grows upward to 440 points while its template menu is open (its bottom edge stays, and so
// does the page's, which is laid out from the bottom).
const WINDOW_EFFECTS = {
  overlay: {
    set_picker_open: ({ open }) => ({ width: 830, height: open ? 440 : 132 }),
  },
};

export const HOLD = Symbol('hold the answer');

let table;
// What the program serves, from the asset_dump program the build makes.
export function assetTable() {
  if (!table) {
    const dumper = process.env.VELMORIN_ASSET_DUMP;
    assert.ok(dumper, 'VELMORIN_ASSET_DUMP names the asset_dump program (ctest sets it)');
    table = JSON.parse(execFileSync(dumper, { encoding: 'utf8', maxBuffer: 64 << 20 }));
  }
  return table;
}

let browser;
export async function launch() {
  // launch() gives every run a fresh profile folder of its own.
  browser ??= await chromium.launch({ executablePath: CHROMIUM, headless: true, args: CHROMIUM_ARGS });
  return browser;
}

export async function closeBrowser() {
  await browser?.close();
  browser = undefined;
}

// Runs `body` with a page open and fails the test when the page broke a rule on the way.
export async function withPage(options, body) {
  const p = await openPage(options);
  try {
    await body(p);
    await p.settled();
    p.assertClean();
  } finally {
    await p.close();
  }
}

class Call {
  constructor(ground, id, cmd, args) {
    Object.assign(this, { id, cmd, args });
    this.ground = ground;
    this.answered = false;
  }
  async resolve(value = null) { await this.ground.settle(this, true, value); }
  async reject(text) { await this.ground.settle(this, false, text); }
}

class FakeNative {
  constructor(ground, view) {
    this.ground = ground;
    this.view = view;
    this.answers = new Map();
    this.calls = [];
    this.asks = [];
    this.listening = new Set();
    this.problems = [];
    this.waiters = [];
  }

  // Answers every call of `cmd` with `answer`: a value, HOLD, { reject: text }, or a function
  // of (args, call) giving one of those.
  answer(cmd, answer) {
    assert.ok(cmd in COMMANDS || cmd in SHELL_COMMANDS, `${cmd} is no command`);
    this.answers.set(cmd, answer);
    return this;
  }
  hold(cmd) { return this.answer(cmd, HOLD); }
  refuse(cmd, text) { return this.answer(cmd, { reject: text }); }

  callsOf(cmd) { return this.calls.filter((c) => c.cmd === cmd); }
  pending() { return this.calls.filter((c) => !c.answered); }

  // The next call of `cmd` not yet taken by an earlier wait (the first unanswered one).
  nextCall(cmd, { timeout = 5000 } = {}) {
    const taken = (c) => c.cmd === cmd && !c.taken;
    const found = this.calls.find(taken);
    if (found) {
      found.taken = true;
      return Promise.resolve(found);
    }
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`the page did not call ${cmd}`)), timeout);
      this.waiters.push({ match: taken, resolve: (c) => { clearTimeout(timer); c.taken = true; resolve(c); } });
    });
  }

  // Sends an event as native code does: only a page that listens to it receives it.
  async emit(event, payload = null) {
    if (!this.listening.has(event)) return false;
    await this.ground.page.evaluate(([e, p]) => window.__velmorinIpc.deliver(e, p), [event, payload]);
    return true;
  }

  problem(text) { this.problems.push(text); }

  async receive(json) {
    let msg;
    try {
      msg = JSON.parse(json);
    } catch {
      this.problem(`the page posted text that is not JSON: ${json}`);
      return;
    }
    const { id, cmd, args } = msg ?? {};
    if (!Number.isSafeInteger(id) || typeof cmd !== 'string' || Object.keys(msg).length !== 3) {
      this.problem(`the page posted a malformed call: ${json}`);
      return;
    }
    const call = new Call(this.ground, id, cmd, args);
    this.calls.push(call);
    const waiter = this.waiters.findIndex((w) => w.match(call));
    if (waiter >= 0) this.waiters.splice(waiter, 1)[0].resolve(call);

    const shell = cmd.includes(':');
    const spec = shell ? SHELL_COMMANDS[cmd] : COMMANDS[cmd];
    if (!spec) {
      this.problem(`the page called ${cmd}, which the native side does not have`);
      await call.reject('command not found');
      return;
    }
    const bad = argumentProblem(spec, cmd, args);
    if (bad) {
      this.problem(bad);
      await call.reject(`invalid args for command ${cmd}: ${bad}`);
      return;
    }
    if (shell) {
      const admitted = assetTable().shell_commands[cmd] ?? [];
      if (!admitted.includes(this.view.webview)) {
        // Not a fault of the page by itself: the shell refuses and the page copes.
        await call.reject(`${cmd} not allowed on window "${this.view.window}", web view "${this.view.webview}"`);
        return;
      }
    }
    let answer = this.answers.get(cmd);
    if (typeof answer === 'function') answer = await answer(args, call);
    const refused = answer && typeof answer === 'object' && 'reject' in answer;
    // Native code acts on the window in a task of its own once the command has run; a held
    // answer is only late on its way back.
    const effect = refused ? undefined : WINDOW_EFFECTS[this.view.window]?.[cmd];
    if (answer === HOLD || (answer === undefined && !shell)) {
      if (effect) await this.ground.page.setViewportSize(effect(args));
      return;
    }
    if (cmd === 'event:listen') this.listening.add(args.event);
    if (cmd === 'event:unlisten') this.listening.delete(args.event);
    if (refused) await call.reject(answer.reject);
    else await call.resolve(answer ?? null);
    if (effect) await this.ground.page.setViewportSize(effect(args));
  }
}

class Ground {
  constructor(context, page, view, allowConsole) {
    Object.assign(this, { context, page, view, allowConsole });
    this.native = new FakeNative(this, view);
    this.violations = [];
    this.consoleErrors = [];
    this.pageErrors = [];
    this.outside = [];
    this.held = new Map();
    this.inflight = new Set();
  }

  get clock() { return this.page.clock; }

  async settle(call, ok, value) {
    assert.ok(!call.answered, `${call.cmd} #${call.id} is answered twice`);
    call.answered = true;
    // Native code answers once a listen's registration stands.
    if (ok && call.cmd === 'event:listen') this.native.listening.add(call.args.event);
    const job = this.page.evaluate(([id, o, v]) => window.__velmorinIpc.settle(id, o, v),
      [call.id, ok, value ?? null]);
    this.inflight.add(job);
    try {
      await job;
    } finally {
      this.inflight.delete(job);
    }
  }

  // Calls a page function the way native code does ("window.f && window.f(arg)").
  async callPage(name, ...args) {
    return this.page.evaluate(([n, a]) => window[n] && window[n](...a), [name, args]);
  }

  // Lets a held asset through.
  release(path) {
    const h = this.held.get(path);
    assert.ok(h, `${path} is not held`);
    h.release();
  }

  // Waits until everything the page has posted has reached the fake and been answered.
  async settled() {
    for (let round = 0; round < 3; ++round) {
      await this.page.evaluate(() => window.__velmorinGroundIdle());
      await Promise.allSettled([...this.inflight]);
    }
  }

  assertClean() {
    const problems = [
      ...this.violations.map((v) => `policy violation: ${v}`),
      ...this.pageErrors.map((e) => `page error: ${e}`),
      ...this.consoleErrors.map((e) => `console error: ${e}`),
      ...this.outside.map((u) => `request outside the asset table: ${u}`),
      ...this.native.problems.map((p) => `native call: ${p}`),
    ];
    assert.deepEqual(problems, [], 'the page broke the rules of the ground');
  }

  async close() {
    for (const h of this.held.values()) h.release();
    await this.context.close();
  }
}

// Opens one page of the table in a fresh browser context.
//   page: the table path ("/strip.html"); view: a key of VIEWS
//   seed: the object native code places as __velmorinSeed (omit for none)
//   answers: { cmd: answer } for the fake native side (see FakeNative.answer)
//   hold: asset paths whose answer waits for ground.release(path)
//   clock: { time, running }: the fake clock is always installed before the load and stands
//          at `time` (a fixed default) until the test moves it, unless `running` is true
//   allowConsole: regular expressions of console errors the page itself writes
//   contextOptions: more options of the browser context (deviceScaleFactor, reducedMotion, …)
//   init: more initialisation scripts (functions or texts), run after the ground's own
export async function openPage({ page: path, view = 'main', seed, answers = {}, hold = [],
  clock = {}, allowConsole = [], contextOptions = {}, init = [] } = {}) {
  const served = assetTable();
  const b = await launch();
  assert.ok(VIEWS[view], `unknown view ${view}`);
  const context = await b.newContext({ viewport: VIEWS[view].size ?? DEFAULT_VIEWPORT, ...contextOptions });
  const page = await context.newPage();
  const g = new Ground(context, page, VIEWS[view], allowConsole);
  for (const [cmd, a] of Object.entries(answers)) g.native.answer(cmd, a);

  for (const p of hold) {
    let release;
    const gate = new Promise((r) => { release = r; });
    g.held.set(p, { gate, release });
  }

  await context.route('**/*', async (route) => {
    const url = new URL(route.request().url());
    if (url.origin !== ORIGIN) {
      g.outside.push(url.href);
      await route.abort();
      return;
    }
    let asset = served.assets[url.pathname];
    if (!asset) {
      // The shell would answer with the main page; a page that asks for it has a broken link.
      g.outside.push(url.href);
      asset = served.fallback;
    }
    const h = g.held.get(url.pathname);
    if (h) await h.gate;
    const headers = { 'content-type': asset.type };
    if (asset.policy) headers['content-security-policy'] = asset.policy;
    try {
      await route.fulfill({ status: asset.status, headers, body: Buffer.from(asset.body, 'base64') });
    } catch {
      // The context closed while the asset was held.
    }
  });

  await page.exposeBinding('__velmorinGround', async (_source, kind, data) => {
    if (kind === 'post') await g.native.receive(data);
    else if (kind === 'csp') g.violations.push(data);
    else if (kind === 'ask') g.native.asks.push(data);
  });
  page.on('pageerror', (err) => g.pageErrors.push(err.message));
  page.on('console', (msg) => {
    if (msg.type() !== 'error') return;
    const text = msg.text();
    if (!g.allowConsole.some((re) => re.test(text))) g.consoleErrors.push(text);
  });

  // As the shell does: the transport first, then the seed; then the test's own hooks.
  await page.addInitScript({ content: served.transport });
  if (seed !== undefined) {
    await page.addInitScript({ content: `window.__velmorinSeed = ${JSON.stringify(seed)};` });
  }
  await page.addInitScript(() => {
    const binding = window.__velmorinGround;
    const unsettled = new Set();
    const report = (kind, data) => {
      const sent = binding(kind, data);
      unsettled.add(sent);
      sent.finally(() => unsettled.delete(sent));
    };
    window.__velmorinGroundIdle = () => Promise.allSettled([...unsettled]);
    window.__velmorinIpc.post = (json) => { report('post', json); };
    document.addEventListener('securitypolicyviolation', (e) => {
      report('csp', `${e.violatedDirective} blocked ${e.blockedURI || '(inline)'} in ${e.sourceFile || e.documentURI}`);
    });
    // Native code cancels every velmorin-desktop navigation and acts on it; so does the fake.
    navigation.addEventListener('navigate', (e) => {
      if (e.destination.url.startsWith('velmorin-desktop:')) {
        e.preventDefault();
        report('ask', e.destination.url);
      }
    });
  });
  for (const script of init) {
    await page.addInitScript(typeof script === 'string' ? { content: script } : script);
  }
  // The page's time stands still until the test moves it (runFor, fastForward, resume).
  const start = clock.time ?? new Date('2025-06-02T09:00:00Z');
  // The installed clock runs until it is paused, and pausing refuses to go back: installed a
  // minute early, a loaded machine cannot carry it past the start before the pause.
  const installAt = clock.running ? start : new Date(new Date(start).getTime() - 60_000);
  await page.clock.install({ ...clock, time: installAt });
  if (!clock.running) await page.clock.pauseAt(start);
  await page.goto(ORIGIN + path, { waitUntil: hold.length ? 'commit' : 'load' });
  return g;
}
