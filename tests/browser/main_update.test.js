// The main page's update view: what it says in each state, the download's progress, the refusals.
import assert from 'node:assert/strict';
import { after } from 'node:test';

import { HOLD, closeBrowser, test } from './lib/ground.js';
import { click, quiet, read, shownView, updateView, withMain } from './lib/mainpage.js';

after(closeBrowser);

const IDS = ['update-title', 'update-lede', 'update-notes-card', 'update-error', 'update-progress',
  'update-progress-label', 'update-install', 'update-check', 'update-later'];

// Text of each element that shows, null for one that is hidden; the notes exactly as set.
async function view(p) {
  const r = await read(p, ...IDS, 'version-summary');
  const out = Object.fromEntries(IDS.map((id) => [id.replace(/^update-/, ''), r[id].hidden ? null : r[id].text]));
  out.notes = await p.page.evaluate(() => document.getElementById('update-notes').textContent);
  out.version = r['version-summary'].text;
  return out;
}

const barWidth = (p) => p.page.evaluate(() => document.getElementById('update-progress-bar').style.width);
const DOWNLOADING = 'Downloading. Velmorin will restart on its own when it\'s ready.';
const OFFER = 'You\'re on 0.1.17. Updating takes a few seconds and restarts Velmorin — your shortcut and settings are kept.';

async function showUpdate(p) {
  await p.native.emit('app://navigate', 'update');
  await quiet(p);
}

test('the view and the settings version line follow the update state', async () => {
  const base = { title: null, lede: null, 'notes-card': null, error: null, progress: null, 'progress-label': null,
    install: null, check: null, later: 'Not now' };
  const cases = [
    [updateView({ available: true, version: '0.2.0', notes: 'Faster start.\n  Kept:   spacing' }), {
      ...base, title: 'Velmorin 0.2.0 is available', lede: OFFER, 'notes-card': 'What\'s new Faster start. Kept: spacing',
      install: 'Update now', notes: 'Faster start.\n  Kept:   spacing', version: 'Version 0.1.17 — 0.2.0 is available.',
    }],
    [updateView({ available: true, version: '0.2.0', installing: true, notes: 'N' }), {
      ...base, title: 'Velmorin 0.2.0 is available', lede: 'Downloading the update.', 'notes-card': 'What\'s new N',
      progress: '', 'progress-label': DOWNLOADING, notes: 'N', version: 'Version 0.1.17 — 0.2.0 is available.',
    }],
    [updateView({ available: true, version: '0.2.0', notes: null }), {
      ...base, title: 'Velmorin 0.2.0 is available', lede: OFFER, install: 'Update now', notes: '',
      version: 'Version 0.1.17 — 0.2.0 is available.',
    }],
    [updateView({ available: true, version: '0.2.0', notes: '', error: 'offline' }), {
      ...base, title: 'Velmorin 0.2.0 is available', lede: OFFER, install: 'Update now', notes: '',
      version: 'Version 0.1.17 — 0.2.0 is available.',
    }],
    [updateView({ error: 'the manifest <could not> be read' }), {
      ...base, title: 'Couldn\'t check for updates', lede: 'This computer is running 0.1.17. It may just be offline.',
      error: 'Couldn\'t check for updates. the manifest <could not> be read', check: 'Check again', notes: '',
      version: 'Version 0.1.17. Couldn\'t check for updates.',
    }],
    [updateView({ error: '' }), {
      ...base, title: 'Velmorin is up to date', lede: 'You\'re running 0.1.17, the latest version.', check: 'Check again',
      notes: '', version: 'Version 0.1.17 — up to date.',
    }],
  ];
  let answer = null;
  await withMain({ answers: { update_status: () => answer } }, async (p) => {
    for (const [state, expected] of cases) {
      answer = state;
      await showUpdate(p);
      assert.deepEqual(await view(p), expected, JSON.stringify(state));
    }
    assert.equal(await p.page.evaluate(() => getComputedStyle(document.getElementById('update-notes')).whiteSpace), 'pre-wrap');
  });
});

test('until "update_status" answers, the view shows only its mark-up and "Not now"', async () => {
  await withMain({ answers: { update_status: HOLD } }, async (p) => {
    await showUpdate(p);
    assert.equal(await shownView(p), 'update');
    const now = await view(p);
    assert.deepEqual([now.title, now.lede, now.install, now.check, now.later, now.version],
      ['Checking for updates…', '', null, null, 'Not now', 'Checking…']);
  });
});

test('progress moves the bar by the share downloaded; without a total it stands at a third', async () => {
  await withMain({ answers: { update_status: updateView({ available: true, version: '0.2.0' }) } }, async (p) => {
    await showUpdate(p);
    assert.equal((await view(p)).install, 'Update now');
    // Halves go upward, also where the share is no exact binary fraction (23 of 40 is 57.5).
    const cases = [[[1, 3], '33%'], [[2, 3], '67%'], [[1, 200], '1%'], [[5, 3], '100%'], [[7, null], '33%'],
      [[7, 0], '33%'], [[1, 8], '13%'], [[23, 40], '58%'], [[29, 200], '15%'], [[1, 200 * 1000], '0%'],
      [[199, 200], '100%'], [[397, 400], '99%'], [[0, 10], '0%'], [[10, 10], '100%'],
      [[2 ** 40 + 1, 2 ** 41], '50%']];
    for (const [payload, width] of cases) {
      await p.native.emit('update://progress', payload);
      assert.equal(await barWidth(p), width, JSON.stringify(payload));
    }
    // The first event of an install native code started took the view over from the offer.
    const now = await view(p);
    assert.deepEqual([now.progress, now['progress-label'], now.install, now.lede],
      ['', DOWNLOADING, null, 'Downloading the update.']);
  });
});

test('a progress event moves the bar whatever view is on screen', async () => {
  await withMain({}, async (p) => {
    assert.equal(await shownView(p), 'settings');
    await p.native.emit('update://progress', [5, 10]);
    assert.equal(await barWidth(p), '50%');
  });
});

test('"Update now" shows the download; a refusal shows its text and brings the offer back', async () => {
  const refusals = ['There is no update to install.', 'The update could not be installed. <signature> & more'];
  await withMain({ answers: { update_status: updateView({ available: true, version: '0.2.0' }), install_update: HOLD } }, async (p) => {
    await showUpdate(p);
    for (const refusal of refusals) {
      await click(p, '#update-install');
      const installing = await p.native.nextCall('install_update');
      let now = await view(p);
      assert.deepEqual([now.install, now.progress, now['progress-label'], now.error, now.lede],
        [null, '', DOWNLOADING, null, OFFER]);
      // The lede keeps the offer: the track already shows when the events arrive.
      await p.native.emit('update://progress', [40, 100]);
      assert.equal((await view(p)).lede, OFFER);

      await installing.reject(refusal);
      await quiet(p);
      now = await view(p);
      assert.deepEqual([now.error, now.progress, now['progress-label'], now.install, now.title, now.lede],
        [refusal, null, null, 'Update now', 'Velmorin 0.2.0 is available', OFFER]);
      // Nothing resets the bar.
      assert.equal(await barWidth(p), '40%');
    }
  });
});

test('an install native code started that failed shows as a refused one, now or when the view opens later', async () => {
  const failure = 'The update could not be installed. The update\'s signature does not match its file.';
  let answer = updateView({ available: true, version: '0.2.0' });
  await withMain({ answers: { update_status: () => answer } }, async (p) => {
    // Shown at "update" just before the install started, then its progress.
    await showUpdate(p);
    await p.native.emit('update://progress', [40, 100]);
    let now = await view(p);
    assert.deepEqual([now.progress, now['progress-label'], now.install, now.error],
      ['', DOWNLOADING, null, null]);

    // It fails: native code sends the page to the update view again.
    answer = updateView({ available: true, version: '0.2.0', install_error: failure });
    await showUpdate(p);
    now = await view(p);
    assert.deepEqual([now.error, now.progress, now['progress-label'], now.install, now.title, now.lede],
      [failure, null, null, 'Update now', 'Velmorin 0.2.0 is available', OFFER]);
    assert.equal(now.version, 'Version 0.1.17 — 0.2.0 is available.');

    // Opened later from the settings view, it says the same, a failed check besides.
    answer = updateView({ available: true, version: '0.2.0', install_error: failure, error: 'offline' });
    await p.native.emit('app://navigate', 'settings');
    await quiet(p);
    await click(p, '#review-update');
    await quiet(p);
    now = await view(p);
    assert.deepEqual([now.error, now.progress, now.install], [failure, null, 'Update now']);

    // While an install runs, or with none available, nothing of it shows.
    for (const state of [updateView({ available: true, version: '0.2.0', installing: true, install_error: failure }),
      updateView({ install_error: failure })]) {
      answer = state;
      await showUpdate(p);
      assert.equal((await view(p)).error, null, JSON.stringify(state));
    }
  });
});

test('"Check again" says it is checking and waits for the window to be shown', async () => {
  await withMain({ answers: { show_main: HOLD } }, async (p) => {
    await showUpdate(p);
    await click(p, '#update-check');
    const showing = await p.native.nextCall('show_main');
    const r = await read(p, 'update-title', 'update-lede', 'update-check');
    assert.deepEqual([r['update-title'].text, r['update-lede'].text, r['update-check'].disabled],
      ['Checking for updates…', '', true]);
    await showing.resolve(null);
    await quiet(p);
    assert.equal((await read(p, 'update-check'))['update-check'].disabled, false);
  });
});
