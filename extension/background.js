// Hands the browser's downloads, links chosen from the context menu and
// clicked magnet links to the running Brindlex.
//
// A download is paused first, then offered to the program; only when the
// program has added it is the browser's own download cancelled and removed
// from its list. When the program refuses or does not answer, the browser
// carries on where it paused, so a download is never lost and never fetched
// twice.
'use strict';

// Chrome runs this as a service worker and loads the shared part here; Firefox
// lists both files in its manifest.
if (typeof importScripts === 'function') importScripts('lib.js');

const api = globalThis.browser ?? globalThis.chrome;
const MENU_ID = 'brindlex-download-link';

async function loadSettings() {
  return bdxSettings(await api.storage.local.get(null));
}

function notify(message) {
  try {
    const r = api.notifications.create({
      type: 'basic',
      iconUrl: api.runtime.getURL('icons/icon-128.png'),
      title: 'Brindlex',
      message,
    });
    if (r && typeof r.catch === 'function') r.catch(() => {});
  } catch {
    // No notifications: the failure only shows in the browser keeping the download.
  }
}

// The browser continues its paused download. A download that cannot continue
// (some browsers cannot resume when the server has no ranges) starts afresh;
// it is marked as the extension's own, so it is not taken again.
async function giveBack(item) {
  try {
    await api.downloads.resume(item.id);
    return;
  } catch {
    // fall through
  }
  try {
    const [now] = await api.downloads.search({id: item.id});
    if (now && (now.state === 'complete' || (now.state === 'in_progress' && !now.paused))) return;
    await api.downloads.download({url: item.url});
  } catch {
    // Nothing more the extension can do; the entry stays in the browser's list.
    return;
  }
  // The stuck entry has been replaced by the new download.
  try {
    await api.downloads.cancel(item.id);
    await api.downloads.erase({id: item.id});
  } catch {
    // Harmless: a stopped entry stays in the list.
  }
}

// The cookies the browser would send to `url`, from the cookie store the
// download belongs to (Firefox names one per container; Chromium's profile has
// one), together with the link's own site's partitioned cookies where the
// browser keeps such.
async function cookiesFor(url, storeId) {
  if (!api.cookies) return [];
  const base = storeId ? {url, storeId} : {url};
  let list;
  try {
    list = await api.cookies.getAll(base);
  } catch {
    try {
      // Firefox with first-party isolation asks for the first party as well.
      list = await api.cookies.getAll({...base, firstPartyDomain: null});
    } catch {
      return [];
    }
  }
  try {
    const part = await api.cookies.getAll({...base, partitionKey: {topLevelSite: new URL(url).origin}});
    list = list.concat((part || []).filter(c => c && c.partitionKey));
  } catch {
    // No partitioned cookies in this browser.
  }
  return list;
}

// The names Chromium suggests for its downloads (the page's or the server's
// name, before the browser makes it unique in its folder), by download id.
// Firefox has no such event; its downloads carry their name from the start.
const suggested = new Map();
if (api.downloads.onDeterminingFilename) {
  api.downloads.onDeterminingFilename.addListener((item, suggest) => {
    suggested.set(item.id, item.filename);
    if (suggested.size > 100) suggested.delete(suggested.keys().next().value);
    suggest();  // the browser's own choice stands
  });
}

// The name the browser chose for a download: Firefox names it from the start;
// Chromium suggests it only after telling about the download, a moment later.
async function chosenName(item) {
  if (!api.downloads.onDeterminingFilename && item.filename) return item.filename;
  for (let i = 0; i < 20 && !suggested.has(item.id); i++) await new Promise(r => setTimeout(r, 50));
  if (suggested.has(item.id)) return suggested.get(item.id);
  try {
    const [now] = await api.downloads.search({id: item.id});
    return (now && now.filename) || item.filename || '';
  } catch {
    return item.filename || '';
  }
}

function userAgent() {
  return globalThis.navigator ? String(globalThis.navigator.userAgent || '') : '';
}

async function takeDownload(item) {
  const settings = await loadSettings();
  if (bdxKeepReason(item, settings, api.runtime.id) !== '') return;
  try {
    await api.downloads.pause(item.id);
  } catch {
    // Already finished, failed or gone: the browser keeps what it has.
    return;
  }
  const link = bdxDownloadURL(item);
  const context = bdxContext({
    cookies: await cookiesFor(link, item.cookieStoreId),
    referrer: item.referrer,
    userAgent: userAgent(),
    filename: await chosenName(item),
  });
  const r = await bdxAddLink(settings.port, link, BDX_TIMEOUT_MS, context);
  if (!r.ok) {
    await giveBack(item);
    // The user has a question waiting in the program; say where.
    if (r.pairing === 'pending') notify(r.error);
    return;
  }
  try {
    await api.downloads.cancel(item.id);
  } catch {
    // It may have been cancelled by the user meanwhile.
  }
  try {
    await api.downloads.erase({id: item.id});
  } catch {
    // Leaving a cancelled entry in the list is harmless.
  }
}

api.downloads.onCreated.addListener(item => {
  takeDownload(item).catch(() => {});
});

// Magnet links clicked in a page (see content.js). The answer tells the page
// whether to let the browser open the link itself instead.
api.runtime.onMessage.addListener((msg, sender, sendResponse) => {
  if (!msg || msg.type !== 'bdx-magnet' || typeof msg.url !== 'string') return false;
  (async () => {
    const settings = await loadSettings();
    if (!settings.enabled || !/^magnet:/i.test(msg.url)) return {ok: false};
    return bdxAddLink(settings.port, msg.url);
  })().then(r => sendResponse({ok: !!r.ok}), () => sendResponse({ok: false}));
  return true;
});

// The context-menu item is the user's explicit choice, so it works also while
// the automatic take-over is switched off, and says so when it fails.
async function downloadLink(link, pageUrl = '', tab = null) {
  // A private window's session is not handed to another program.
  if (tab && tab.incognito) {
    notify('隐私窗口中的链接请用浏览器自己下载');
    return;
  }
  const settings = await loadSettings();
  let context = null;
  if (/^https?:/i.test(link)) {
    context = bdxContext({
      cookies: await cookiesFor(link, tab && tab.cookieStoreId),
      referrer: pageUrl,
      userAgent: userAgent(),
    });
  }
  const r = await bdxAddLink(settings.port, link, BDX_TIMEOUT_MS, context);
  if (!r.ok) notify(r.reachable ? `Brindlex 未能添加：${r.error}` : r.error);
}

api.contextMenus.onClicked.addListener((info, tab) => {
  if (info.menuItemId === MENU_ID && info.linkUrl) {
    downloadLink(info.linkUrl, info.frameUrl || info.pageUrl || '', tab).catch(() => {});
  }
});

function createMenu() {
  const made = api.contextMenus.removeAll();
  const create = () => {
    api.contextMenus.create({id: MENU_ID, title: '使用 Brindlex 下载', contexts: ['link']}, () => {
      // Reading lastError keeps a duplicate id from being reported as unchecked.
      void api.runtime.lastError;
    });
  };
  if (made && typeof made.then === 'function') made.then(create, create);
  else create();
}

// Firefox: ask to be let in as soon as the extension runs, so the program's
// page shows the request before the first download is due.
async function askPairing() {
  if (!bdxNeedsPairing()) return;
  const settings = await loadSettings();
  await bdxPair(settings.port);
}

api.runtime.onInstalled.addListener(() => {
  createMenu();
  askPairing().catch(() => {});
});
api.runtime.onStartup.addListener(() => {
  createMenu();
  askPairing().catch(() => {});
});
