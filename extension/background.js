// Hands the browser's downloads, links chosen from the context menu and
// clicked magnet links to the running Brindlex.
//
// The browser keeps its download until Brindlex has it. The extension lets the
// download run and asks the program to take the link over, with the session
// the browser used; the program probes the link and answers only then. When
// it took it, the extension commits, and only after the program has the task
// in its list is the browser's download cancelled and removed from its list.
// A refusal, no answer in time, or a browser that finished first leaves the
// download to the browser untouched, and the program drops what it prepared:
// a download is never lost and never fetched twice. Nothing is ever started
// again in the browser: a new request would lack what the first one carried
// (a form's body, the page's referrer, a container).
'use strict';

// Chrome runs this as a service worker and loads the shared part here; Firefox
// lists both files in its manifest.
if (typeof importScripts === 'function') importScripts('lib.js');

const api = globalThis.browser ?? globalThis.chrome;
const action = api.action ?? api.browserAction;
const MENU_ID = 'brindlex-download-link';
const WEB = ['http://*/*', 'https://*/*'];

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
    // No notifications: the popup's list still tells where the download went.
  }
}

// Once per cause and minute: ten files that stay with the browser for one
// reason make one notification, not ten.
let notifying = Promise.resolve();
function notifyOnce(cause, message) {
  notifying = notifying.then(async () => {
    const {notifiedAt = {}} = await api.storage.local.get('notifiedAt');
    const now = Date.now();
    if (!bdxMayNotify(notifiedAt, cause, now)) return;
    await api.storage.local.set({notifiedAt: {...notifiedAt, [cause]: now}});
    notify(message);
  }).catch(() => {});
  return notifying;
}

// The list of the last hand-overs that the toolbar popup shows.
let remembering = Promise.resolve();
function remember(entry) {
  remembering = remembering.then(async () => {
    const {recent} = await api.storage.local.get('recent');
    await api.storage.local.set({recent: bdxRecentWith(recent, {at: Date.now(), ...entry})});
  }).catch(() => {});
  return remembering;
}

// The toolbar button's tooltip says how the last contact with the program went.
function showState(text) {
  try {
    const r = action && action.setTitle({title: text ? `Brindlex：${text}` : 'Brindlex'});
    if (r && typeof r.catch === 'function') r.catch(() => {});
  } catch {
    // no toolbar button
  }
}

// ---- what the browser sent: methods, redirects and referrers ----

// The requests that may turn into downloads, by request id: the method, the
// chain of addresses (the first asked for, then every redirect) and the
// Referer header the browser sent to each. The browser's referrer policy has
// already been applied to those, so they are exactly what it sends.
const requests = new Map();
const REQUEST_KEEP_MS = 120000;
const REQUEST_MAX = 300;
const DOCUMENT_TYPES = new Set(['main_frame', 'sub_frame', 'object', 'other']);

function trimRequests(now) {
  for (const [id, r] of requests) {
    if (requests.size <= REQUEST_MAX && now - r.at < REQUEST_KEEP_MS) break;
    requests.delete(id);
  }
}

function headerValue(headers, name) {
  for (const h of headers || []) if (String(h.name).toLowerCase() === name) return String(h.value ?? '');
  return null;
}

api.webRequest.onBeforeRequest.addListener(d => {
  if (!DOCUMENT_TYPES.has(d.type)) return;
  const now = Date.now();
  const known = requests.get(d.requestId);
  if (known) {
    if (known.chain[known.chain.length - 1] !== d.url) known.chain.push(d.url);
    return;
  }
  requests.set(d.requestId, {method: d.method, chain: [d.url], referers: {}, at: now});
  trimRequests(now);
}, {urls: WEB});

api.webRequest.onBeforeRedirect.addListener(d => {
  const r = requests.get(d.requestId);
  if (r && d.redirectUrl && r.chain[r.chain.length - 1] !== d.redirectUrl) r.chain.push(d.redirectUrl);
}, {urls: WEB});

// Chromium hands over the Referer only with 'extraHeaders'; Firefox knows no
// such option and gives every header anyway. A request that Chromium's
// download system makes (a link with a download attribute) shows almost none
// of its headers here: without the User-Agent among them, the list says
// nothing about the Referer, and the download's own referrer is used instead.
function onSentHeaders(d) {
  const r = requests.get(d.requestId);
  if (r && headerValue(d.requestHeaders, 'user-agent') !== null) {
    r.referers[d.url] = headerValue(d.requestHeaders, 'referer') ?? '';
  }
}
try {
  api.webRequest.onSendHeaders.addListener(onSentHeaders, {urls: WEB}, ['requestHeaders', 'extraHeaders']);
} catch {
  api.webRequest.onSendHeaders.addListener(onSentHeaders, {urls: WEB}, ['requestHeaders']);
}

// Pages that set a referrer policy of their own in a header, by address, for
// the context menu's links. Chromium may stop this worker between a page's
// load and a click on its menu, so the list also lives in session storage.
const pagePolicies = new Map();
const sessionStore = api.storage.session;
if (sessionStore) {
  sessionStore.get('pagePolicies').then(v => {
    for (const [url, p] of Object.entries(v.pagePolicies || {})) if (!pagePolicies.has(url)) pagePolicies.set(url, p);
  }, () => {});
}
api.webRequest.onHeadersReceived.addListener(d => {
  const policy = bdxPolicyOf(headerValue(d.responseHeaders, 'referrer-policy'));
  if (!policy && !pagePolicies.has(d.url)) return;
  pagePolicies.delete(d.url);
  if (policy) pagePolicies.set(d.url, policy);
  while (pagePolicies.size > 100) pagePolicies.delete(pagePolicies.keys().next().value);
  if (sessionStore) sessionStore.set({pagePolicies: Object.fromEntries(pagePolicies)}).catch(() => {});
}, {urls: WEB, types: ['main_frame', 'sub_frame']}, ['responseHeaders']);

// The request a download came from: the newest one whose chain holds the
// download's link.
function requestOf(item) {
  const links = [item.url, item.finalUrl].filter(u => typeof u === 'string' && u !== '');
  let found = null;
  for (const r of requests.values()) if (r.chain.some(u => links.includes(u)) && (!found || r.at >= found.at)) found = r;
  return found;
}

// ---- the browser's session ----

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
  const now = await downloadNow(item.id);
  return (now && now.filename) || item.filename || '';
}

function userAgent() {
  return globalThis.navigator ? String(globalThis.navigator.userAgent || '') : '';
}

async function downloadNow(id) {
  try {
    const [now] = await api.downloads.search({id});
    return now || null;
  } catch {
    return null;
  }
}

// The download once the browser has acted on a cancel (it answers the call
// before its list shows it everywhere).
async function settledAfterCancel(id) {
  let now = await downloadNow(id);
  for (let i = 0; i < 40 && now && now.state === 'in_progress'; i++) {
    await new Promise(r => setTimeout(r, 50));
    now = await downloadNow(id);
  }
  return now;
}

// ---- the hand-over ----

function linkName(link) {
  try {
    return decodeURIComponent(bdxBaseName(new URL(link).pathname)) || link;
  } catch {
    return String(link || '');
  }
}

function hostsOf(item, links) {
  return [...new Set([bdxHostOf(item.referrer || ''), ...links.map(bdxHostOf)].filter(Boolean))];
}

async function takeDownload(item) {
  const settings = await loadSettings();
  const seen = requestOf(item);
  const original = seen ? seen.chain[0] : (item.url || '');
  const final = seen ? seen.chain[seen.chain.length - 1] : bdxDownloadURL(item);
  const keep = bdxKeepReason(item, settings, {
    ownExtensionId: api.runtime.id,
    method: seen && seen.method,
    hosts: hostsOf(item, [original, final]),
  });
  const name = bdxBaseName(item.filename) || linkName(final);
  if (keep) {
    if (BDX_KEEP_TEXT[keep]) remember({name, taken: false, reason: BDX_KEEP_TEXT[keep]});
    return;
  }
  // What the browser sent to each link, or what its default policy gives
  // from the page when the request went unseen.
  const sentTo = link => (seen && Object.hasOwn(seen.referers, link) ? seen.referers[link]
                                                                     : bdxReferrerFor(item.referrer || '', link));
  const context = bdxContext({
    cookies: await cookiesFor(final, item.cookieStoreId),
    referrer: sentTo(final),
    userAgent: userAgent(),
    filename: await chosenName(item),
    source: original && original !== final
      ? {url: original, cookies: await cookiesFor(original, item.cookieStoreId), referrer: sentTo(original)} : null,
  });
  const offer = await bdxOffer(settings.port, {url: final, context, minSize: settings.minSize});
  if (offer.state === 'absent') {
    showState('未运行');
    remember({name, taken: false, reason: offer.reason});
    notifyOnce('absent', `${offer.reason}。下载留在浏览器中。`);
    return;
  }
  if (offer.state === 'turned away') {
    showState(offer.error);
    remember({name, taken: false, reason: offer.error});
    notifyOnce('turned away', offer.error);
    return;
  }
  showState('已连接');
  if (offer.state !== 'taken') {
    remember({name, taken: false, reason: offer.reason});
    // The minimum size is the user's own rule, as for a known size.
    if (offer.cause !== 'small') notifyOnce(`refused ${offer.cause}`, `下载留在浏览器中：${offer.reason}`);
    return;
  }
  const label = offer.filename || name;
  // The browser may have finished while the program probed: its file stands.
  const before = await downloadNow(item.id);
  if (!before || before.state !== 'in_progress') {
    await bdxDrop(settings.port, offer.token);
    remember({name: label, taken: false, reason: '浏览器已先下载完成'});
    return;
  }
  const commit = await bdxCommit(settings.port, offer.token);
  if (!commit.ok) {
    await bdxDrop(settings.port, offer.token);
    remember({name: label, taken: false, reason: commit.reason});
    return;
  }
  try {
    await api.downloads.cancel(item.id);
  } catch {
    // Finished or gone meanwhile: looked at below.
  }
  const after = await settledAfterCancel(item.id);
  if (after && after.state !== 'interrupted') {
    // Finished in the browser before the cancel reached it: the browser's
    // file stays, and the program removes the task it had begun.
    await bdxDrop(settings.port, offer.token);
    remember({name: label, taken: false, reason: '浏览器已先下载完成'});
    return;
  }
  // Only an entry without a file leaves the browser's list: a cancelled
  // download has none (the browser removes what it had; its `exists` is not
  // kept up to date), a finished one never goes.
  if (after && (after.error === 'USER_CANCELED' || after.exists === false)) {
    try {
      await api.downloads.erase({id: item.id});
    } catch {
      // Leaving a cancelled entry in the list is harmless.
    }
  }
  remember({name: label, taken: true, size: offer.size});
}

api.downloads.onCreated.addListener(item => {
  takeDownload(item).catch(() => {});
});

// ---- magnet links and the context menu ----

// Two messages from content.js: the referrer policy of the link a context
// menu was just opened on, and magnet links clicked in a page (the answer
// tells the page whether to let the browser open the link itself instead).
let menuLink = null;
api.runtime.onMessage.addListener((msg, sender, sendResponse) => {
  if (msg && msg.type === 'bdx-link-policy' && typeof msg.href === 'string') {
    menuLink = {href: msg.href, policy: bdxPolicyOf(msg.policy), at: Date.now()};
    return false;
  }
  if (!msg || msg.type !== 'bdx-magnet' || typeof msg.url !== 'string') return false;
  (async () => {
    const settings = await loadSettings();
    if (!settings.enabled || !/^magnet:/i.test(msg.url)) return {ok: false};
    return bdxAddLink(settings.port, msg.url);
  })().then(r => sendResponse({ok: !!r.ok}), () => sendResponse({ok: false}));
  return true;
});

// The referrer policy that governs a link of the page `pageUrl`: the link's
// own (its attribute, rel=noreferrer) or the page's meta tag, as content.js
// saw them, else the page's header, else the default.
function linkPolicy(link, pageUrl) {
  if (menuLink && menuLink.href === link && Date.now() - menuLink.at < 60000 && menuLink.policy) return menuLink.policy;
  return pagePolicies.get(pageUrl) || '';
}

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
      referrer: bdxReferrerFor(pageUrl, link, linkPolicy(link, pageUrl)),
      userAgent: userAgent(),
    });
  }
  const r = await bdxAddLink(settings.port, link, BDX_TIMEOUT_MS, context);
  const name = linkName(link);
  if (r.ok) {
    remember({name, taken: true});
    return;
  }
  remember({name, taken: false, reason: r.error});
  notify(r.reachable ? `Brindlex 未能添加：${r.error}` : r.error);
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
