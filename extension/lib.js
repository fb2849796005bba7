// What the Chrome and the Firefox forms of the extension share: the stored
// options, which browser downloads go to Brindlex, and how the running program
// is asked to take a link. Loaded by the background script and the options
// page; it only defines names and touches no browser API.
'use strict';

const BDX_DEFAULTS = Object.freeze({enabled: true, port: 18080, minSize: 0, minSizeUnit: 'MiB'});
const BDX_UNITS = Object.freeze({KiB: 1024, MiB: 1024 * 1024});
// The program gets this long to answer; past it the browser keeps its download.
const BDX_TIMEOUT_MS = 2000;

function bdxValidPort(v) {
  return Number.isInteger(v) && v >= 1 && v <= 65535;
}

// The options as stored, with anything missing or damaged replaced by its default.
function bdxSettings(stored) {
  const s = stored && typeof stored === 'object' ? stored : {};
  return {
    enabled: typeof s.enabled === 'boolean' ? s.enabled : BDX_DEFAULTS.enabled,
    port: bdxValidPort(s.port) ? s.port : BDX_DEFAULTS.port,
    minSize: Number.isSafeInteger(s.minSize) && s.minSize >= 0 ? s.minSize : BDX_DEFAULTS.minSize,
    minSizeUnit: Object.hasOwn(BDX_UNITS, s.minSizeUnit) ? s.minSizeUnit : BDX_DEFAULTS.minSizeUnit,
  };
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

// Why the browser keeps a download, or '' when it goes to Brindlex.
// `ownExtensionId` marks downloads this extension started itself (a download
// given back to the browser), which must not be taken again.
function bdxKeepReason(item, settings, ownExtensionId) {
  if (!settings.enabled) return 'disabled';
  if (!item || item.state !== 'in_progress') return 'not in progress';
  if (item.incognito) return 'private window';
  if (ownExtensionId && item.byExtensionId === ownExtensionId) return 'started by the extension';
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
  const mime = String(item.mime || '').split(';')[0].trim().toLowerCase();
  if (BDX_PAGE_TYPES.has(mime)) return 'web page';
  // A size of 0 or -1 is unknown: such a download goes to Brindlex.
  const size = Math.max(Number(item.totalBytes) || 0, Number(item.fileSize) || 0);
  if (size > 0 && size < settings.minSize) return 'smaller than the minimum';
  return '';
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
      method: 'POST', headers: {'Content-Type': 'application/json'}, body: '{}',
      signal: ctl.signal, cache: 'no-store', credentials: 'omit',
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

// What the browser knew about a download, as the program's add request takes
// it: the cookies for the link, the referring page (http(s) only), the
// browser's user agent and the base name it chose. Empty parts are left out.
function bdxContext({cookies, referrer, userAgent, filename} = {}) {
  const ctx = {};
  const cookie = bdxCookieHeader(cookies);
  if (cookie) ctx.cookie = cookie;
  if (typeof referrer === 'string' && /^https?:\/\//i.test(referrer) && !/[\r\n]/.test(referrer)) ctx.referer = referrer;
  if (typeof userAgent === 'string' && userAgent && !/[\x00-\x1f\x7f]/.test(userAgent)) ctx.userAgent = userAgent;
  const name = bdxBaseName(filename);
  if (name) ctx.filename = name;
  return ctx;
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
  const ctl = new AbortController();
  const timer = setTimeout(() => ctl.abort(), timeoutMs);
  let res, text;
  try {
    res = await fetch(`http://127.0.0.1:${port}/api/add`, {
      method: 'POST',
      headers: {'Content-Type': 'application/json'},
      body: JSON.stringify(context && Object.keys(context).length ? {urls: link, context} : {urls: link}),
      signal: ctl.signal,
      cache: 'no-store',
      credentials: 'omit',
    });
    text = await res.text();
  } catch {
    return {ok: false, reachable: false, error: `未能连接到 Brindlex（端口 ${port}），请确认它正在运行`};
  } finally {
    clearTimeout(timer);
  }
  if (res.status === 403) {
    // Not allowed (yet): on Firefox this asks the program's user, who sees the
    // request on the program's page; the browser keeps this download.
    const state = bdxNeedsPairing() ? await bdxPair(port, timeoutMs) : '';
    return {ok: false, reachable: true, pairing: state, error: BDX_PAIR_TEXT[state] || BDX_PAIR_TEXT.other};
  }
  if (!res.ok) return {ok: false, reachable: true, error: text.trim() || `HTTP ${res.status}`};
  let answer;
  try {
    answer = JSON.parse(text);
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
