// The settings dialog in a real browser against the real program: filling,
// saving all keys, the program's refusals, defaults, the take-over and
// extension helpers, the start-up log and the About page.
import {after, before, test} from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {
  Instance, launchBrowser, openPage, sleep, toasts, until, waitToast, withPage as withPageIn,
} from './support/harness.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

const withPage = (opts, fn, beforeStart) => withPageIn(browser, opts, fn, beforeStart);

// Every body the page posts to a route, parsed.
function recordPosts(page, route) {
  const bodies = [];
  page.on('request', r => {
    if (r.url().endsWith(route)) bodies.push(r.postData() == null ? null : JSON.parse(r.postData()));
  });
  return bodies;
}

const KEYS = ['downloadDir', 'proxyAddr', 'userAgent', 'clipMode', 'proxyType', 'btCrypto', 'maxConcurrent', 'defaultConns',
  'speedLimitKB', 'retryTimes', 'retryIntervalSec', 'proxyPort', 'btPort', 'btUploadLimitKB', 'seedRatio', 'ghAccel',
  'notifyDone', 'scanDefender', 'clipMonitor', 'btDHT', 'autostart', 'silentStart', 'closeToTray', 'proxyMode', 'seedMode',
  'btPickFiles', 'stallYield', 'stallSec', 'checkPublished', 'proxyUser'];

const stored = {
  maxConcurrent: 4, defaultConns: 8, speedLimitKB: 300, ghAccel: true, notifyDone: false, retryTimes: 2,
  retryIntervalSec: 30, clipMonitor: true, clipMode: 'auto', proxyMode: 'manual', proxyType: 'socks5',
  proxyAddr: '127.0.0.1', proxyPort: 1080, userAgent: 'Agent/<1>', btPort: 6881, btCrypto: 'force',
  btUploadLimitKB: 50, seedMode: 'ratio', seedRatio: 1.5, silentStart: true, closeToTray: false, autostart: false,
};

test('opening fills every control; saving sends the whole form and closes', async () => {
  // The autostart entry exists although the stored flag is off: the system wins.
  const withAutostart = inst => {
    fs.mkdirSync(path.join(inst.home, '.config', 'autostart'), {recursive: true});
    fs.writeFileSync(path.join(inst.home, '.config', 'autostart', 'brindlex.desktop'), '[Desktop Entry]\n');
  };
  await withPage({settings: stored}, async (inst, page) => {
    const posts = recordPosts(page, '/api/settings');
    await page.click('#t-settings');
    const box = await page.locator('#dlg-settings .dlg').boundingBox();
    assert.deepEqual([box.width, box.height], [860, 640]);
    assert.equal((await page.locator('#snav').boundingBox()).width, 150);
    assert.equal(await page.textContent('#dlg-settings .dlg-title'), '设置 · Brindlex');
    assert.deepEqual(await page.$$eval('#snav button', bs => bs.map(b => b.textContent)),
                     ['下载', '接管', '网络', 'BitTorrent', '系统', '关于']);
    assert.ok(await page.isVisible('#maxConcurrent'));
    assert.equal(await page.isVisible('#btPort'), false);

    const values = await page.evaluate(() => gatherSettings());
    assert.deepEqual(Object.keys(values).sort(), [...KEYS].sort());
    const expect = {...stored, downloadDir: inst.downloads, scanDefender: false, btDHT: false, autostart: true,
                    btPickFiles: false, stallYield: true, stallSec: 120, checkPublished: true, proxyUser: ''};
    assert.deepEqual(values, expect);
    assert.deepEqual(await page.$$eval('#proxyMode button.on', bs => bs.map(b => b.textContent)), ['手动设置']);
    assert.deepEqual(await page.$$eval('#seedMode button.on', bs => bs.map(b => b.textContent)), ['按分享率停止']);

    // Edit across pages, then save.
    await page.fill('#maxConcurrent', '6');
    await page.uncheck('#ghAccel');
    await page.click('#snav button[data-page=network]');
    assert.ok(await page.isVisible('#proxyAddr'));
    assert.deepEqual(await page.$$eval('#snav button.active', bs => bs.map(b => b.textContent)), ['网络']);
    await page.click('#proxyMode button[data-v=system]');
    assert.deepEqual(await page.$$eval('#proxyMode button.on', bs => bs.map(b => b.dataset.v)), ['system']);
    await page.fill('#proxyPort', '');
    await page.fill('#userAgent', '  Spaced UA ');
    await page.click('#snav button[data-page=bt]');
    await page.click('#seedMode button[data-v=always]');
    await page.fill('#seedRatio', '2.5');
    await page.click('#snav button[data-page=takeover]');
    await page.selectOption('#clipMode', 'ask');
    await page.click('#s-save');
    await waitToast(page, '设置已保存', {error: false});
    assert.equal(await page.isVisible('#dlg-settings'), false);

    assert.equal(posts.length, 1);
    const body = posts[0];
    assert.deepEqual(Object.keys(body).sort(), [...KEYS].sort(), 'the 30 form keys (the proxy password only when typed), never noDefaultHint or defaultPriority');
    assert.equal(body.proxyPort, 0, 'an empty number field sends 0');
    assert.equal(body.userAgent, '  Spaced UA ', 'text is sent as typed');
    const s = (await inst.status()).settings;
    assert.deepEqual([s.maxConcurrent, s.ghAccel, s.proxyMode, s.proxyPort, s.seedMode, s.seedRatio, s.clipMode, s.clipMonitor],
                     [6, false, 'system', 0, 'always', 2.5, 'ask', true]);

    // The dialog reopens on the page last shown.
    await page.click('#t-settings');
    assert.deepEqual(await page.$$eval('#snav button.active', bs => bs.map(b => b.textContent)), ['接管']);
    assert.ok(await page.isVisible('#clipMode'));
  }, withAutostart);
});

test('refusals, defaults, cancel, and a form that polls never refill', async () => {
  await withPage({settings: stored}, async (inst, page) => {
    const posts = recordPosts(page, '/api/settings');
    await page.click('#t-settings');

    // 2.5 retries and 20 tasks at once are values the program would not keep
    // as typed: the form refuses them with the reason and sends nothing.
    await page.fill('#retryTimes', '2.5');
    await page.fill('#maxConcurrent', '20');
    await page.click('#s-save');
    assert.equal(await page.textContent('#ferr-retryTimes'), '请填写整数');
    assert.equal(await page.textContent('#ferr-maxConcurrent'), '请填写 1 到 10 之间的数');
    assert.equal(posts.length, 0);
    assert.ok(await page.isVisible('#dlg-settings'));
    assert.equal(await page.inputValue('#retryTimes'), '2.5', 'the input is kept');
    await page.fill('#retryTimes', '2');
    await page.fill('#maxConcurrent', '9');
    await page.click('#s-save');
    await waitToast(page, '设置已保存', {error: false});
    assert.equal(posts.length, 1);
    assert.equal((await inst.status()).settings.maxConcurrent, 9);

    // While open, polls leave the form and the table alone; the chips still move.
    await page.click('#t-settings');
    await page.click('#snav button[data-page=network]');
    await page.fill('#userAgent', 'typed but not saved');
    await inst.api('/api/add', {urls: 'http://127.0.0.1:9/later.bin'});
    await until(async () => (await page.textContent('#chip-run')) === '1', {what: 'chip update'});
    await sleep(1200);
    assert.equal(await page.inputValue('#userAgent'), 'typed but not saved');
    assert.equal(await page.textContent('#c-all'), '0');
    assert.equal(await page.locator('#rows .tr').count(), 0);

    // 还原默认 fills the defaults, keeps the folder and sends nothing.
    const n = posts.length;
    await page.click('#snav button[data-page=download]');
    await page.fill('#downloadDir', '/custom/folder');
    await page.click('#s-defaults');
    await waitToast(page, '已填回默认值，点「保存」生效（下载目录保持不变）', {error: false});
    assert.equal(posts.length, n);
    assert.deepEqual(await page.evaluate(() => gatherSettings()), {
      downloadDir: '/custom/folder', maxConcurrent: 3, defaultConns: 16, speedLimitKB: 0, ghAccel: false, notifyDone: true,
      retryTimes: 3, retryIntervalSec: 5, scanDefender: false, clipMonitor: false, clipMode: 'ask', proxyMode: 'none',
      proxyType: 'http', proxyAddr: '', proxyPort: 0, userAgent: '', btPort: 0, btDHT: true, btCrypto: 'allow',
      btUploadLimitKB: 0, seedMode: 'always', seedRatio: 2, autostart: false, silentStart: false, closeToTray: true,
      btPickFiles: false, stallYield: true, stallSec: 120, checkPublished: true, proxyUser: '', proxyPassword: '',
    });
    assert.ok(await page.isChecked('#notifyDone'));
    assert.ok(await page.isChecked('#btDHT'));

    // 取消 drops the edits; the next opening fills from the latest status; the
    // main window is redrawn again once the dialog is closed.
    await page.click('#dlg-settings .dlg-foot [data-close]');
    await until(async () => (await page.textContent('#c-all')) === '1', {what: 'redraw after closing'});
    await page.click('#t-settings');
    assert.equal(await page.inputValue('#downloadDir'), inst.downloads);
    assert.equal(await page.inputValue('#userAgent'), 'Agent/<1>');
    assert.equal(await page.inputValue('#maxConcurrent'), '9');

    // Picking a folder is not offered on this platform: the field stays.
    await page.click('#snav button[data-page=download]');
    await page.click('#s-pick');
    await sleep(400);
    assert.equal(await page.inputValue('#downloadDir'), inst.downloads);
    assert.equal((await toasts(page)).some(t => t.error), false);
  });
});

test('take-over page, browser extension steps, start-up log and About', async () => {
  await withPage({}, async (inst, page) => {
    await page.click('#t-settings');
    await page.click('#snav button[data-page=takeover]');
    assert.match(await page.textContent('#assoc-card'), /^磁力链接：未接管/);
    await page.click('#s-setdefault');
    await waitToast(page, '已设为默认下载工具', {error: false});
    assert.equal((await inst.status()).defaultStatus.isDefault, true);
    assert.match(await page.textContent('#assoc-card'), /^磁力链接：未接管/, 'the card keeps the state from before opening');

    assert.equal(await page.isVisible('#ext-steps'), false);
    await page.click('[data-browser=chrome]');
    await waitToast(page, '已打开扩展文件夹（请在浏览器扩展页里选择它）', {error: false});
    const chromeFolder = path.join(inst.app, 'extension');
    assert.ok(await page.isVisible('#ext-steps'));
    assert.equal(await page.textContent('#ext-steps'),
                 '接下来在 Chrome 的扩展页里完成两步：① 打开右上角的「开发者模式」开关；② 点「加载已解压的扩展程序」，选择这个文件夹：' +
                 chromeFolder);
    assert.equal(await page.textContent('#ext-steps b'), chromeFolder);
    // Folders reach the desktop's opener as file URIs.
    const chromeURI = 'file://' + chromeFolder.split('/').map(encodeURIComponent).join('/');
    await until(() => inst.openedTargets().includes(chromeURI), {what: 'extension folder opened'});
    await page.click('[data-browser=firefox]');
    await until(async () => (await page.textContent('#ext-steps b')) === path.join(inst.app, 'extension-firefox'),
                {what: 'firefox steps'});
    assert.match(await page.textContent('#ext-steps'), /^接下来在 Firefox 的「调试」页点「临时载入附加组件…」/);

    await page.click('#snav button[data-page=system]');
    await page.click('#s-openlog');
    await until(() => inst.openedTargets().includes(path.join(inst.app, 'brindlex-startup.log')), {what: 'log opened'});

    await page.click('#snav button[data-page=about]');
    assert.equal(await page.textContent('#about-version'), (await inst.status()).version);
    const before = inst.openedTargets().length;
    await page.click('#s-site');
    await until(() => inst.openedTargets().length === before + 1, {what: 'site opened'});
    assert.match(inst.openedTargets()[before], /^https:\/\//);
    assert.equal(await page.$eval('#s-site', e => getComputedStyle(e).color), 'rgb(31, 98, 214)');

    await page.click('#s-licenses');
    assert.ok(await page.isVisible('#dlg-lic'));
    const notices = fs.readFileSync(path.join(inst.app, 'THIRD-PARTY-NOTICES.txt'), 'utf8');
    await until(async () => (await page.textContent('#lic-text')) === notices, {what: 'licence text'});
    await page.click('#dlg-lic .dlg-foot [data-close]');
    assert.ok(await page.isVisible('#dlg-settings'), 'closing the licences leaves the settings open');

    // Without a notices file the dialog shows the program's message.
    fs.rmSync(path.join(inst.app, 'THIRD-PARTY-NOTICES.txt'));
    await page.click('#s-licenses');
    await until(async () => (await page.textContent('#lic-text')) === '许可文件未找到', {what: 'missing licences'});
  });
});

// A Firefox extension asks to be let in: the page asks the user, and the
// take-over page lists the allowed extensions and the open requests.
test('an extension asking to hand downloads over: allow, refuse, revoke', async () => {
  const fox = 'moz-extension://0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9';
  const other = 'moz-extension://ffffffff-0000-4000-8000-000000000001';
  await withPage({}, async (inst, page) => {
    // As the extension's background script sends it.
    const ask = origin => fetch(inst.url('/api/pair'), {method: 'POST', headers: {Origin: origin, 'Content-Type': 'application/json'}, body: '{}'})
      .then(r => r.json()).then(j => j.state);
    const canAdd = origin => fetch(inst.url('/api/add'), {method: 'POST', headers: {Origin: origin, 'Content-Type': 'application/json'},
                                                         body: JSON.stringify({urls: 'http://127.0.0.1:9/f'})}).then(r => r.status);
    assert.equal(await ask(fox), 'pending');
    await page.waitForSelector('#dlg-pair', {state: 'visible'});
    assert.equal(await page.textContent('#pair-text'), '一个扩展请求把下载交给 Brindlex');
    assert.equal(await page.textContent('#pair-origin'), fox);
    assert.deepEqual(await page.$$eval('#dlg-pair .dlg-foot button', bs => bs.map(b => b.textContent)), ['拒绝', '允许']);
    // Enter alone never allows: the focus starts on 拒绝 and Enter on the body only closes.
    assert.equal(await page.evaluate(() => document.activeElement.id), 'pair-refuse');
    await page.click('#pair-allow');
    await waitToast(page, '已允许该扩展', {error: false});
    assert.equal(await ask(fox), 'approved');
    assert.equal(await canAdd(fox), 200);

    // A second one is refused.
    assert.equal(await ask(other), 'pending');
    await until(async () => (await page.isVisible('#dlg-pair')) && (await page.textContent('#pair-origin')) === other,
                {what: 'the second request'});
    await page.click('#pair-refuse');
    await waitToast(page, '已拒绝该扩展', {error: false});
    assert.equal(await ask(other), 'refused');
    assert.equal(await canAdd(other), 403);

    // The settings list: the allowed one with 撤销.
    await page.click('#t-settings');
    await page.click('#snav button[data-page=takeover]');
    await until(async () => (await page.textContent('#pairs')).includes(fox), {what: 'the allowed extension listed'});
    assert.equal(await page.locator('#pairs .origin').count(), 1);
    await page.click(`#pairs [data-pair="/api/pairrevoke"][data-origin="${fox}"]`);
    await waitToast(page, '已撤销该扩展', {error: false});
    assert.equal(await canAdd(fox), 403);
    await until(async () => page.isHidden('#pairs'), {what: 'the list to empty'});

    // A request closed without an answer waits in the list and can be answered there.
    const third = 'moz-extension://12345678-0000-4000-8000-00000000abcd';
    await page.keyboard.press('Escape');  // settings closed: the prompt may show
    assert.equal(await ask(third), 'pending');
    await page.waitForSelector('#dlg-pair', {state: 'visible'});
    await page.keyboard.press('Escape');
    await sleep(1500);  // a poll or two: it is not asked again
    assert.equal(await page.isVisible('#dlg-pair'), false);
    await page.click('#t-settings');
    await page.click('#snav button[data-page=takeover]');
    await page.click(`#pairs [data-pair="/api/pairapprove"][data-origin="${third}"]`);
    await waitToast(page, '已允许该扩展', {error: false});
    assert.equal(await ask(third), 'approved');
    assert.deepEqual((await inst.api('/api/pairings')).approved, [third]);
  });
});
