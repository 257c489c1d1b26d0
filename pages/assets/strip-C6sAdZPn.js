import './modulepreload-polyfill-B5Qt9EMX.js';

const ASK = 'velmorin-desktop://window/';

// Native code cancels the navigation and acts on the ask, so the strip never leaves its page.
function askWindow(ask) {
  window.location.href = ASK + ask;
}

const settings = document.getElementById('settings');
const width = document.getElementById('width');
settings.addEventListener('click', () => askWindow('settings'));
width.addEventListener('click', () => askWindow('width'));

function setWidth(narrow) {
  document.body.dataset.width = narrow ? 'narrow' : 'wide';
  const label = narrow ? 'Back to full width' : 'Make this window narrower';
  width.title = label;
  width.setAttribute('aria-label', label);
}

function setTheme(theme) {
  document.documentElement.dataset.theme = theme ?? 'dark';
}

const seed = window.__velmorinSeed ?? {};
setWidth(seed.restoresNext ?? false);
setTheme(seed.theme ?? 'dark');

window.__velmorinWidth = setWidth;
window.__velmorinTheme = setTheme;
