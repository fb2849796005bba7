// A task's context menu, the properties dialog with its piece grid, the digest
// dialog, double-click, the add dialog's torrent button and dropped files, in a
// real browser against the real program.
import {after, before, test} from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import {
  Instance, Nginx, bytes, clearToasts, dropFiles, launchBrowser, makeTorrent, openPage, sleep, toasts, until,
  waitToast, withPage as withPageIn,
} from './support/harness.mjs';
import {btTask, doneFile, httpTask} from './support/fixtures.mjs';

let nginx, browser;
before(async () => {
  nginx = await new Nginx().start();
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await nginx?.stop();
});

const withPage = (opts, fn) => withPageIn(browser, opts, fn);

const T = 1700000000;
const row = (page, id) => page.locator(`#rows .tr[data-id="${id}"]`);
const pillOf = (page, id) => row(page, id).locator('.st').textContent();

async function openMenu(page, id) {
  if (await page.isVisible('#menu')) await page.keyboard.press('Escape');
  await row(page, id).click({button: 'right'});
  await page.locator('#menu').waitFor();
}
// The menu as text: "—" for a line, "!" before a disabled item, "✓" after the checked one.
const menuText = page => page.$$eval('#menu > *', els => els.map(e => e.classList.contains('msep') ? '—' :
  (e.classList.contains('dis') ? '!' : '') + e.firstChild.textContent + (e.querySelector('.chk') ? '✓' : '')));
const reEsc = s => s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
async function pick(page, id, label) {
  await openMenu(page, id);
  const label1 = page.locator('span:first-child', {hasText: new RegExp(`^${reEsc(label)}$`)});
  // A greyed-out item is still clicked, to show that it does nothing.
  await page.locator('#menu .mi').filter({has: label1}).click({force: true});
  assert.equal(await page.isVisible('#menu'), false, 'a click on an item hides the menu');
}
const clipboard = page => page.evaluate(() => navigator.clipboard.readText());

const DONE = 'd00000000001', HALF = 'd00000000002', BROKEN = 'd00000000003', SEED = 'd00000000004';
const reportData = bytes(70000, 11);

function menuFixture(inst) {
  const d = inst.downloads;
  // The half-done task's partial file, so renaming it has something to rename.
  fs.writeFileSync(path.join(d, 'half.bin.vtpart'), Buffer.alloc(1056));
  return [
    doneFile({id: DONE, dir: d, filename: 'report.pdf', data: reportData, url: nginx.url('report.pdf'), createdAt: T + 4}),
    httpTask({id: HALF, url: nginx.url('slow/half.bin'), filename: 'half.bin', dir: d, total: 1056, done: 501,
              createdAt: T + 3, priority: 1}),
    httpTask({id: BROKEN, url: nginx.url('back.bin'), filename: '', dir: d, status: 'failed', err: '链接不可达：服务器返回 404',
              createdAt: T + 2}),
    btTask({id: SEED, name: 'seed.iso', dir: d, total: 4096, uploaded: 0, createdAt: T + 1}),
  ];
}

test('menu items follow the task: status, kind, disabled items and the current priority', async () => {
  const live = nginx.serve('slow/menu-live.bin', bytes(2 * 1048576, 12));
  await withPage({tasks: menuFixture}, async (inst, page) => {
    await inst.api('/api/add', {urls: live, conns: 1});
    const LIVE = (await until(() => inst.task(t => t.url === live && t.status === 'downloading'), {what: 'live'})).id;
    await row(page, LIVE).waitFor();
    await until(async () => (await pillOf(page, LIVE)) === '下载中', {what: 'live row'});

    const tail = ['—', '重命名', '移动到…', '更改链接', '检查链接', '复制链接', '导出全部链接', '—'];
    const end = ['属性', '—', '删除任务', '删除任务和文件'];
    const prio = p => ['优先级 · 低', '优先级 · 普通', '优先级 · 高'].map((l, i) => i - 1 === p ? l + '✓' : l);
    await openMenu(page, DONE);
    assert.deepEqual(await menuText(page), ['打开文件', '打开文件夹', '—', '重新下载', '—', ...prio(0), ...tail,
                                            '文件完整性（MD5 / SHA-256）', ...end]);
    await openMenu(page, HALF);
    assert.deepEqual(await menuText(page), ['!打开文件', '打开文件夹', '—', '开始', '—', ...prio(1), ...tail,
                                            '!文件完整性（MD5 / SHA-256）', ...end]);
    await openMenu(page, BROKEN);
    assert.deepEqual((await menuText(page)).slice(0, 5), ['!打开文件', '打开文件夹', '—', '重试', '—']);
    await openMenu(page, LIVE);
    assert.deepEqual((await menuText(page)).slice(0, 5), ['!打开文件', '打开文件夹', '—', '暂停', '—']);
    await openMenu(page, SEED);
    const bt = await menuText(page);
    assert.ok(!bt.includes('更改链接') && !bt.includes('检查链接') && bt.includes('复制链接'), bt.join());
    assert.equal(await page.locator('#menu .mi', {hasText: '删除任务和文件'}).evaluate(e => getComputedStyle(e).color),
                 'rgb(194, 52, 52)');
    await page.keyboard.press('Escape');

    // A disabled item only closes the menu.
    const opened = inst.openedTargets().length;
    await pick(page, HALF, '打开文件');
    await sleep(300);
    assert.equal(inst.openedTargets().length, opened);

    // Pause and start.
    await pick(page, LIVE, '暂停');
    await until(async () => (await pillOf(page, LIVE)) === '已暂停', {what: 'paused row'});
    await pick(page, LIVE, '开始');
    await until(async () => ['下载中', '排队中'].includes(await pillOf(page, LIVE)), {what: 'resumed row'});

    // Priority, with the check mark following it.
    await pick(page, HALF, '优先级 · 低');
    await until(async () => (await inst.task(t => t.id === HALF)).priority === -1, {what: 'priority'});
    await until(async () => { await openMenu(page, HALF); return (await menuText(page)).includes('优先级 · 低✓'); },
                {what: 'check mark'});
    await page.keyboard.press('Escape');
  });
});

test('open file and folder: menu, double-click and the properties footer', async () => {
  await withPage({tasks: menuFixture}, async (inst, page) => {
    const file = path.join(inst.downloads, 'report.pdf');
    // Folders reach the desktop's opener as file URIs.
    const folder = 'file://' + inst.downloads.split('/').map(encodeURIComponent).join('/');
    await row(page, DONE).waitFor();
    await row(page, DONE).dblclick();
    await until(() => inst.openedTargets().includes(file), {what: 'the finished file opened'});
    await row(page, HALF).dblclick();
    await until(() => inst.openedTargets().includes(folder), {what: 'the folder opened'});
    const n = inst.openedTargets().length;
    await pick(page, DONE, '打开文件');
    await until(() => inst.openedTargets().length === n + 1 && inst.openedTargets()[n] === file, {what: 'menu open file'});
    await pick(page, BROKEN, '打开文件夹');
    await until(() => inst.openedTargets().length === n + 2 && inst.openedTargets()[n + 1] === folder,
                {what: 'menu open folder'});
    await pick(page, HALF, '属性');
    await page.click('#props-folder');
    await until(() => inst.openedTargets().length === n + 3, {what: 'properties open folder'});
    await clearToasts(page);
    await sleep(300);
    assert.deepEqual(await toasts(page), [], 'opening shows no success toast');
  });
});

test('rename, change link, check link, move, copy and export links', async () => {
  await withPage({tasks: menuFixture}, async (inst, page) => {
    nginx.serve('back.bin', bytes(900, 2));
    await row(page, DONE).waitFor();

    // Rename: the prompt is filled, focused and selected; a blank answer sends nothing.
    await pick(page, DONE, '重命名');
    assert.equal(await page.textContent('#prompt-title'), '重命名');
    assert.equal(await page.textContent('#prompt-label'), '新文件名');
    assert.equal(await page.textContent('#prompt-hint'), '改名会同时修改已下载的文件，文件仍在原来的文件夹里。');
    assert.equal(await page.inputValue('#prompt-input'), 'report.pdf');
    await until(() => page.evaluate(() => {
      const i = document.getElementById('prompt-input');
      return document.activeElement === i && i.selectionStart === 0 && i.selectionEnd === i.value.length;
    }), {what: 'selected prompt field'});
    assert.equal(await page.isVisible('#dlg-prompt .x'), false, 'a prompt has no ✕');
    await page.fill('#prompt-input', '   ');
    await page.click('#prompt-ok');
    assert.equal(await page.isVisible('#dlg-prompt'), false);
    await sleep(300);
    assert.equal((await inst.task(t => t.id === DONE)).filename, 'report.pdf');
    await pick(page, DONE, '重命名');
    await page.fill('#prompt-input', ' renamed.pdf ');
    await page.click('#prompt-ok');
    await waitToast(page, '已重命名', {error: false});
    await until(async () => (await row(page, DONE).locator('.fn').textContent()) === 'renamed.pdf', {what: 'renamed row'});
    assert.ok(fs.existsSync(path.join(inst.downloads, 'renamed.pdf')));
    assert.ok(!fs.existsSync(path.join(inst.downloads, 'report.pdf')));
    // A refusal from the program arrives as a red toast.
    await pick(page, HALF, '重命名');
    await page.fill('#prompt-input', 'renamed.pdf');
    await page.click('#prompt-ok');
    await waitToast(page, '目标文件夹里已有同名文件', {error: true});

    // Change link.
    await pick(page, HALF, '更改链接');
    assert.equal(await page.textContent('#prompt-title'), '更改链接');
    assert.equal(await page.textContent('#prompt-label'), '新的下载链接');
    assert.equal(await page.textContent('#prompt-hint'), '可以填 http、https、ftp 或 ftps 链接。更改后会清除已下载的分片并重新探测。');
    assert.equal(await page.inputValue('#prompt-input'), nginx.url('slow/half.bin'));
    const newLink = nginx.serve('slow/half-new.bin', bytes(4000, 9));
    await page.fill('#prompt-input', newLink);
    await page.click('#prompt-ok');
    await waitToast(page, '链接已更改', {error: false});
    assert.equal((await inst.task(t => t.id === HALF)).url, newLink);
    await pick(page, HALF, '更改链接');
    await page.fill('#prompt-input', 'sftp://127.0.0.1/x');
    await page.click('#prompt-ok');
    await waitToast(page, '链接不合法，需要 http、https、ftp 或 ftps 地址', {error: true});

    // Check link: a failed task whose link works again returns to paused.
    await pick(page, BROKEN, '检查链接');
    await waitToast(page, '链接已恢复，任务已回到已暂停状态，可以继续下载。', {error: false});
    await until(async () => (await pillOf(page, BROKEN)) === '已暂停', {what: 'back to paused'});

    // Move: no folder chooser here, so the folder is asked for as text.
    await pick(page, HALF, '移动到…');
    await page.locator('#dlg-prompt').waitFor();
    assert.equal(await page.textContent('#prompt-title'), '移动到');
    await page.keyboard.press('Escape');
    assert.equal((await toasts(page)).some(t => t.text === '已移动' || t.error && t.text.includes('选择文件夹')), false);

    // Copy one link, export all links.
    await pick(page, HALF, '复制链接');
    await waitToast(page, '链接已复制', {error: false});
    assert.equal(await clipboard(page), newLink);
    await pick(page, SEED, '导出全部链接');
    const links = (await inst.status()).tasks.map(t => t.url).filter(Boolean);
    await waitToast(page, `已复制全部 ${links.length} 条链接，可粘贴到文本文件保存`, {error: false});
    assert.deepEqual((await clipboard(page)).split('\n').sort(), links.sort());
  });
});

test('remove a task, remove a task with its file, and re-download a finished one', async () => {
  await withPage({tasks: menuFixture}, async (inst, page) => {
    const file = path.join(inst.downloads, 'report.pdf');
    // Folders reach the desktop's opener as file URIs.
    const folder = 'file://' + inst.downloads.split('/').map(encodeURIComponent).join('/');
    await row(page, DONE).waitFor();
    await pick(page, DONE, '重新下载');
    await sleep(300);
    assert.equal((await inst.task(t => t.id === DONE)).status, 'done');

    await pick(page, DONE, '删除任务');
    assert.equal(await page.textContent('#confirm-title'), '删除任务');
    assert.equal(await page.textContent('#confirm-text'), '只从列表删除「report.pdf」，已下载的文件保留。');
    await page.click('#dlg-confirm [data-close]');
    await sleep(300);
    assert.ok(await inst.task(t => t.id === DONE), 'cancel keeps the task');
    await pick(page, DONE, '删除任务');
    await page.click('#confirm-ok');
    await row(page, DONE).waitFor({state: 'detached'});
    assert.ok(fs.existsSync(file), 'the file stays');

    await pick(page, BROKEN, '删除任务');
    assert.equal(await page.textContent('#confirm-text'), '只从列表删除「back.bin」，已下载的文件保留。');
    await page.keyboard.press('Escape');

    const part = path.join(inst.downloads, 'half.bin.vtpart');
    assert.ok(fs.existsSync(part));
    await pick(page, HALF, '删除任务和文件');
    assert.equal(await page.textContent('#confirm-title'), '删除任务和文件');
    assert.equal(await page.textContent('#confirm-text'),
                 '同时删除已下载的文件，此操作不可恢复。\n· ' + path.join(inst.downloads, 'half.bin'));
    await page.click('#confirm-ok');
    await row(page, HALF).waitFor({state: 'detached'});
    await until(() => !fs.existsSync(part), {what: 'partial file removed'});
  });
});

test('properties, piece grid and file digests', async () => {
  await withPage({tasks: menuFixture}, async (inst, page) => {
    await row(page, HALF).waitFor();
    await pick(page, HALF, '属性');
    assert.equal(await page.textContent('#dlg-props .dlg-title'), '任务属性');
    assert.equal(await page.textContent('#props-head'), 'half.bin');
    assert.equal(await page.$eval('#props-bar', e => e.style.width), '47.4%');
    assert.equal(await page.textContent('#props-line'), '47.4% · 已下载 501 B / 1.0 KB');
    const kv = async () => Object.fromEntries(await page.$$eval('#props-kv > .pk', ks => ks.map(k => [k.textContent, k.nextElementSibling.textContent])));
    const half = await kv();
    assert.equal(half['状态'], '已暂停');
    assert.equal(half['保存位置'], path.join(inst.downloads, 'half.bin'));
    assert.equal(half['下载链接'], nginx.url('slow/half.bin'));
    assert.equal(half['文件大小'], '1.0 KB');
    assert.equal(half['已下载'], '501 B（47.4%）');
    assert.equal(half['连接数'], '4');
    assert.equal(half['优先级'], '高');
    assert.equal(half['创建时间'], await page.evaluate(t => new Date(t * 1000).toLocaleString(), T + 3));
    assert.equal(await page.$eval('#props-kv .pv', e => getComputedStyle(e).userSelect), 'text');

    // 528 cells, 24 to a row; the partly written cell is drawn at its share.
    await until(async () => (await page.locator('#props-grid > i').count()) === 528, {what: 'piece grid'});
    const cells = (await inst.api('/api/pieces', {id: HALF, n: 528})).cells;
    const styles = await page.$$eval('#props-grid > i', is => is.map(i => i.getAttribute('style')));
    const expect = cells.map(v => v >= 1 ? 'background:#2F7BFF' :
      v > 0 ? `background:#2F7BFF;opacity:${(0.25 + 0.75 * v).toFixed(2)}` : 'background:var(--cell-empty)');
    assert.deepEqual(styles, expect);
    assert.ok(cells.includes(0.5) && styles.includes('background:#2F7BFF;opacity:0.63'), 'a half cell at 0.63');
    const grid = await page.$eval('#props-grid', g => getComputedStyle(g).gridTemplateColumns.split(' ').length);
    assert.equal(grid, 24);

    // The digest button of an unfinished task is greyed out, saying why.
    assert.equal(await page.isDisabled('#props-hash'), true);
    assert.equal(await page.getAttribute('#props-hash', 'title'), '下载完成后才能计算校验值');
    await page.click('#dlg-props .dlg-foot .primary');
    assert.equal(await page.isVisible('#dlg-props'), false);

    // A failed task with a message, a size never learned, a torrent.
    await pick(page, BROKEN, '属性');
    const broken = await kv();
    assert.equal(broken['状态'], '失败 · 链接不可达：服务器返回 404');
    assert.equal(broken['文件大小'], '未知');
    assert.equal(broken['已下载'], '0 B');
    assert.equal(broken['保存位置'], '—');
    assert.equal(await page.textContent('#props-line'), '0.0% · 已下载 0 B');
    await page.click('#dlg-props .x');
    await pick(page, SEED, '属性');
    const seed = await kv();
    assert.equal(seed['节点 / 上传'], '0 个节点 · 已上传 0 B');
    assert.equal(seed['连接数'], undefined);
    await page.keyboard.press('Escape');

    // The digest of a finished file, from the menu, in a dialog of its own.
    await pick(page, DONE, '文件完整性（MD5 / SHA-256）');
    await page.locator('#dlg-hash').waitFor();
    const md5 = crypto.createHash('md5').update(reportData).digest('hex');
    const sha = crypto.createHash('sha256').update(reportData).digest('hex');
    assert.equal(await page.textContent('#hash-md5'), md5);
    assert.equal(await page.textContent('#hash-sha256'), sha);
    await page.click('#dlg-hash .dlg-foot .primary');
    assert.equal(await page.isVisible('#dlg-hash'), false);

    // The Linux program has no scanner: the page offers none, nor its setting.
    await openMenu(page, DONE);
    assert.equal((await menuText(page)).includes('Defender 扫描'), false);
    await page.keyboard.press('Escape');
    await page.click('#t-settings');
    assert.equal(await page.isVisible('#scanDefender'), false);
    await page.keyboard.press('Escape');
  });
});

test('torrents from the add dialog and dropped .torrent and .url files', async () => {
  const content = bytes(40000, 21);
  const dropLink = nginx.serve('dropped.bin', bytes(5000, 22));
  await withPage({}, async (inst, page) => {
    // With no task there is nothing to export.
    await page.evaluate(() => exportLinks());
    await waitToast(page, '还没有可导出的链接', {error: true});

    // A dropped .torrent, a .url shortcut and a text file: the first two are
    // added in the dropped order, the text file is refused by name.
    await dropFiles(page, [
      {name: 'Linux.TORRENT', data: makeTorrent('dropped-content.iso', content)},
      {name: 'notes.txt', data: Buffer.from(`URL=${nginx.url('never.bin')}\n`)},
      {name: 'Shortcut.URL', data: Buffer.from(`[InternetShortcut]\r\n  url = ${dropLink}  \r\nIconIndex=0\r\n`)},
      {name: 'empty.url', data: Buffer.from('[InternetShortcut]\r\nIconFile=x\r\n')},
    ]);
    await waitToast(page, '种子任务已添加', {error: false});
    await waitToast(page, '已添加任务', {error: false});
    const tasks = (await inst.status()).tasks;
    assert.deepEqual(tasks.map(t => [t.kind, t.kind === 'bt' ? t.filename : t.url]),
                     [['bt', 'dropped-content.iso'], ['http', dropLink]]);
    await until(async () => (await page.locator('#rows .tr').count()) === 2, {what: 'two rows'});

    // A .url whose link the program refuses shows its message.
    await dropFiles(page, [{name: 'bad.url', data: Buffer.from('URL=gopher://127.0.0.1/x\n')}]);
    await waitToast(page, '不支持的链接: gopher://127.0.0.1/x', {error: true});
    // Bytes that are no torrent are refused by the program.
    await clearToasts(page);
    await dropFiles(page, [{name: 'broken.torrent', data: Buffer.from('not bencode')}]);
    await until(async () => (await toasts(page)).some(t => t.error), {what: 'an error toast'});

    // The add dialog's button: the dialog closes and the same file can be chosen again.
    await page.click('#t-add');
    await page.setInputFiles('#add-file', {name: 'second.torrent', mimeType: 'application/x-bittorrent',
                                           buffer: makeTorrent('second-content.iso', bytes(20000, 23))});
    await waitToast(page, '种子任务已添加', {error: false});
    await page.locator('#dlg-add').waitFor({state: 'hidden'});
    assert.equal(await page.$eval('#add-file', i => i.value), '');
    await until(async () => (await inst.status()).tasks.some(t => t.filename === 'second-content.iso'), {what: 'second torrent'});
  });
});
