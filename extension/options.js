// The options page: every change is checked and stored at once.
'use strict';

const api = globalThis.browser ?? globalThis.chrome;
const $ = id => document.getElementById(id);

function showError(text) {
  $('error').textContent = text;
}

async function showProgram(port) {
  const box = $('program');
  // On Firefox the program must know this extension first; asking shows the
  // request on the program's page.
  const pairing = bdxNeedsPairing() ? await bdxPair(port) : 'approved';
  const found = pairing === 'approved' ? await bdxProgramVersion(port) : {};
  // A newer check may have started while this one waited.
  if (Number($('port').value) !== port) return;
  box.className = found.version ? 'ok' : 'bad';
  if (found.version) box.textContent = `已连接：${found.version}（端口 ${port}）`;
  else if (pairing === 'pending' || pairing === 'refused') box.textContent = BDX_PAIR_TEXT[pairing];
  else if (found.refused) box.textContent = BDX_PAIR_TEXT.other;
  else box.textContent = `端口 ${port} 上没有 Brindlex 在运行`;
  $('origin').textContent = bdxNeedsPairing() ? `此扩展的来源：${location.origin}` : '';
}

async function load() {
  const s = bdxSettings(await api.storage.local.get(null));
  $('enabled').checked = s.enabled;
  $('port').value = String(s.port);
  $('unit').value = s.minSizeUnit;
  const n = s.minSize / BDX_UNITS[s.minSizeUnit];
  $('minsize').value = String(Math.round(n * 100) / 100);
  $('excluded').value = s.excluded.join('\n');
  showProgram(s.port);
}

// Reads the form; answers the options to store, or a message for the user.
function readForm() {
  const port = Number($('port').value);
  if (!bdxValidPort(port)) return {error: '端口须为 1–65535 之间的整数'};
  const raw = $('minsize').value.trim();
  const n = raw === '' ? 0 : Number(raw);
  if (!Number.isFinite(n) || n < 0) return {error: '最小文件大小须为不小于 0 的数'};
  const unit = $('unit').value;
  const minSize = Math.round(n * BDX_UNITS[unit]);
  if (!Number.isSafeInteger(minSize)) return {error: '最小文件大小过大'};
  const lines = $('excluded').value.split('\n').map(l => l.trim()).filter(Boolean);
  const bad = lines.find(l => !bdxSiteName(l));
  if (bad) return {error: `不是网站名：${bad}`};
  const excluded = [...new Set(lines.map(bdxSiteName))];
  if (excluded.length > BDX_MAX_EXCLUDED) return {error: `最多 ${BDX_MAX_EXCLUDED} 个网站`};
  return {settings: {enabled: $('enabled').checked, port, minSize, minSizeUnit: unit, excluded}};
}

async function save() {
  const r = readForm();
  if (r.error) {
    showError(r.error);
    return;
  }
  showError('');
  const before = bdxSettings(await api.storage.local.get(null));
  await api.storage.local.set(r.settings);
  if (before.port !== r.settings.port) showProgram(r.settings.port);
}

for (const id of ['enabled', 'port', 'minsize', 'unit', 'excluded']) $(id).addEventListener('change', () => { save(); });
// The toolbar button changes the switch and the list too.
api.storage.onChanged.addListener((changes, area) => {
  if (area !== 'local') return;
  if (changes.enabled) $('enabled').checked = changes.enabled.newValue !== false;
  if (changes.excluded && document.activeElement !== $('excluded')) {
    $('excluded').value = bdxSettings({excluded: changes.excluded.newValue}).excluded.join('\n');
  }
});
load();
