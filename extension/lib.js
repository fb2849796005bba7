// What the Chrome and the Firefox forms of the extension share: the stored
// options, which browser downloads go to Brindlex, the referrer a browser
// sends, and how the running program is asked to take a link. Loaded by the
// background script, the toolbar popup and the options page; it only defines
// names and touches no browser API.
'use strict';

const BDX_DEFAULTS = Object.freeze({enabled: true, port: 18080, minSize: 0, minSizeUnit: 'MiB', excluded: []});
const BDX_UNITS = Object.freeze({KiB: 1024, MiB: 1024 * 1024});
// How long the program gets for each step of a hand-over; past it the browser
// keeps its download (and the program drops what it prepared). Asking takes
// the program's probe of the link, so it gets the longer time.
const BDX_TIMEOUT_MS = 2000;
const BDX_OFFER_MS = 6000;
const BDX_COMMIT_MS = 3000;
// The most sites on the list of those whose downloads stay with the browser.
const BDX_MAX_EXCLUDED = 200;

function bdxValidPort(v) {
  return Number.isInteger(v) && v >= 1 && v <= 65535;
}

// A site as the exclusion list holds it: a host name or an IP address in
// lower case, without scheme, port or path; '' when it is none.
function bdxSiteName(text) {
  let s = String(text || '').trim().toLowerCase();
  if (s === '') return '';
  if (/^[a-z][a-z0-9+.-]*:\/\//.test(s)) {
    try {
      s = new URL(s).hostname;
    } catch {
      return '';
    }
  }
  s = s.replace(/^\*\./, '').replace(/\.$/, '');
  if (s.length > 253 || !/^(\[[0-9a-f:.]+\]|[a-z0-9]([a-z0-9-]*[a-z0-9])?(\.[a-z0-9]([a-z0-9-]*[a-z0-9])?)*)$/.test(s)) return '';
  return s;
}

// The options as stored, with anything missing or damaged replaced by its default.
function bdxSettings(stored) {
  const s = stored && typeof stored === 'object' ? stored : {};
  const excluded = Array.isArray(s.excluded)
    ? [...new Set(s.excluded.map(bdxSiteName).filter(Boolean))].slice(0, BDX_MAX_EXCLUDED) : [];
  return {
    enabled: typeof s.enabled === 'boolean' ? s.enabled : BDX_DEFAULTS.enabled,
    port: bdxValidPort(s.port) ? s.port : BDX_DEFAULTS.port,
    minSize: Number.isSafeInteger(s.minSize) && s.minSize >= 0 ? s.minSize : BDX_DEFAULTS.minSize,
    minSizeUnit: Object.hasOwn(BDX_UNITS, s.minSizeUnit) ? s.minSizeUnit : BDX_DEFAULTS.minSizeUnit,
    excluded,
  };
}

function bdxHostOf(link) {
  try {
    return new URL(link).hostname.toLowerCase();
  } catch {
    return '';
  }
}

// Whether one of `hosts` is a site on the list, or a part of one (a.b.c is
// part of b.c).
function bdxExcluded(hosts, excluded) {
  for (const h of hosts || []) {
    if (!h) continue;
    for (const site of excluded || []) if (h === site || h.endsWith('.' + site)) return true;
  }
  return false;
}

// The link Brindlex should fetch for a browser download: where the browser
// ended up after redirects, else what it was asked for.
function bdxDownloadURL(item) {
  for (const u of [item.finalUrl, item.url]) {
    if (typeof u === 'string' && u !== '') return u;
  }
  return '';
}

// Pages saved with the browser's own "save as" and HTML served as a download
// are the browser's business: Brindlex would fetch the page, not the saved copy.
const BDX_PAGE_TYPES = new Set(['text/html', 'application/xhtml+xml', 'multipart/related', 'message/rfc822']);

// Why the browser keeps a download, or '' when it is offered to Brindlex.
// `seen` is what the extension saw of the request behind it: `method` (a
// download that a form posted can only be made again by the browser),
// `hosts` (the page's and the links' hosts, against the exclusion list) and
// `ownExtensionId` (downloads this extension started itself).
function bdxKeepReason(item, settings, seen = {}) {
  if (!settings.enabled) return 'disabled';
  if (!item || item.state !== 'in_progress') return 'not in progress';
  if (item.incognito) return 'private window';
  if (seen.ownExtensionId && item.byExtensionId === seen.ownExtensionId) return 'started by the extension';
  let url;
  try {
    url = new URL(bdxDownloadURL(item));
  } catch {
    return 'no link';
  }
  // blob:, data:, file: and browser-internal links exist only inside this browser.
  if (!['http:', 'https:', 'ftp:'].includes(url.protocol)) return 'local link';
  const host = url.hostname;
  const port = url.port === '' ? (url.protocol === 'http:' ? 80 : -1) : Number(url.port);
  if ((host === '127.0.0.1' || host === 'localhost' || host === '[::1]') && port === settings.port) {
    return 'from Brindlex itself';
  }
  // A POST (or any request but a GET) carried a body that Brindlex never sees.
  if (seen.method && String(seen.method).toUpperCase() !== 'GET') return 'posted';
  if (bdxExcluded(seen.hosts || [url.hostname], settings.excluded)) return 'excluded site';
  const mime = String(item.mime || '').split(';')[0].trim().toLowerCase();
  if (BDX_PAGE_TYPES.has(mime)) return 'web page';
  // A size of 0 or -1 is unknown: the program's probe decides on it.
  const size = Math.max(Number(item.totalBytes) || 0, Number(item.fileSize) || 0);
  if (size > 0 && size < settings.minSize) return 'smaller than the minimum';
  return '';
}

// What the user reads about a download the extension left to the browser by
// its own rules (the others say nothing: the user did not ask for them).
const BDX_KEEP_TEXT = Object.freeze({
  'private window': '隐私窗口的下载留在浏览器中',
  'local link': '只有浏览器能下载这个链接（blob: 或 data:）',
  posted: '由表单提交的下载只有浏览器能完成',
  'excluded site': '这个网站的下载设为交给浏览器',
  'smaller than the minimum': '小于设置的最小文件大小',
});

// The referrer policies a page or a link can set; '' and unknown words leave
// the one in force unchanged.
const BDX_POLICIES = new Set(['no-referrer', 'no-referrer-when-downgrade', 'same-origin', 'origin', 'strict-origin',
                              'origin-when-cross-origin', 'strict-origin-when-cross-origin', 'unsafe-url']);
const BDX_DEFAULT_POLICY = 'strict-origin-when-cross-origin';

// The policy a Referrer-Policy header (or a meta tag) names: the last word of
// the list that a browser knows; '' for none.
function bdxPolicyOf(text) {
  let policy = '';
  for (const word of String(text || '').split(',')) {
    const w = word.trim().toLowerCase();
    if (BDX_POLICIES.has(w)) policy = w;
  }
  return policy;
}

// The Referer a browser sends from the page `from` to `to` under `policy`
// (the default when empty), as the referrer policy rules give it: the page
// without its fragment and user name, only its origin, or nothing.
function bdxReferrerFor(from, to, policy = '') {
  let a, b;
  try {
    a = new URL(from);
    b = new URL(to);
  } catch {
    return '';
  }
  if (a.protocol !== 'http:' && a.protocol !== 'https:') return '';
  a.hash = '';
  a.username = '';
  a.password = '';
  const full = a.href;
  const origin = a.origin + '/';
  const sameOrigin = a.origin === b.origin;
  const downgrade = a.protocol === 'https:' && b.protocol !== 'https:';
  switch (BDX_POLICIES.has(policy) ? policy : BDX_DEFAULT_POLICY) {
    case 'no-referrer': return '';
    case 'no-referrer-when-downgrade': return downgrade ? '' : full;
    case 'same-origin': return sameOrigin ? full : '';
    case 'origin': return origin;
    case 'strict-origin': return downgrade ? '' : origin;
    case 'origin-when-cross-origin': return sameOrigin ? full : origin;
    case 'unsafe-url': return full;
    default: return sameOrigin ? full : downgrade ? '' : origin;
  }
}

// Firefox gives the extension an origin of its own on every installation, so
// the program learns it from the extension and the user allows it once.
function bdxNeedsPairing() {
  const origin = globalThis.location ? String(globalThis.location.origin) : '';
  return origin.startsWith('moz-extension://');
}

// Asks the program on `port` to let this extension in. Answers 'approved',
// 'pending' (the program asks its user), 'refused', or '' with no answer.
async function bdxPair(port, timeoutMs = BDX_TIMEOUT_MS) {
  const ctl = new AbortController();
  const timer = setTimeout(() => ctl.abort(), timeoutMs);
  try {
    const res = await fetch(`http://127.0.0.1:${port}/api/pair`, {
      method: 'POST', signal: ctl.signal, cache: 'no-store', credentials: 'omit',
    });
    if (!res.ok) return res.status === 403 ? 'refused' : '';
    const answer = await res.json();
    return ['approved', 'pending', 'refused'].includes(answer && answer.state) ? answer.state : '';
  } catch {
    return '';
  } finally {
    clearTimeout(timer);
  }
}

// What the user reads when the program turned this extension away.
const BDX_PAIR_TEXT = Object.freeze({
  pending: '请在 Brindlex 窗口中允许此扩展，之后的下载就会交给它',
  refused: 'Brindlex 拒绝了此扩展（可在 Brindlex 重新启动后再次请求）',
  other: 'Brindlex 拒绝了此扩展的请求',
});

const bdxAbsentText = port => `未能连接到 Brindlex（端口 ${port}），请确认它正在运行`;

// The last part of a path the browser gives for a download's target (either
// kind of separator: the browser may run on Windows).
function bdxBaseName(p) {
  if (typeof p !== 'string') return '';
  const parts = p.split(/[\\/]/);
  return parts[parts.length - 1] || '';
}

// The Cookie header a browser sends for a link, from the cookies it has for
// it: longer paths first, as browsers order them; one value per name and path.
function bdxCookieHeader(cookies) {
  const seen = new Set();
  const list = (Array.isArray(cookies) ? cookies : [])
    .filter(c => c && typeof c.name === 'string' && typeof c.value === 'string')
    .filter(c => !/[\x00-\x1f\x7f;]/.test(c.name + c.value) && !/[=\s]/.test(c.name))
    .filter(c => {
      const key = c.name + '\n' + (c.path || '');
      if (seen.has(key)) return false;
      seen.add(key);
      return true;
    })
    .sort((a, b) => String(b.path || '').length - String(a.path || '').length);
  return list.map(c => `${c.name}=${c.value}`).join('; ');
}

const bdxWebReferrer = r => typeof r === 'string' && /^https?:\/\//i.test(r) && !/[\r\n]/.test(r);

// What the browser knew about a download, as the program's add and take-over
// requests take it: the cookies for the link, the Referer the browser sent
// with it (http(s) only), the browser's user agent and the base name it
// chose; with `source`, the link the browser started from before its
// redirects, with that link's own cookies and Referer. Empty parts are left out.
function bdxContext({cookies, referrer, userAgent, filename, source} = {}) {
  const ctx = {};
  const cookie = bdxCookieHeader(cookies);
  if (cookie) ctx.cookie = cookie;
  if (bdxWebReferrer(referrer)) ctx.referer = referrer;
  if (typeof userAgent === 'string' && userAgent && !/[\x00-\x1f\x7f]/.test(userAgent)) ctx.userAgent = userAgent;
  const name = bdxBaseName(filename);
  if (name) ctx.filename = name;
  if (source && typeof source.url === 'string' && /^(https?|ftp):\/\//i.test(source.url) && !/[\r\n]/.test(source.url)) {
    const s = {url: source.url};
    const sc = bdxCookieHeader(source.cookies);
    if (sc) s.cookie = sc;
    if (bdxWebReferrer(source.referrer)) s.referer = source.referrer;
    ctx.source = s;
  }
  return ctx;
}

// One request to the program: {status, text} or {absent: true} when nothing
// answered within `timeoutMs`.
async function bdxPost(port, route, body, timeoutMs) {
  const ctl = new AbortController();
  const timer = setTimeout(() => ctl.abort(), Math.max(0, timeoutMs));
  try {
    const res = await fetch(`http://127.0.0.1:${port}${route}`, {
      method: 'POST',
      headers: {'Content-Type': 'application/json'},
      body: JSON.stringify(body),
      signal: ctl.signal,
      cache: 'no-store',
      credentials: 'omit',
    });
    return {status: res.status, text: await res.text()};
  } catch {
    return {absent: true};
  } finally {
    clearTimeout(timer);
  }
}

// The answer to a 403: not allowed (yet). On Firefox this asks the program's
// user, who sees the request on the program's page.
async function bdxTurnedAway(port, timeoutMs) {
  const state = bdxNeedsPairing() ? await bdxPair(port, timeoutMs) : '';
  return {pairing: state, error: BDX_PAIR_TEXT[state] || BDX_PAIR_TEXT.other};
}

// Asks the program on `port` to take over a download the browser is making:
// {url, context, minSize}. The program probes the link first and answers
// only then. The result's `state`: 'taken' (with `token`, `filename`,
// `size`), 'refused' (with `cause` and `reason`), 'absent' (no answer in
// time) or 'turned away' (with `pairing` and `error`).
async function bdxOffer(port, request, timeoutMs = BDX_OFFER_MS) {
  const until = Date.now() + timeoutMs;
  const r = await bdxPost(port, '/api/takeover', {...request, until}, timeoutMs);
  if (r.absent) return {state: 'absent', reason: bdxAbsentText(port)};
  if (r.status === 403) return {state: 'turned away', ...(await bdxTurnedAway(port, BDX_TIMEOUT_MS))};
  let answer = null;
  try {
    answer = JSON.parse(r.text);
  } catch {
    // not the program's answer
  }
  if (r.status === 200 && answer && answer.state === 'taken' && typeof answer.token === 'string') {
    return {state: 'taken', token: answer.token, filename: String(answer.filename || ''), size: Number(answer.size)};
  }
  if (r.status === 200 && answer && answer.state === 'refused') {
    return {state: 'refused', cause: String(answer.cause || ''), reason: String(answer.reason || '未接管')};
  }
  return {state: 'refused', cause: 'error', reason: r.text.trim() || `HTTP ${r.status}`};
}

// Tells the program that the browser lets its download go: the prepared task
// starts. {ok: true} only when the program confirmed it in time.
async function bdxCommit(port, token, timeoutMs = BDX_COMMIT_MS) {
  const until = Date.now() + timeoutMs;
  const r = await bdxPost(port, '/api/takeover/commit', {token, until}, timeoutMs);
  if (r.absent) return {ok: false, absent: true, reason: bdxAbsentText(port)};
  if (r.status === 200) return {ok: true};
  return {ok: false, reason: r.text.trim() || `HTTP ${r.status}`};
}

// The browser keeps the download after all: the program forgets what it
// prepared (and removes the task it started, with its files).
async function bdxDrop(port, token) {
  await bdxPost(port, '/api/takeover/drop', {token}, BDX_TIMEOUT_MS);
}

// Asks the program on `port` to add `link` (an HTTP(S)/FTP or magnet link),
// with `context` (see bdxContext) when the browser knows more about it.
// Answers {ok: true} when it added a task, else {ok: false, error, reachable}:
// `reachable` tells a refusal by the program from no answer at all.
async function bdxAddLink(port, link, timeoutMs = BDX_TIMEOUT_MS, context = null) {
  // The API takes one link per line; a link never spans lines.
  if (typeof link !== 'string' || link === '' || /[\r\n]/.test(link)) {
    return {ok: false, reachable: false, error: '链接无效'};
  }
  const body = context && Object.keys(context).length ? {urls: link, context} : {urls: link};
  const r = await bdxPost(port, '/api/add', body, timeoutMs);
  if (r.absent) return {ok: false, reachable: false, error: bdxAbsentText(port)};
  if (r.status === 403) return {ok: false, reachable: true, ...(await bdxTurnedAway(port, timeoutMs))};
  if (r.status !== 200) return {ok: false, reachable: true, error: r.text.trim() || `HTTP ${r.status}`};
  let answer;
  try {
    answer = JSON.parse(r.text);
  } catch {
    return {ok: false, reachable: true, error: '无法识别的回答'};
  }
  if (answer && answer.added >= 1) return {ok: true};
  return {ok: false, reachable: true, error: (answer && answer.error) || '未添加任务'};
}

// The running program's version as {version}; {refused: true} when it turned
// this extension away, {} when nothing answers on `port`.
async function bdxProgramVersion(port, timeoutMs = BDX_TIMEOUT_MS) {
  const ctl = new AbortController();
  const timer = setTimeout(() => ctl.abort(), timeoutMs);
  try {
    // POST: browsers always name the origin of a POST, not of every GET.
    const res = await fetch(`http://127.0.0.1:${port}/api/status`, {
      method: 'POST', signal: ctl.signal, cache: 'no-store', credentials: 'omit',
    });
    if (res.status === 403) return {refused: true};
    if (!res.ok) return {};
    const st = await res.json();
    return typeof st.version === 'string' && st.version !== '' ? {version: st.version} : {};
  } catch {
    return {};
  } finally {
    clearTimeout(timer);
  }
}

// Notifications come once per cause and minute, not once per file: whether
// one for `cause` may be shown at `now`, given when each cause was last shown.
const BDX_NOTIFY_EVERY_MS = 60000;
function bdxMayNotify(shownAt, cause, now) {
  const last = shownAt && Number(shownAt[cause]);
  return !(last > 0 && now - last < BDX_NOTIFY_EVERY_MS && now >= last);
}

// The last hand-overs the toolbar popup lists, newest first.
const BDX_RECENT_MAX = 8;
function bdxRecentWith(list, entry) {
  return [entry, ...(Array.isArray(list) ? list : [])].slice(0, BDX_RECENT_MAX);
}
