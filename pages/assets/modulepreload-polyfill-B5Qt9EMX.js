// Fetches a page's module-preload links ahead of use where the engine does not honour them
// itself. The policy refuses such fetches, and the modules then load through the imports.
(() => {
  const links = document.createElement('link').relList;
  if (links && links.supports && links.supports('modulepreload')) return;

  const preload = (link) => {
    if (link.ep) return;
    link.ep = true;
    const init = { credentials: link.crossOrigin === 'use-credentials' ? 'include' : 'same-origin' };
    if (link.integrity) init.integrity = link.integrity;
    if (link.referrerPolicy) init.referrerPolicy = link.referrerPolicy;
    fetch(link.href, init).catch(() => {});
  };

  for (const link of document.querySelectorAll('link[rel="modulepreload"]')) preload(link);
  new MutationObserver((changes) => {
    for (const change of changes) {
      for (const node of change.addedNodes) {
        if (node.tagName === 'LINK' && node.rel === 'modulepreload') preload(node);
      }
    }
  }).observe(document, { childList: true, subtree: true });
})();
