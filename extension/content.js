// Catches clicks on magnet links in pages and hands them to Brindlex through
// the background script. A magnet link is no download the browser could report,
// so it is caught where it is clicked. When the take-over is off, or Brindlex
// does not take the link, the click goes on to the browser as if nothing
// had caught it.
'use strict';

(() => {
  const api = globalThis.browser ?? globalThis.chrome;
  let enabled = true;
  // The click that gives a link back to the browser must not be caught again.
  let passing = null;

  api.storage.local.get('enabled').then(v => {
    enabled = v.enabled !== false;
  }, () => {});
  api.storage.onChanged.addListener((changes, area) => {
    if (area === 'local' && changes.enabled) enabled = changes.enabled.newValue !== false;
  });

  function magnetAnchor(ev) {
    for (const el of ev.composedPath()) {
      if (!(el instanceof Element)) continue;
      const tag = el.localName;
      if ((tag === 'a' || tag === 'area') && typeof el.href === 'string' && /^magnet:/i.test(el.href)) return el;
    }
    return null;
  }

  async function handOver(anchor, link) {
    let answer = null;
    try {
      answer = await api.runtime.sendMessage({type: 'bdx-magnet', url: link});
    } catch {
      // The extension was reloaded or removed under this page.
    }
    if (answer && answer.ok) return;
    passing = anchor;
    try {
      anchor.click();
    } finally {
      passing = null;
    }
  }

  window.addEventListener('click', ev => {
    // Only the user's own clicks: a page that clicks a magnet link from its
    // script gets the browser's usual handling (and its confirmation), not a
    // task added behind the user's back.
    if (!enabled || !ev.isTrusted || ev.defaultPrevented || ev.button !== 0) return;
    const anchor = magnetAnchor(ev);
    if (!anchor || anchor === passing) return;
    ev.preventDefault();
    handOver(anchor, anchor.href);
  }, true);
})();
