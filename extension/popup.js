// The toolbar button's panel: whether Brindlex is reached, the switch that
// pauses the take-over, the current site's exclusion and the last hand-overs.
'use strict';

const api = globalThis.browser ?? globalThis.chrome;
const $ = id => document.getElementById(id);

async function settings() {
  return bdxSettings(await api.storage.local.get(null));
}

async function showState() {
  const s = await settings();
  $('toggle').textContent = s.enabled ? '暂停接管' : '恢复接管';
  const box = $('state');
  if (!s.enabled) {
    box.className = 'paused';
    box.textContent = '已暂停接管：下载都由浏览器完成';
    return;
  }
  const pairing = bdxNeedsPairing() ? await bdxPair(s.port) : 'approved';
  const found = pairing === 'approved' ? await bdxProgramVersion(s.port) : {};
  box.className = found.version ? 'ok' : 'bad';
  if (found.version) box.textContent = `已连接：${found.version}（端口 ${s.port}）`;
  else if (pairing === 'pending' || pairing === 'refused') box.textContent = BDX_PAIR_TEXT[pairing];
  else if (found.refused) box.textContent = BDX_PAIR_TEXT.other;
  else box.textContent = `Brindlex 没有运行（端口 ${s.port}），下载由浏览器完成`;
}

// The site of the tab the panel was opened over; when the panel itself is
// open as a tab, the web page last looked at in its window.
async function currentSite() {
  const web = t => t && /^(https?|ftp):/i.test(t.url || '');
  try {
    const [tab] = await api.tabs.query({active: true, currentWindow: true});
    if (web(tab)) return bdxSiteName(tab.url);
    const pages = (await api.tabs.query({currentWindow: true})).filter(web);
    pages.sort((a, b) => (b.lastAccessed || 0) - (a.lastAccessed || 0));
    return tab && tab.url && tab.url.startsWith(location.origin) && pages.length ? bdxSiteName(pages[0].url) : '';
  } catch {
    return '';
  }
}

async function showSite() {
  const site = await currentSite();
  $('site-box').hidden = !site;
  if (!site) return;
  const s = await settings();
  const excluded = s.excluded.includes(site);
  $('site-text').textContent = excluded ? `${site} 的下载由浏览器完成` : site;
  $('site').textContent = excluded ? '恢复接管这个网站' : '这个网站的下载交给浏览器';
  $('site').onclick = async () => {
    const now = await settings();
    const list = excluded ? now.excluded.filter(x => x !== site) : [...now.excluded, site];
    await api.storage.local.set({excluded: list.slice(0, BDX_MAX_EXCLUDED)});
    showSite();
  };
}

function clock(ms) {
  const d = new Date(ms);
  return `${String(d.getHours()).padStart(2, '0')}:${String(d.getMinutes()).padStart(2, '0')}`;
}

async function showRecent() {
  const {recent} = await api.storage.local.get('recent');
  const list = $('recent');
  list.textContent = '';
  for (const r of Array.isArray(recent) ? recent : []) {
    const li = document.createElement('li');
    const name = document.createElement('span');
    name.className = 'name';
    name.textContent = String(r.name || '');
    name.title = name.textContent;
    const what = document.createElement('span');
    what.className = r.taken ? 'taken' : 'kept';
    what.textContent = `${clock(Number(r.at) || 0)} ` + (r.taken ? '已交给 Brindlex' : `留在浏览器：${r.reason || ''}`);
    li.append(name, what);
    list.append(li);
  }
  if (!list.children.length) {
    const li = document.createElement('li');
    li.className = 'hint';
    li.textContent = '还没有下载';
    list.append(li);
  }
}

$('toggle').addEventListener('click', async () => {
  const s = await settings();
  await api.storage.local.set({enabled: !s.enabled});
  showState();
});
$('options').addEventListener('click', ev => {
  ev.preventDefault();
  api.runtime.openOptionsPage();
  window.close();
});
api.storage.onChanged.addListener((changes, area) => {
  if (area === 'local' && changes.recent) showRecent();
});
showState();
showSite();
showRecent();
