// Catches clicks on magnet links in pages and hands them to Brindlex through
// the background script. A magnet link is no download the browser could report,
// so it is caught where it is clicked. When the take-over is off, or Brindlex
// does not take the link, the click goes on to the browser as if nothing
// had caught it.
//
// It also tells the background script the referrer policy of a link the user
// opens the context menu on (the link's own, or the page's meta tag): the
// menu's "使用 Brindlex 下载" sends the referrer the browser itself would.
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

  function anchorOf(ev, pred) {
    for (const el of ev.composedPath()) {
      if (!(el instanceof Element)) continue;
      const tag = el.localName;
      if ((tag === 'a' || tag === 'area') && typeof el.href === 'string' && pred(el.href)) return el;
    }
    return null;
  }
  const magnetAnchor = ev => anchorOf(ev, h => /^magnet:/i.test(h));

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

  // The policy in force for a link: rel="noreferrer", its referrerpolicy
  // attribute, the page's last <meta name="referrer">; '' leaves it to the
  // page's header or the browser's default.
  function policyOf(anchor) {
    if (/(^|\s)noreferrer(\s|$)/i.test(anchor.getAttribute('rel') || '')) return 'no-referrer';
    const own = (anchor.getAttribute('referrerpolicy') || '').trim();
    if (own) return own;
    const metas = document.querySelectorAll('meta[name="referrer" i]');
    return metas.length ? String(metas[metas.length - 1].content || '') : '';
  }

  window.addEventListener('contextmenu', ev => {
    const anchor = anchorOf(ev, h => /^(https?|ftp):/i.test(h));
    if (!anchor) return;
    try {
      api.runtime.sendMessage({type: 'bdx-link-policy', href: anchor.href, policy: policyOf(anchor)}).catch(() => {});
    } catch {
      // The extension was reloaded or removed under this page.
    }
  }, true);
})();
