// What the dictation bar's tests share: the page, the answers native code gives by default, and
// readings of what the bar shows.
import { withPage } from './ground.js';

export const SCRIPT = '/assets/overlay-Cuuw9zL_.js';

export const EMPTY_BAR = { templates: [], folders: [], note_template_id: null, template_applies: true };

export const BRAND = 'rgb(16, 185, 129)';
export const INK_DIM = 'rgba(244, 246, 248, 0.55)';

// Opens the bar page as the bar window shows it; `answers` add to or replace the defaults.
export function withBar(options, body) {
  const { answers = {}, ...rest } = options;
  return withPage({
    page: '/overlay.html',
    view: 'overlay',
    ...rest,
    answers: {
      bar: EMPTY_BAR,
      stop_dictation: null,
      hide_overlay: null,
      set_picker_open: null,
      set_template: null,
      copy_dictation: true,
      ...answers,
    },
  }, async (p) => {
    // The script's last step: the first BarView has been asked for.
    await p.native.nextCall('bar');
    await p.settled();
    await body(p);
  });
}

export async function state(p, status, message) {
  const payload = message === undefined ? { status } : { status, message };
  await p.native.emit('dictation://state', payload);
  await p.settled();
}

// Everything the bar shows, read the way a user would see it.
export function look(page) {
  return page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    const shown = (el) => el.checkVisibility();
    const bar = $('bar');
    const preview = $('preview');
    const spans = [...$('wave').children];
    return {
      status: bar.dataset.status,
      text: shown($('status')) ? $('status').textContent : null,
      timer: shown($('timer')) ? $('timer').textContent : null,
      wave: shown($('wave')) ? getComputedStyle(spans[0]).backgroundColor : null,
      pill: shown($('picker')) ? $('template-label').textContent : null,
      discard: shown($('discard')),
      copy: shown($('copy')),
      bubble: shown(preview)
        ? { tone: preview.dataset.tone ?? '', final: $('preview-final').textContent, interim: $('preview-interim').textContent }
        : null,
      collapsed: bar.dataset.collapsed === 'true',
      orb: !$('orb').hidden,
    };
  });
}

export function waveHeights(page) {
  return page.evaluate(() => [...document.getElementById('wave').children].map((s) => s.style.height));
}

// The centre of an element, in viewport coordinates.
export async function centre(page, selector) {
  const box = await page.locator(selector).boundingBox();
  return [box.x + box.width / 2, box.y + box.height / 2];
}
