// The bar's template picker: the tree of folders and templates, search, the keyboard, the
// choice, opening with the window grown by native code, and every way it closes.
import assert from 'node:assert/strict';
import { after } from 'node:test';

import { HOLD, closeBrowser, test } from './lib/ground.js';
import { EMPTY_BAR, centre, state, withBar } from './lib/overlay.js';

after(closeBrowser);

const FOLDERS = [
  { id: 1, name: 'Clinic', parent_id: null },
  { id: 2, name: 'Follow-ups', parent_id: 1 },
  { id: 3, name: 'Empty', parent_id: null },
  { id: 4, name: 'Hollow', parent_id: null },
  { id: 5, name: 'Inner', parent_id: 4 },
  { id: 6, name: 'Deep', parent_id: null },
  { id: 7, name: 'Middle', parent_id: 6 },
  { id: 9, name: 'Orphaned', parent_id: 99 },
];
const TEMPLATES = [
  { id: 10, name: 'SOAP note', folder_id: null },
  { id: 11, name: 'Progress note', folder_id: 1 },
  { id: 12, name: 'Post-op check', folder_id: 2 },
  { id: 13, name: 'Deep note', folder_id: 7 },
  { id: 14, name: 'Lost one', folder_id: 42 },
  { id: 15, name: 'Orphan note', folder_id: 9 },
  { id: 16, name: '<b>Bold</b> & co', folder_id: null },
];
const VIEW = { templates: TEMPLATES, folders: FOLDERS, note_template_id: 12, template_applies: true };

// The rows as text: "name" for an option (marked * when selected, > when highlighted),
// "[name count]" or "[name count +]" for a collapsed folder, indented two spaces per depth.
function rows(page) {
  return page.evaluate(() => [...document.getElementById('template-list').children].map((li) => {
    if (li.classList.contains('item')) {
      const depth = Number(li.style.getPropertyValue('--depth'));
      const marks = (li.getAttribute('aria-selected') === 'true' ? '*' : '') + (li.dataset.active === 'true' ? '>' : '');
      return `${'  '.repeat(depth)}${li.querySelector('.item-name').textContent}${marks ? ` ${marks}` : ''}`;
    }
    const head = li.querySelector('.folder-head');
    const depth = Number(head.style.getPropertyValue('--depth'));
    const collapsed = head.getAttribute('aria-expanded') === 'false' ? ' +' : '';
    return `${'  '.repeat(depth)}[${head.querySelector('.folder-name').textContent} ${head.querySelector('.folder-count').textContent}${collapsed}]`;
  }));
}

const pill = (page) => page.evaluate(() => ({
  label: document.getElementById('template-label').textContent,
  title: document.getElementById('template-button').title,
  expanded: document.getElementById('template-button').getAttribute('aria-expanded'),
}));
const menuOpen = (page) => page.evaluate(() => !document.getElementById('template-menu').hidden);
const focused = (page) => page.evaluate(() => {
  const a = document.activeElement;
  return a && a !== document.body ? a.id : null;
});
const emptyShown = (page) => page.evaluate(() => !document.getElementById('template-empty').hidden);

async function openMenu(p) {
  await p.page.click('#template-button');
  await p.settled();
}

test('the pill names the template in force, with its folders in the title', async () => {
  const cases = [
    [12, 'Post-op check', 'Clinic / Follow-ups / Post-op check'],
    [13, 'Deep note', 'Deep / Middle / Deep note'],
    [14, 'Lost one', 'Lost one'],
    [15, 'Orphan note', 'Orphaned / Orphan note'],
    [16, '<b>Bold</b> & co', '<b>Bold</b> & co'],
    [null, 'Plain dictation', 'Note template'],
    [999, 'Plain dictation', 'Note template'],
  ];
  await withBar({ answers: { bar: VIEW } }, async (p) => {
    for (const [id, label, title] of cases) {
      await p.native.answer('bar', { ...VIEW, note_template_id: id });
      await p.native.emit('dictation://bar');
      await p.settled();
      assert.deepEqual(await pill(p.page), { label, title, expanded: 'false' }, `template ${id}`);
    }
    // A template id that names nothing marks no row.
    await openMenu(p);
    assert.deepEqual((await rows(p.page)).filter((r) => r.includes('*')), []);
  });
});

test('the menu lists the tree: top-level templates, then folders, empty ones left out', async () => {
  await withBar({ answers: { bar: VIEW } }, async (p) => {
    await openMenu(p);
    assert.deepEqual(await rows(p.page), [
      'Plain dictation',
      'SOAP note',
      'Lost one',
      '<b>Bold</b> & co',
      '[Clinic 2]',
      '  Progress note',
      '  [Follow-ups 1]',
      '    Post-op check *>',
      '[Deep 1]',
      '  [Middle 1]',
      '    Deep note',
      '[Orphaned 1]',
      '  Orphan note',
    ]);
    assert.equal(await emptyShown(p.page), false);
    const marks = await p.page.evaluate(() => {
      const list = document.getElementById('template-list');
      return {
        roles: [...new Set([...list.children].map((li) => li.getAttribute('role')))],
        ids: [...list.querySelectorAll('li.item')].map((li) => li.dataset.id),
        markup: list.querySelectorAll('b').length,
        menu: [document.getElementById('template-menu').getAttribute('role'), document.getElementById('template-search').placeholder],
      };
    });
    assert.deepEqual(marks.roles, ['option', 'presentation']);
    assert.deepEqual(marks.ids, ['', '10', '14', '16', '11', '12', '13', '15']);
    assert.equal(marks.markup, 0, 'names are text, never mark-up');
    assert.deepEqual(marks.menu, ['dialog', 'Search templates']);
  });
});

test('without templates the menu lists only "Plain dictation"; a search adds "No template matches."', async () => {
  await withBar({}, async (p) => {
    await openMenu(p);
    assert.deepEqual(await rows(p.page), ['Plain dictation *>']);
    assert.equal(await emptyShown(p.page), false);
    await p.page.fill('#template-search', 'anything');
    assert.deepEqual(await rows(p.page), ['Plain dictation *>']);
    assert.equal(await emptyShown(p.page), true);
  });
});

test('search: the path counts, case and surrounding spaces do not, and every shown folder opens', async () => {
  await withBar({ answers: { bar: VIEW } }, async (p) => {
    await openMenu(p);
    // Collapse Clinic first: a search opens it anyway.
    await p.page.click('.folder-head >> text=Clinic');
    assert.ok((await rows(p.page)).includes('[Clinic 2 +]'));

    const cases = [
      ['CLIN ', ['Plain dictation >', '[Clinic 2]', '  Progress note', '  [Follow-ups 1]', '    Post-op check *'], false],
      ['follow', ['Plain dictation >', '[Clinic 1]', '  [Follow-ups 1]', '    Post-op check *'], false],
      ['note', ['Plain dictation >', 'SOAP note', '[Clinic 1]', '  Progress note', '[Deep 1]', '  [Middle 1]', '    Deep note',
        '[Orphaned 1]', '  Orphan note'], false],
      ['/ deep', ['Plain dictation >', '[Deep 1]', '  [Middle 1]', '    Deep note'], false],
      ['p / mid', ['Plain dictation >', '[Deep 1]', '  [Middle 1]', '    Deep note'], false],
      ['<b>', ['Plain dictation >', '<b>Bold</b> & co'], false],
      ['zzz', ['Plain dictation >'], true],
      // All spaces is no search: Clinic stays collapsed, no empty text.
      ['   ', ['Plain dictation >', 'SOAP note', 'Lost one', '<b>Bold</b> & co', '[Clinic 2 +]', '[Deep 1]', '  [Middle 1]',
        '    Deep note', '[Orphaned 1]', '  Orphan note'], false],
    ];
    for (const [text, expected, empty] of cases) {
      await p.page.fill('#template-search', text);
      assert.deepEqual(await rows(p.page), expected, `search "${text}"`);
      assert.equal(await emptyShown(p.page), empty, `empty text for "${text}"`);
    }
  });
});

test('the highlight: the template in force, kept while it matches, else "Plain dictation"', async () => {
  await withBar({ answers: { bar: VIEW } }, async (p) => {
    await openMenu(p);
    const active = async () => (await rows(p.page)).find((r) => r.endsWith('>'))?.replace(/ \*?>$/, '').trim();
    assert.equal(await active(), 'Post-op check');
    await p.page.fill('#template-search', 'post');
    assert.equal(await active(), 'Post-op check');
    await p.page.fill('#template-search', 'soap');
    assert.equal(await active(), 'Plain dictation');

    // Arrows move over option rows only, and stop at both ends.
    await p.page.fill('#template-search', '');
    const walk = [];
    for (const key of ['ArrowUp', 'ArrowDown', 'ArrowDown', 'ArrowDown', 'ArrowDown', 'ArrowDown', 'ArrowDown', 'ArrowDown',
      'ArrowDown', 'ArrowDown', 'ArrowUp']) {
      await p.page.press('#template-search', key);
      walk.push(await active());
    }
    assert.deepEqual(walk, ['Plain dictation', 'SOAP note', 'Lost one', '<b>Bold</b> & co', 'Progress note', 'Post-op check',
      'Deep note', 'Orphan note', 'Orphan note', 'Orphan note', 'Deep note']);
    assert.equal(await p.page.inputValue('#template-search'), '', 'the arrows typed nothing');

    // The pointer highlights too.
    await p.page.hover('li.item >> text=SOAP note');
    assert.equal(await active(), 'SOAP note');

    // A template in a collapsed folder: the menu opens on "Plain dictation", and Enter picks it.
    await p.page.click('.folder-head >> text=Clinic');
    await p.page.press('#template-search', 'Escape');
    await p.settled();
    assert.equal(await menuOpen(p.page), false);
    await openMenu(p);
    assert.equal(await p.page.inputValue('#template-search'), '', 'the search is cleared on opening');
    assert.ok((await rows(p.page)).includes('[Clinic 2 +]'), 'collapsed folders are remembered');
    assert.equal(await active(), 'Plain dictation');
    await p.page.press('#template-search', 'Enter');
    await p.settled();
    assert.deepEqual(p.native.callsOf('set_template').map((c) => c.args), [{ noteTemplateId: null }]);
    assert.deepEqual(await pill(p.page), { label: 'Plain dictation', title: 'Note template', expanded: 'false' });
  });
});

test('a folder row collapses and opens; under a search it stays open until the search is cleared', async () => {
  await withBar({ answers: { bar: VIEW } }, async (p) => {
    await openMenu(p);
    await p.page.click('.folder-head >> text=Deep');
    assert.deepEqual((await rows(p.page)).slice(8), ['[Deep 1 +]', '[Orphaned 1]', '  Orphan note']);
    await p.page.click('.folder-head >> text=Deep');
    assert.deepEqual((await rows(p.page)).slice(8, 11), ['[Deep 1]', '  [Middle 1]', '    Deep note']);

    await p.page.fill('#template-search', 'deep');
    await p.page.click('.folder-head >> text=Middle');
    assert.deepEqual(await rows(p.page), ['Plain dictation >', '[Deep 1]', '  [Middle 1]', '    Deep note']);
    await p.page.fill('#template-search', '');
    assert.ok((await rows(p.page)).includes('  [Middle 1 +]'));
    // The keyboard stayed in the search field through the clicks.
    assert.equal(await focused(p.page), 'template-search');
    assert.equal(await menuOpen(p.page), true);
  });
});

test('choosing a row sends set_template, shows the choice at once and closes the menu', async () => {
  await withBar({ answers: { bar: VIEW, set_template: HOLD } }, async (p) => {
    await openMenu(p);
    await p.page.click('li.item >> text=Deep note');
    await p.settled();
    assert.deepEqual(p.native.callsOf('set_template').map((c) => c.args), [{ noteTemplateId: 13 }]);
    assert.deepEqual(await pill(p.page), { label: 'Deep note', title: 'Deep / Middle / Deep note', expanded: 'false' });
    assert.equal(await menuOpen(p.page), false);
    assert.deepEqual(p.native.callsOf('set_picker_open').map((c) => c.args), [{ open: true }, { open: false }]);

    await openMenu(p);
    await p.page.click('li.item >> text=Plain dictation');
    await p.settled();
    assert.deepEqual(p.native.callsOf('set_template').at(-1).args, { noteTemplateId: null });
    assert.deepEqual(await pill(p.page), { label: 'Plain dictation', title: 'Note template', expanded: 'false' });

    // Native's dictation://bar brings the stored choice back.
    await p.native.answer('bar', { ...VIEW, note_template_id: 11 });
    await p.native.emit('dictation://bar');
    await p.settled();
    assert.deepEqual(await pill(p.page), { label: 'Progress note', title: 'Clinic / Progress note', expanded: 'false' });
  });
});

test('opening grows the window upward; the menu sits 8 px above the bar, right edge on the pill', async () => {
  await withBar({ answers: { bar: VIEW } }, async (p) => {
    await state(p, 'listening');
    assert.deepEqual(p.page.viewportSize(), { width: 830, height: 132 });
    await openMenu(p);
    assert.deepEqual(p.native.callsOf('set_picker_open').map((c) => c.args), [{ open: true }]);
    assert.deepEqual(p.page.viewportSize(), { width: 830, height: 440 });
    const place = await p.page.evaluate(() => {
      const r = (id) => document.getElementById(id).getBoundingClientRect();
      const menu = getComputedStyle(document.getElementById('template-menu'));
      return {
        menuRight: r('template-menu').right, pillRight: r('template-button').right,
        menuBottom: r('template-menu').bottom, barTop: r('bar').top, barBottom: r('bar').bottom,
        height: r('template-menu').height, width: r('template-menu').width,
        maxHeight: menu.maxHeight, position: menu.position, zIndex: menu.zIndex,
      };
    });
    assert.ok(Math.abs(place.menuRight - place.pillRight) < 0.01);
    assert.ok(Math.abs(place.barTop - place.menuBottom - 8) < 0.01);
    assert.equal(place.barBottom, 440 - 14, 'the bar stays at the bottom');
    assert.equal(place.width, 300);
    assert.equal(place.maxHeight, `${440 - 88}px`);
    assert.ok(place.height <= 352);
    assert.deepEqual([place.position, place.zIndex], ['absolute', '2']);
    assert.equal(await focused(p.page), 'template-search');
    assert.equal((await pill(p.page)).expanded, 'true');

    await p.page.click('#template-button');
    await p.settled();
    assert.equal(await menuOpen(p.page), false);
    assert.deepEqual(p.native.callsOf('set_picker_open').map((c) => c.args), [{ open: true }, { open: false }]);
    assert.deepEqual(p.page.viewportSize(), { width: 830, height: 132 });
    assert.notEqual(await focused(p.page), 'template-search');
  });
});

test('the focus waits for set_picker_open and is given again 80 ms later', async () => {
  await withBar({ answers: { bar: VIEW, set_picker_open: HOLD } }, async (p) => {
    await p.page.click('#template-button');
    const open = await p.native.nextCall('set_picker_open');
    assert.equal(await menuOpen(p.page), true);
    assert.notEqual(await focused(p.page), 'template-search');
    await open.resolve(null);
    assert.equal(await focused(p.page), 'template-search');
    // The window became key only now: the second focus takes.
    await p.page.evaluate(() => document.getElementById('template-search').blur());
    await p.clock.runFor(80);
    assert.equal(await focused(p.page), 'template-search');
  });
});

test('a close while set_picker_open {open: true} is awaited ends closed, with no focus', async () => {
  await withBar({ answers: { bar: VIEW, set_picker_open: HOLD } }, async (p) => {
    await p.page.click('#template-button');
    const open = await p.native.nextCall('set_picker_open');
    await p.native.emit('dictation://close-picker');
    await p.settled();
    const close = await p.native.nextCall('set_picker_open');
    assert.deepEqual([open.args, close.args], [{ open: true }, { open: false }]);
    assert.deepEqual(p.page.viewportSize(), { width: 830, height: 132 });
    await close.resolve(null);
    await open.resolve(null);
    await p.clock.runFor(100);
    assert.equal(await menuOpen(p.page), false);
    assert.notEqual(await focused(p.page), 'template-search');
  });
});

test('a refused set_picker_open leaves the menu shown and the search field unfocused', async () => {
  await withBar({ answers: { bar: VIEW, set_picker_open: { reject: 'the bar window is gone' } } }, async (p) => {
    await openMenu(p);
    await p.clock.runFor(100);
    assert.equal(await menuOpen(p.page), true);
    assert.notEqual(await focused(p.page), 'template-search');
  });
});

test('the menu closes on Escape from native code, a press outside it and the pill, and the statuses of the end', async () => {
  await withBar({ answers: { bar: VIEW } }, async (p) => {
    const closes = [
      ['dictation://close-picker', async () => { await p.native.emit('dictation://close-picker'); }],
      ['Escape in the search field', async () => { await p.page.press('#template-search', 'Escape'); }],
      ['a press on the discard button', async () => { await p.page.mouse.click(...await centre(p.page, '#discard')); }],
      ['a press beside the bar', async () => { await p.page.mouse.click(5, 5); }],
      ...['processing', 'pasted', 'error', 'idle', 'preparing'].map((s) => [s, () => state(p, s)]),
    ];
    for (const [how, close] of closes) {
      await state(p, 'listening');
      await openMenu(p);
      assert.equal(await menuOpen(p.page), true, how);
      await close();
      await p.settled();
      assert.equal(await menuOpen(p.page), false, how);
      assert.deepEqual(p.native.callsOf('set_picker_open').at(-1).args, { open: false }, how);
      // Closing twice sends nothing more.
      await p.native.emit('dictation://close-picker');
      await p.settled();
      assert.deepEqual(p.native.callsOf('set_picker_open').at(-2).args, { open: true }, how);
    }
    // None of them discarded the dictation.
    assert.deepEqual(p.native.callsOf('stop_dictation').length, 1, 'only the press on discard');

    // Listening and paused, a press inside the menu, and a BarView hiding the pill leave it open.
    await state(p, 'listening');
    await openMenu(p);
    await state(p, 'paused');
    await state(p, 'listening');
    await p.page.click('.menu-search svg');
    await p.native.answer('bar', { ...VIEW, template_applies: false });
    await p.native.emit('dictation://bar');
    await p.settled();
    assert.equal(await p.page.evaluate(() => document.getElementById('picker').hidden), true);
    assert.equal(await menuOpen(p.page), true);
    assert.equal(p.native.callsOf('set_picker_open').at(-1).args.open, true);
  });
});

test('a new BarView while the menu is open rebuilds the rows and keeps the highlight', async () => {
  await withBar({ answers: { bar: VIEW } }, async (p) => {
    await openMenu(p);
    await p.page.press('#template-search', 'ArrowDown');
    await p.native.answer('bar', {
      ...VIEW, templates: [...TEMPLATES, { id: 17, name: 'New in clinic', folder_id: 1 }],
    });
    await p.native.emit('dictation://bar');
    await p.settled();
    const now = await rows(p.page);
    assert.ok(now.includes('  New in clinic'));
    assert.ok(now.includes('[Clinic 3]'));
    assert.equal(now.find((r) => r.endsWith('>')), '    Deep note >');

    await p.native.answer('bar', { ...EMPTY_BAR });
    await p.native.emit('dictation://bar');
    await p.settled();
    assert.deepEqual(await rows(p.page), ['Plain dictation *>']);
  });
});
