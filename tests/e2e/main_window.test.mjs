// The main window in a real browser against the real program: header, banner,
// toolbar, task table, status bar, adding links, polling and completion toasts,
// filters, search, sorting, column widths, Escape and the menu's placement.
import {after, before, test} from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {
  Instance, Nginx, bytes, clearToasts, launchBrowser, openPage, sha256, sleep, toasts, until, waitToast,
  withPage as withPageIn,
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

const text = (page, sel) => page.textContent(sel);
const rowIds = page => page.$$eval('#rows tr', trs => trs.map(tr => tr.getAttribute('data-id')));
const row = (page, id) => page.locator(`#rows tr[data-id="${id}"]`);
const cells = (page, id) => row(page, id).locator('td').allTextContents();

test('an empty list shows the empty state, zero counts, the logo and the formats', async () => {
  await withPage({}, async (inst, page) => {
    assert.equal(await page.title(), 'Brindlex');
    const icon = await page.getAttribute('link[rel=icon]', 'href');
    assert.match(icon, /^data:image\/png;base64,/);
    const logo = await page.$eval('#logo', img => ({w: img.naturalWidth, h: img.naturalHeight, src: img.getAttribute('src')}));
    assert.deepEqual(logo, {w: 256, h: 256, src: icon});

    assert.deepEqual(await page.$$eval('#tasks th', ths => ths.map(th => th.textContent)),
                     ['文件名', '大小', '状态', '进度', '下载速度', '上传速度', '剩余时间']);
    assert.equal(await page.locator('#rows tr').count(), 0);
    assert.ok(await page.isVisible('#empty'));
    assert.equal((await text(page, '#empty')).replace(/\s+/g, ''),
                 '↓暂无任务点左上角「添加任务」，粘贴下载链接、磁力链接，或选择.torrent文件。');
    for (const k of ['all', 'downloading', 'paused', 'done', 'failed']) assert.equal(await text(page, `#c-${k}`), '0');
    assert.equal(await text(page, '#chip-down'), '↓ —');
    assert.equal(await text(page, '#chip-up'), '↑ —');
    assert.equal(await text(page, '#chip-run'), '0');
    assert.equal(await text(page, '#sb-counts'), '共 0 个任务 · 进行中 0');
    assert.equal(await text(page, '#sb-version'), (await inst.status()).version);
    assert.equal(await page.inputValue('#defprio'), '1');
    // Nothing to start, pause or clear: greyed out, saying why.
    const why = await page.$$eval('#t-startall, #t-pauseall, #t-clear', bs => bs.map(b => [b.disabled, b.title]));
    assert.deepEqual(why, [[true, '没有已暂停的任务'], [true, '没有正在进行的任务'], [true, '没有已完成的任务']]);
    assert.equal(await page.isDisabled('#t-add'), false);

    const f = await page.evaluate(() => ({
      size: [1023, 1536, 150 * 1048576, -1, null, 512, 0, 99 * 1024, 5 * 1024 ** 4, 3 * 1024 ** 5].map(fmtSize),
      speed: [0, -5, 1536, 2.5 * 1048576].map(fmtSpeed),
      eta: [3725, 59, -1, null, 0, 3600, 36000 + 61].map(fmtETA),
    }));
    assert.deepEqual(f.size, ['1023 B', '1.5 KB', '150 MB', '—', '—', '512 B', '0 B', '99.0 KB', '5.0 TB', '3072 TB']);
    assert.deepEqual(f.speed, ['—', '—', '1.5 KB/s', '2.5 MB/s']);
    assert.deepEqual(f.eta, ['1:02:05', '00:59', '—', '—', '00:00', '1:00:00', '10:01:01']);
  });
});

test('the default-handler banner: 设为默认 makes it default, 不再提醒 silences it', async () => {
  await withPage({}, async (inst, page) => {
    assert.ok(await page.isVisible('#banner'));
    assert.match(await text(page, '#banner'), /Brindlex 还不是默认下载工具，磁力链接和 \.torrent 种子文件不会自动用它打开。/);
    await page.click('#b-setdefault');
    await waitToast(page, '已设为默认下载工具', {error: false});
    await page.locator('#banner').waitFor({state: 'hidden'});
    assert.equal((await inst.status()).defaultStatus.isDefault, true);
    await page.click('#t-settings');
    await page.click('#snav button[data-page=takeover]');
    const sep = '\u00a0\u00a0·\u00a0\u00a0';
    assert.equal(await text(page, '#assoc-card'),
                 `磁力链接：已接管 ✓${sep}.torrent 文件：已接管 ✓${sep}brindlex: 协议：已接管 ✓${sep}浏览器下载：尚未连接扩展（装上扩展后才会接管）`);
  });
  await withPage({}, async (inst, page) => {
    await page.click('#t-settings');
    await page.click('#snav button[data-page=takeover]');
    assert.match(await text(page, '#assoc-card'), /^磁力链接：未接管/);
    await page.keyboard.press('Escape');
    await page.click('#b-nohint');
    await page.locator('#banner').waitFor({state: 'hidden'});
    assert.equal((await inst.status()).settings.noDefaultHint, true);
    await page.reload();
    await page.waitForFunction(() => document.getElementById('sb-version').textContent !== '');
    assert.equal(await page.isVisible('#banner'), false);
  });
});

test('adding links: errors, a finished download and its completion toast', async () => {
  const dataA = bytes(100 * 1024, 7), dataB = bytes(60 * 1024, 8);
  const linkA = nginx.serve('slow/add-a.bin', dataA), linkB = nginx.serve('slow/add-b.bin', dataB);
  await withPage({}, async (inst, page) => {
    await page.click('#t-add');
    await page.locator('#dlg-add').waitFor();
    await until(() => page.evaluate(() => document.activeElement.id === 'add-urls'), {what: 'focus on the links field'});
    assert.equal(await page.isVisible('#add-err'), false);
    assert.equal(await page.inputValue('#add-conns'), '0');

    await page.fill('#add-urls', '   \n  ');
    await page.click('#add-ok');
    assert.equal(await text(page, '#add-err'), '先粘贴下载链接或磁力链接。');
    assert.ok(await page.isVisible('#dlg-add'));
    assert.equal((await inst.status()).tasks.length, 0);

    // One good and one unsupported link: the good one is added and counted;
    // the dialog stays with the refused line and says why.
    await page.fill('#add-urls', `${linkA}\nfoo://nothing/here`);
    await page.fill('#add-name', 'ignored-for-two.bin');
    await page.fill('#add-conns', '1');
    await page.click('#add-ok');
    await waitToast(page, '已添加 1 个任务');
    assert.ok(await page.isVisible('#dlg-add'));
    assert.equal(await page.textContent('#add-err'), '以下 1 行没有添加：\n· foo://nothing/here — 不支持的链接: foo://nothing/here');
    assert.equal(await page.inputValue('#add-urls'), 'foo://nothing/here');
    assert.equal(await page.inputValue('#add-name'), '');
    assert.equal(await page.inputValue('#add-conns'), '1', 'the connection count stays');
    await page.keyboard.press('Escape');
    const a = await until(() => inst.task(t => t.url === linkA), {what: 'task A'});
    assert.equal(a.conns, 1);
    assert.equal(a.filename === 'ignored-for-two.bin', false, 'a file name applies to one link only');

    await until(async () => (await cells(page, a.id))[2] === '已完成', {what: 'A finished', timeout: 30000});
    await waitToast(page, '下载完成：add-a.bin', {error: false});
    assert.equal(sha256(fs.readFileSync(path.join(inst.downloads, 'add-a.bin'))), sha256(dataA));
    const c = await cells(page, a.id);
    assert.equal(c[1], '100 KB');
    assert.equal(c[3], '100.0%');
    assert.equal(c[6], '—');

    // All links failing keeps the dialog open with the first message.
    await page.click('#t-add');
    assert.equal(await page.isVisible('#add-err'), false, 'opening hides the old error');
    await page.fill('#add-urls', 'foo://one\nbar://two');
    await page.click('#add-ok');
    await until(async () => (await text(page, '#add-err')) ===
                '以下 2 行没有添加：\n· foo://one — 不支持的链接: foo://one\n· bar://two — 不支持的链接: bar://two', {what: 'error line'});
    assert.ok(await page.isVisible('#dlg-add'));

    // The clipboard hook replaces the typed links with the offered one.
    await page.keyboard.press('Escape');
    await page.evaluate(link => window.__clipPrompt(link), linkB);
    assert.ok(await page.isVisible('#dlg-add'));
    assert.equal(await page.inputValue('#add-urls'), linkB);
    assert.equal(await page.isVisible('#add-err'), false);

    // No completion toast when notifications are off.
    await inst.api('/api/settings', {notifyDone: false});
    await page.waitForFunction(() => last && last.settings.notifyDone === false);
    await clearToasts(page);
    await page.click('#add-ok');
    await waitToast(page, '已添加 1 个任务');
    const b = await until(() => inst.task(t => t.url === linkB), {what: 'task B'});
    await until(async () => (await cells(page, b.id))[2] === '已完成', {what: 'B finished', timeout: 30000});
    await sleep(1500);  // one more poll after the change
    assert.equal((await toasts(page)).some(t => t.text.startsWith('下载完成')), false);
  });
});

// Six recorded tasks with fixed times, plus three live ones against nginx:
// one retrying (503), one downloading and one queued behind it.
const T = 1700000000;
function listFixture(inst) {
  const d = inst.downloads;
  const src = p => `http://127.0.0.1:9/files/${p}`;
  return [
    doneFile({id: 'a00000000001', dir: d, filename: 'Bravo.iso', data: bytes(3000), url: src('bravo.iso'), createdAt: T + 10}),
    httpTask({id: 'a00000000002', url: src('alpha.bin'), filename: 'alpha.bin', dir: d, total: 1000, done: 400,
              createdAt: T + 30, priority: 1}),
    httpTask({id: 'a00000000003', url: src('charlie.mkv'), filename: 'charlie.mkv', dir: d, status: 'failed',
              err: '<script>window.__xss=1</script> 服务器返回 404', createdAt: T + 20}),
    httpTask({id: 'a00000000004', url: 'http://127.0.0.1:9/pkg/release.ZIP?x=1&y="2"', filename: '', dir: d,
              total: 5 * 1048576, done: 1048576, createdAt: T + 5}),
    httpTask({id: 'a00000000005', url: src('e.txt'), filename: `<em title="t">x & 'y'.txt`,
              dir: path.join(d, '<img src=x onerror=window.__xss=1>'), total: 0, createdAt: T + 40}),
    btTask({id: 'a00000000006', name: 'delta-linux.iso', dir: d, total: 8 * 1048576, uploaded: 2048, createdAt: T + 1}),
  ];
}
const [A, B, C, D, E, F] = ['a00000000001', 'a00000000002', 'a00000000003', 'a00000000004', 'a00000000005', 'a00000000006'];

test('the task list: cells, escaping, counts, filters, search, sorting and selection', async () => {
  nginx.serve('slow/live-s.bin', bytes(3 * 1048576, 3));
  nginx.serve('slow/live-q.bin', bytes(1048576, 4));
  const opts = {settings: {maxConcurrent: 1, retryTimes: 10, retryIntervalSec: 600}, tasks: listFixture};
  await withPage(opts, async (inst, page) => {
    await inst.api('/api/add', {urls: nginx.url('busy/live-r.bin'), conns: 1});
    const R = (await until(() => inst.task(t => t.url.includes('live-r') && t.status === 'retrying'), {what: 'retrying'})).id;
    await inst.api('/api/add', {urls: nginx.url('slow/live-s.bin'), conns: 1});
    const S = (await until(() => inst.task(t => t.url.includes('live-s') && t.status === 'downloading'), {what: 'downloading'})).id;
    await inst.api('/api/add', {urls: nginx.url('slow/live-q.bin'), conns: 1});
    const Q = (await until(() => inst.task(t => t.url.includes('live-q')), {what: 'queued'})).id;
    assert.equal((await inst.task(t => t.id === Q)).status, 'queued');
    await until(async () => (await rowIds(page)).length === 9, {what: 'nine rows'});

    // Counts: queued and retrying tasks count as running.
    const counts = {};
    for (const k of ['all', 'downloading', 'paused', 'done', 'failed']) counts[k] = await text(page, `#c-${k}`);
    assert.deepEqual(counts, {all: '9', downloading: '3', paused: '4', done: '1', failed: '1'});
    assert.equal(await text(page, '#chip-run'), '3');
    assert.equal(await text(page, '#sb-counts'), '共 9 个任务 · 进行中 3');

    // Cells of the recorded tasks.
    const dl = inst.downloads;
    assert.deepEqual(await cells(page, B), [`alpha.bin${dl}`, '400 B / 1000 B', '已暂停', '40.0%', '—', '—', '—']);
    assert.deepEqual(await cells(page, A), [`Bravo.iso${dl}`, '2.9 KB', '已完成', '100.0%', '—', '—', '—']);
    assert.deepEqual(await cells(page, D),
                     ['http://127.0.0.1:9/pkg/release.ZIP?x=1&y="2"', '1.0 MB / 5.0 MB', '已暂停', '20.0%', '—', '—', '—']);
    // (The program's first speed sample after a start may count the stored upload as speed.)
    const fExpect = ['delta-linux.iso种子 · 0 个节点 · 已上传 2.0 KB', '0 B / 8.0 MB', '已暂停', '0.0%', '—', '—', '—'];
    await until(async () => JSON.stringify(await cells(page, F)) === JSON.stringify(fExpect), {what: 'torrent row'});
    const pill = await row(page, B).locator('.st').evaluate(e => [getComputedStyle(e).backgroundColor, getComputedStyle(e).color]);
    assert.deepEqual(pill, ['rgb(253, 238, 218)', 'rgb(154, 90, 0)']);
    const bar = await row(page, B).locator('.bar > i').evaluate(e => [e.style.width, getComputedStyle(e).backgroundColor]);
    assert.deepEqual(bar, ['40%', 'rgb(243, 156, 44)']);
    assert.equal(await row(page, D).locator('.fn').getAttribute('title'), 'http://127.0.0.1:9/pkg/release.ZIP?x=1&y="2"');

    // A failed task shows its message alone, in red; server text never becomes markup.
    const failMeta = row(page, C).locator('.meta');
    assert.equal(await failMeta.textContent(), '<script>window.__xss=1</script> 服务器返回 404');
    assert.equal(await failMeta.evaluate(e => getComputedStyle(e).color), 'rgb(194, 52, 52)');
    assert.equal(await row(page, E).locator('.fn').textContent(), `<em title="t">x & 'y'.txt`);
    assert.equal(await row(page, E).locator('.fn').getAttribute('title'), `<em title="t">x & 'y'.txt`);
    assert.equal(await row(page, E).locator('.meta').textContent(), path.join(dl, '<img src=x onerror=window.__xss=1>'));
    assert.equal(await page.locator('#rows em, #rows img, #rows script').count(), 0);
    assert.equal(await page.evaluate(() => window.__xss), undefined);

    // Live rows: the running one shows speed, connections and time; queued and retrying pills.
    await until(async () => (await cells(page, S))[4].startsWith('↓ '), {what: 'a speed'});
    const s = await cells(page, S);
    assert.match(s[4], /^↓ [\d.]+ (B|KB|MB)\/s$/);
    assert.match(s[0], /1 个连接$/);
    assert.equal(s[2], '下载中');
    assert.match(await text(page, '#chip-down'), /^↓ [\d.]+ (B|KB|MB)\/s$/);
    assert.equal((await cells(page, Q))[2], '排队中');
    assert.equal(await row(page, Q).locator('.meta').textContent(), '排队中（第 1 位） · 1 个连接', 'no file name yet, so no folder');
    assert.equal((await cells(page, R))[2], '重试中');

    // Filters.
    const filterTo = async (f, expect) => {
      await page.click(`#pills .pill[data-filter=${f}]`);
      assert.deepEqual(await page.$$eval('#pills .pill.active', ps => ps.map(p => p.dataset.filter)), [f]);
      assert.deepEqual((await rowIds(page)).sort(), expect.sort(), `filter ${f}`);
    };
    await filterTo('downloading', [R, S, Q]);
    await filterTo('paused', [B, D, E, F]);
    await filterTo('done', [A]);
    await filterTo('failed', [C]);
    await filterTo('all', [A, B, C, D, E, F, R, S, Q]);

    // Search in names and links, any letter case, trimmed; combined with a filter.
    await page.fill('#search', 'zip');
    assert.deepEqual(await rowIds(page), [D]);
    await page.fill('#search', '  CHARLIE ');
    assert.deepEqual(await rowIds(page), [C]);
    await page.click('#pills .pill[data-filter=done]');
    assert.deepEqual(await rowIds(page), []);
    assert.ok(await page.isVisible('#nomatch'), 'a search that finds nothing says so');
    assert.equal(await page.isVisible('#empty'), false);
    await page.click('#pills .pill[data-filter=all]');
    await page.fill('#search', '');

    // Sorting; recorded tasks keep a fixed relative order, live ones are newest.
    const fixtureOrder = async () => (await rowIds(page)).filter(id => [A, B, C, D, E, F].includes(id));
    assert.deepEqual(await fixtureOrder(), [E, B, C, A, D, F], 'newest first by default');
    assert.deepEqual((await rowIds(page)).slice(0, 3).sort(), [R, S, Q].sort());
    await page.selectOption('#sort', 'createdAsc');
    assert.deepEqual((await rowIds(page)).slice(0, 6), [F, D, A, C, B, E]);
    await page.selectOption('#sort', 'name');
    assert.deepEqual(await fixtureOrder(), [D, E, B, A, C, F]);
    await page.selectOption('#sort', 'size');
    assert.deepEqual(await fixtureOrder(), [F, D, A, B, E, C]);
    await page.selectOption('#sort', 'status');
    assert.deepEqual(await page.$$eval('#rows .st', ps => ps.map(p => p.textContent)),
                     ['已完成', '下载中', '失败', '已暂停', '已暂停', '已暂停', '已暂停', '排队中', '重试中']);

    // Selection is by id and survives redraws and re-sorting.
    await row(page, B).click();
    assert.deepEqual(await page.$$eval('#rows tr.sel', trs => trs.map(t => t.dataset.id)), [B]);
    assert.equal(await row(page, B).evaluate(e => getComputedStyle(e).backgroundColor), 'rgb(234, 242, 255)');
    await page.selectOption('#sort', 'createdDesc');
    await sleep(1200);
    assert.deepEqual(await page.$$eval('#rows tr.sel', trs => trs.map(t => t.dataset.id)), [B]);
    await row(page, A).click();
    assert.deepEqual(await page.$$eval('#rows tr.sel', trs => trs.map(t => t.dataset.id)), [A]);
  });
});

test('a long list draws the rows near the view and follows scrolling', async () => {
  const N = 400;
  const tasks = inst => Array.from({length: N}, (_, i) => httpTask({
    id: 'e' + String(i).padStart(11, '0'), url: `http://127.0.0.1:9/long/file-${i}.bin`, filename: `file-${i}.bin`,
    dir: inst.downloads, total: 1000, done: i, createdAt: T + i,
  }));
  await withPage({tasks}, async (inst, page) => {
    await until(async () => (await text(page, '#c-all')) === String(N), {what: 'all tasks counted'});
    const view = () => page.evaluate(() => {
      const wrap = document.getElementById('tablewrap'), rows = document.querySelectorAll('#rows tr');
      const wr = wrap.getBoundingClientRect();
      const seen = [...rows].filter(r => { const b = r.getBoundingClientRect(); return b.bottom > wr.top + 40 && b.top < wr.bottom; });
      return {drawn: rows.length, seen: seen.map(r => r.querySelector('.fn').textContent),
              scrollHeight: wrap.scrollHeight, rowH: rows[0].getBoundingClientRect().height};
    });
    let v = await view();
    assert.ok(v.drawn < 60, `only rows near the view exist (${v.drawn})`);
    assert.equal(v.seen[0], `file-${N - 1}.bin`, 'newest first');
    assert.ok(Math.abs(v.scrollHeight - N * v.rowH) < v.rowH * 2, 'the scroll range covers every task');

    await page.$eval('#tablewrap', w => { w.scrollTop = w.scrollHeight; });
    await until(async () => (v = await view()).seen.includes('file-0.bin'), {what: 'the last row after scrolling'});
    assert.ok(v.drawn < 60);
    await page.locator('#rows tr[data-id="e00000000000"]').click({button: 'right'});
    assert.ok(await page.isVisible('#menu'));
    await page.keyboard.press('Escape');

    await page.$eval('#tablewrap', w => { w.scrollTop = w.scrollHeight / 2; });
    await until(async () => (v = await view()).seen.includes(`file-${N / 2 - 5}.bin`), {what: 'the middle after scrolling'});
    // A shorter list while scrolled far down: its rows are drawn at once.
    await page.fill('#search', 'file-39');
    v = await view();
    assert.equal(v.drawn, 11);
    assert.ok(v.seen.length >= 9, `rows in view: ${v.seen.length}`);
    assert.equal(await page.isVisible('#pad-top'), false);
    assert.equal(await page.isVisible('#pad-bottom'), false);
  });
});

test('toolbar: start all, pause all, clear finished, and the default priority', async () => {
  const link = nginx.serve('slow/tb.bin', bytes(2 * 1048576, 5));
  const tasks = inst => [
    doneFile({id: 'b00000000001', dir: inst.downloads, filename: 'kept.bin', data: bytes(500), url: nginx.url('kept.bin'),
              createdAt: T}),
    httpTask({id: 'b00000000002', url: link, filename: 'tb.bin', dir: inst.downloads, createdAt: T + 1}),
  ];
  await withPage({tasks}, async (inst, page) => {
    const st = async id => (await inst.task(t => t.id === id)).status;
    await page.click('#t-startall');
    await until(async () => (await st('b00000000002')) === 'downloading', {what: 'started'});
    await until(async () => (await cells(page, 'b00000000002'))[2] === '下载中', {what: 'row redrawn'});
    await page.click('#t-pauseall');
    await until(async () => (await st('b00000000002')) === 'paused', {what: 'paused'});

    await page.click('#t-clear');
    assert.equal(await text(page, '#confirm-title'), '删除已完成');
    assert.equal(await text(page, '#confirm-text'), '把所有已完成的任务从列表里清掉？文件保留在下载目录里。');
    await page.click('#dlg-confirm [data-close]');
    assert.equal(await page.isVisible('#dlg-confirm'), false);
    await sleep(300);
    assert.equal((await inst.status()).tasks.length, 2, 'cancel sends nothing');
    await page.click('#t-clear');
    await page.click('#confirm-ok');
    await until(async () => (await rowIds(page)).join() === 'b00000000002', {what: 'finished task cleared'});
    assert.ok(fs.existsSync(path.join(inst.downloads, 'kept.bin')), 'the file stays');

    assert.equal(await page.inputValue('#defprio'), '1');
    await page.selectOption('#defprio', '-1');
    await until(async () => (await inst.status()).settings.defaultPriority === -1, {what: 'default priority'});
    await inst.api('/api/add', {urls: nginx.url('busy/p.bin')});
    assert.equal((await inst.task(t => t.url.endsWith('busy/p.bin'))).priority, -1);
    await page.reload();
    await page.waitForFunction(() => document.getElementById('sb-version').textContent !== '');
    assert.equal(await page.inputValue('#defprio'), '-1');
  });
});

test('column widths: drag, clamp, persist across reload, double-click restores', async () => {
  const tasks = inst => [httpTask({url: 'http://127.0.0.1:9/c.bin', filename: 'c.bin', dir: inst.downloads, createdAt: T})];
  await withPage({tasks}, async (inst, page) => {
    const widths = () => page.$$eval('#tasks th', ths => ths.map(th => Math.round(th.getBoundingClientRect().width)));
    const stored = () => page.evaluate(() => JSON.parse(localStorage.getItem('bdx-colw-v1')));
    const dragGrip = async (i, dx) => {
      const box = await page.locator('#tasks th .grip').nth(i).boundingBox();
      const x = box.x + box.width / 2, y = box.y + box.height / 2;
      await page.mouse.move(x, y);
      await page.mouse.down();
      await page.mouse.move(x + dx / 2, y, {steps: 2});
      await page.mouse.move(x + dx, y, {steps: 2});
      await page.mouse.up();
    };
    assert.equal(await page.getAttribute('#tasks th .grip', 'title'), '拖动调整列宽，双击恢复默认');
    assert.deepEqual((await widths()).slice(1), [164, 88, 196, 118, 108, 104]);
    const cardWidth = await page.$eval('#tablewrap', e => e.clientWidth);
    assert.equal(await page.$eval('#tasks', t => Math.round(t.getBoundingClientRect().width)), cardWidth);

    await dragGrip(1, 60);
    assert.equal((await widths())[1], 224);
    assert.deepEqual(await stored(), [0, 224, 88, 196, 118, 108, 104]);
    await dragGrip(3, 3000);
    assert.equal((await widths())[3], 1400);
    await dragGrip(2, -500);
    assert.equal((await widths())[2], 72);
    await dragGrip(0, -2000);
    assert.equal((await widths())[0], 180);
    const after = await stored();
    assert.deepEqual(after, [180, 224, 72, 1400, 118, 108, 104]);
    // With a width of its own for the name column the table is the sum of all.
    assert.equal(await page.$eval('#tasks', t => Math.round(t.getBoundingClientRect().width)), after.reduce((a, b) => a + b));

    await page.reload();
    await page.waitForFunction(() => document.getElementById('sb-version').textContent !== '');
    assert.deepEqual(await widths(), after);

    await page.locator('#tasks th .grip').nth(4).dblclick();
    assert.deepEqual(await stored(), [0, 164, 88, 196, 118, 108, 104]);
    await page.reload();
    await page.waitForFunction(() => document.getElementById('sb-version').textContent !== '');
    assert.deepEqual((await widths()).slice(1), [164, 88, 196, 118, 108, 104]);

    // A stored list that is not seven numbers is replaced by the defaults.
    await page.evaluate(() => localStorage.setItem('bdx-colw-v1', '[300,1,2]'));
    await page.reload();
    await page.waitForFunction(() => document.getElementById('sb-version').textContent !== '');
    assert.deepEqual((await widths()).slice(1), [164, 88, 196, 118, 108, 104]);
  });
});

test('Escape closes every dialog and the menu; the menu stays inside the window', async () => {
  const tasks = inst => [
    doneFile({id: 'c00000000001', dir: inst.downloads, filename: 'corner.bin', data: bytes(64), url: 'http://127.0.0.1:9/c',
              createdAt: T}),
  ];
  await withPage({tasks}, async (inst, page) => {
    await page.setViewportSize({width: 900, height: 420});
    const id = 'c00000000001';
    await row(page, id).waitFor();
    const menuBox = () => page.$eval('#menu', m => {
      const r = m.getBoundingClientRect();
      return {l: r.left, t: r.top, r: r.right, b: r.bottom, w: r.width, h: r.height, sh: m.scrollHeight,
              ch: m.clientHeight, W: innerWidth, H: innerHeight};
    });
    // A right-click 3 px from the bottom-right corner of the window.
    await row(page, id).evaluate(tr => tr.dispatchEvent(new MouseEvent('contextmenu',
      {bubbles: true, cancelable: true, button: 2, clientX: innerWidth - 3, clientY: innerHeight - 3})));
    assert.ok(await page.isVisible('#menu'));
    const m = await menuBox();
    assert.ok(m.l >= 8 && m.t >= 8 && m.r <= m.W - 8 && m.b <= m.H - 8, JSON.stringify(m));
    assert.ok(m.w >= 190);
    assert.ok(m.h <= m.H - 16 && m.sh > m.ch, 'a menu taller than the window scrolls inside');
    assert.deepEqual(await page.$$eval('#rows tr.sel', trs => trs.map(t => t.dataset.id)), [id]);
    await page.keyboard.press('Escape');
    assert.equal(await page.isVisible('#menu'), false);

    // A click outside hides the menu; at a roomy spot it opens at the pointer.
    await page.setViewportSize({width: 1280, height: 800});
    await row(page, id).click({button: 'right', position: {x: 40, y: 10}});
    const box = await row(page, id).boundingBox();
    const m2 = await menuBox();
    assert.deepEqual([Math.round(m2.l), Math.round(m2.t)], [Math.round(box.x + 40), Math.round(box.y + 10)]);
    await page.mouse.click(1200, 700);
    assert.equal(await page.isVisible('#menu'), false);

    // Dialogs over dialogs: settings, then the licences above it.
    await page.click('#t-settings');
    await page.click('#snav button[data-page=about]');
    await page.click('#s-licenses');
    assert.ok(await page.isVisible('#dlg-lic'));
    assert.ok(await page.isVisible('#dlg-settings'));
    await page.keyboard.press('Escape');
    assert.equal(await page.isVisible('#dlg-lic'), false);
    assert.equal(await page.isVisible('#dlg-settings'), false);

    // Closers: ✕, a footer button and a click on the dimmed area.
    await page.click('#t-add');
    await page.click('#dlg-add .x');
    assert.equal(await page.isVisible('#dlg-add'), false);
    await page.click('#t-add');
    await page.mouse.click(10, 10);
    assert.equal(await page.isVisible('#dlg-add'), false);
    await page.click('#t-add');
    await page.keyboard.press('Escape');
    assert.equal(await page.isVisible('#dlg-add'), false);
  });
});
