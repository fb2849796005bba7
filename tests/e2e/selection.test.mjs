// Many tasks at once, in a real browser against the real program: the
// selection (click, Shift, Ctrl, Ctrl+A under a filter, arrow keys), the
// selection bar and menu acting on 300 tasks with one request each, the keys
// (Space, Enter, Delete, Shift+Delete, Esc), the row's own button, and the
// two commands for all failed tasks.
import {after, before, test} from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {Nginx, bytes, launchBrowser, sleep, until, waitToast, withPage as withPageIn} from './support/harness.mjs';
import {doneFile, httpTask} from './support/fixtures.mjs';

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
const N = 300;
const row = (page, id) => page.locator(`#rows .tr[data-id="${id}"]`);
const selectedIds = page => page.$$eval('#rows .tr.sel', trs => trs.map(t => t.dataset.id));
const selCount = page => page.evaluate(() => selected.size);

// Every body the page posts to a route, parsed.
function recordPosts(page, route) {
  const bodies = [];
  page.on('request', r => {
    if (r.url().endsWith(route)) bodies.push(r.postData() == null ? null : JSON.parse(r.postData()));
  });
  return bodies;
}

const pid = i => 'f' + String(i).padStart(11, '0');
function manyTasks(inst) {
  // At 40 KB/s a connection, no task can finish while the test runs, however
  // slow the machine: a finished one could not be paused.
  const slow = nginx.serve('slow/sel-big.bin', bytes(64 * 1048576, 31));
  const list = Array.from({length: N}, (_, i) => httpTask({
    id: pid(i), url: slow, filename: `file-${String(i).padStart(3, '0')}.bin`, dir: inst.downloads, createdAt: T + i,
  }));
  for (let i = 0; i < 5; i++) {
    list.push(httpTask({id: 'e0000000000' + i, url: nginx.url(`busy/failed-${i}.bin`), filename: '', dir: inst.downloads,
                        status: 'failed', err: '服务器暂时不可用（服务器返回 503 Service Unavailable）', createdAt: T + 1000 + i}));
    list.push(doneFile({id: 'd0000000000' + i, dir: inst.downloads, filename: `done-${i}.bin`, data: bytes(100 + i),
                        url: nginx.url(`done-${i}.bin`), createdAt: T - 10 - i}));
  }
  return list;
}

test('300 tasks: click, Shift and Ctrl clicks, Ctrl+A under a filter, and one request per bulk action', async () => {
  await withPage({settings: {maxConcurrent: 2, retryTimes: 0}, tasks: manyTasks}, async (inst, page) => {
    await until(async () => (await page.textContent('#c-all')) === String(N + 10), {what: 'all tasks'});
    // Tall enough that every row clicked below is in view: the clicks test the
    // selection, not a scroll of the list the browser does first (the keys
    // test below scrolls).
    await page.setViewportSize({width: 1280, height: 1200});
    const resumes = recordPosts(page, '/api/resume'), pauses = recordPosts(page, '/api/pause');
    const prios = recordPosts(page, '/api/priority');
    assert.equal(await page.isVisible('#selbar'), false, 'no selection, no selection bar');

    // Newest first: the failed ones, then file-299, file-298, …
    const first = pid(N - 1);
    await row(page, first).click();
    assert.deepEqual(await selectedIds(page), [first]);
    assert.ok(await page.isVisible('#selbar'));
    assert.equal(await page.textContent('#sel-count'), '已选择 1 个任务');
    await row(page, pid(N - 6)).click({modifiers: ['Shift']});
    assert.deepEqual((await selectedIds(page)).sort(), [1, 2, 3, 4, 5, 6].map(k => pid(N - k)).sort());
    await row(page, pid(N - 3)).click({modifiers: ['Control']});
    assert.equal(await selCount(page), 5);
    await row(page, pid(N - 9)).click({modifiers: ['Control']});
    assert.equal(await selCount(page), 6);
    assert.equal(await page.evaluate(() => getSelection().toString()), '', 'Shift+click selects rows, not text');

    // Ctrl+A takes what the filter shows, and a selection never holds what it hides.
    await page.click('#pills .pill[data-filter=paused]');
    await page.keyboard.press('Control+A');
    assert.equal(await selCount(page), N);
    assert.equal(await page.textContent('#sel-count'), `已选择 ${N} 个任务`);
    await page.click('#pills .pill[data-filter=all]');
    assert.equal(await selCount(page), N);
    assert.equal(await page.evaluate(() => getSelection().toString()), '', 'Ctrl+A does not select the page text');

    // The bar's 开始: one request naming the 300.
    await page.click('#s-start');
    await until(async () => (await inst.status()).tasks.filter(t => t.status === 'paused').length === 0,
                {what: 'all started'});
    assert.equal(resumes.length, 1);
    assert.equal(resumes[0].ids.length, N);
    await until(async () => (await page.$$eval('#rows .tr.sel .st', ps => ps.map(p => p.textContent)))
      .every(s => s === '排队中' || s === '下载中'), {what: 'rows redrawn'});

    // Space pauses what runs in the selection, also while 开始, pressed a
    // moment ago and disabled since, still holds the focus (the browser moves
    // the focus off a disabled control only a little later).
    await page.evaluate(() => {
      const b = document.getElementById('s-start');
      b.disabled = false;
      b.focus();
      b.disabled = true;
    });
    await page.keyboard.press('Space');
    let running = [];
    await until(async () => {
      running = (await inst.status()).tasks.filter(t => t.id.startsWith('f') && t.status !== 'paused');
      return running.length === 0;
    }, {what: 'all paused'}).catch(e => {
      const focus = page.evaluate(() => document.activeElement && (document.activeElement.id || document.activeElement.tagName));
      return focus.then(f => {
        throw new Error(`${e.message}; pause requests ${pauses.length}; focus ${f}; not paused ${running.length}: ` +
                        running.slice(0, 5).map(t => `${t.id} ${t.status}`).join(', '));
      });
    });
    assert.equal(pauses.length, 1);
    assert.equal(pauses[0].ids.length, N);

    // Priority for the whole selection from the bar's menu.
    await page.click('#s-prio');
    await page.locator('#menu .mi', {hasText: '优先级 · 低'}).click();
    await until(async () => (await inst.status()).tasks.filter(t => t.priority === -1).length === N, {what: 'priority'});
    assert.deepEqual(prios.map(b => [b.ids.length, b.priority]), [[N, -1]]);

    // The menu of a multi-row selection acts on all of it (once the page has heard of the pause).
    await page.waitForFunction(() => selectedTasks().every(t => t.status === 'paused' && t.priority === -1));
    await row(page, pid(N - 2)).click({button: 'right'});
    assert.equal(await page.textContent('#menu .mhead'), `已选择 ${N} 个任务`);
    const labels = await page.$$eval('#menu .mi', bs => bs.map(b => b.firstChild.textContent + (b.classList.contains('dis') ? '!' : '')));
    assert.deepEqual(labels, ['开始', '暂停!', '优先级 · 低', '优先级 · 普通', '优先级 · 高', '复制链接',
                              `删除 ${N} 个任务`, '删除任务和文件']);
    assert.equal(await page.getAttribute('#menu .mi.dis', 'title'), '选中的任务里没有正在进行的');
    await page.locator('#menu .mi', {hasText: '优先级 · 普通'}).click();
    await until(async () => (await inst.status()).tasks.filter(t => t.priority === 0).length >= N, {what: 'normal again'});

    // Delete: one confirmation that counts, then one request.
    const removes = recordPosts(page, '/api/remove');
    await page.keyboard.press('Delete');
    assert.equal(await page.textContent('#confirm-title'), `删除 ${N} 个任务`);
    assert.equal(await page.textContent('#confirm-text'), `只从列表删除这 ${N} 个任务，已下载的文件保留。`);
    // Enter alone deletes nothing: the focus starts on 取消.
    await page.keyboard.press('Enter');
    assert.equal(await page.isVisible('#dlg-confirm'), false);
    assert.equal(removes.length, 0);
    await page.keyboard.press('Delete');
    await page.click('#confirm-ok');
    await until(async () => (await inst.status()).tasks.length === 10, {what: 'removed'});
    assert.equal(removes.length, 1);
    assert.equal(removes[0].ids.length, N);
    await page.locator('#selbar').waitFor({state: 'hidden'});
  });
});

test('keys: arrows, Shift+arrows, Enter, Esc, Shift+Delete; the row button; all failed tasks', async () => {
  await withPage({settings: {retryTimes: 0}, tasks: manyTasks}, async (inst, page) => {
    await until(async () => (await page.textContent('#c-all')) === String(N + 10), {what: 'all tasks'});
    const ids = () => page.evaluate(() => listShown.map(t => t.id));
    const list = await ids();

    // Rows take the focus; the arrows move it and the selection with it.
    await row(page, list[0]).click();
    for (let i = 0; i < 3; i++) await page.keyboard.press('ArrowDown');
    assert.equal(await page.evaluate(() => document.activeElement.dataset.id), list[3]);
    assert.deepEqual(await selectedIds(page), [list[3]]);
    await page.keyboard.press('Shift+ArrowDown');
    await page.keyboard.press('Shift+ArrowDown');
    assert.deepEqual((await selectedIds(page)).sort(), list.slice(3, 6).sort());
    // Further down the list scrolls, and the focused row stays clear of the
    // selection bar that floats over the foot of the list.
    for (let i = 0; i < 12; i++) await page.keyboard.press('ArrowDown');
    assert.equal(await page.evaluate(() => document.activeElement.dataset.id), list[17]);
    const rowBox = await row(page, list[17]).boundingBox(), barBox = await page.locator('#selbar').boundingBox();
    assert.ok(rowBox.y + rowBox.height <= barBox.y, `row ${JSON.stringify(rowBox)}, bar ${JSON.stringify(barBox)}`);
    await page.keyboard.press('Escape');
    assert.equal(await selCount(page), 0, 'Esc clears the selection');
    // End reaches the last task of the list, drawing it as needed.
    await page.keyboard.press('End');
    assert.equal(await page.evaluate(() => document.activeElement.dataset.id), list.at(-1));
    assert.ok(await row(page, list.at(-1)).isVisible());
    await page.keyboard.press('Home');
    assert.equal(await page.evaluate(() => document.activeElement.dataset.id), list[0]);

    // Enter opens: the folder of an unfinished task, the file of a finished one.
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('Enter');
    const folderURI = 'file://' + inst.downloads.split('/').map(encodeURIComponent).join('/');
    await until(() => inst.openedTargets().includes(folderURI), {what: 'folder opened'});
    await page.click('#pills .pill[data-filter=done]');
    await row(page, 'd00000000000').click();
    await page.keyboard.press('Enter');
    await until(() => inst.openedTargets().includes(path.join(inst.downloads, 'done-0.bin')), {what: 'file opened'});

    // Shift+Delete names the files it deletes.
    await page.keyboard.press('Control+A');
    await page.keyboard.press('Shift+Delete');
    assert.equal(await page.textContent('#confirm-title'), '删除 5 个任务和文件');
    const text = await page.textContent('#confirm-text');
    assert.ok(text.startsWith('同时删除这 5 个任务已下载的文件，此操作不可恢复：\n'), text);
    for (let i = 0; i < 5; i++) assert.ok(text.includes('· ' + path.join(inst.downloads, `done-${i}.bin`)), text);
    await page.click('#confirm-ok');
    await until(() => [0, 1, 2, 3, 4].every(i => !fs.existsSync(path.join(inst.downloads, `done-${i}.bin`))),
                {what: 'files deleted'});
    await page.click('#pills .pill[data-filter=all]');

    // The row's own button, on hover: it pauses or starts that row alone.
    await page.fill('#search', 'file-000');
    const r0 = row(page, pid(0));
    const btn = r0.locator('.rowbtn');
    assert.equal(await btn.evaluate(b => getComputedStyle(b).opacity), '0');
    await r0.hover();
    assert.equal(await btn.evaluate(b => getComputedStyle(b).opacity), '1');
    assert.equal(await btn.getAttribute('title'), '开始');
    await btn.click();
    await until(async () => (await inst.task(t => t.id === pid(0))).status !== 'paused', {what: 'started by its button'});
    assert.equal((await inst.task(t => t.id === pid(1))).status, 'paused');
    await until(async () => (await r0.locator('.rowbtn').getAttribute('title')) === '暂停', {what: 'button turns to pause'});
    await r0.locator('.rowbtn').click();
    await until(async () => (await inst.task(t => t.id === pid(0))).status === 'paused', {what: 'paused by its button'});
    await page.fill('#search', '');

    // All failed tasks at once: retried, then removed.
    const retries = recordPosts(page, '/api/retry');
    assert.ok(await page.isVisible('#t-retryfailed'));
    await page.click('#t-retryfailed');
    await waitToast(page, '已重新开始 5 个失败的任务', {error: false});
    assert.equal(retries.length, 1);
    assert.deepEqual(retries[0].ids.sort(), [0, 1, 2, 3, 4].map(i => 'e0000000000' + i));
    // The busy server fails them again (no retries configured); the page
    // then draws from an answer taken after that.
    await until(async () => (await inst.status()).counts.failed === 5, {what: 'failed again', timeout: 30000});
    await page.evaluate(() => poll());
    assert.equal(await page.textContent('#c-failed'), '5');
    await page.click('#t-clearfailed');
    assert.equal(await page.textContent('#confirm-title'), '删除全部失败');
    assert.equal(await page.textContent('#confirm-text'), '把 5 个失败的任务从列表里删掉？没下载完的临时文件会一并删除。');
    await page.click('#confirm-ok');
    await until(async () => !(await inst.status()).counts.failed, {what: 'failed removed'});
    await until(async () => await page.isHidden('#t-retryfailed'), {what: 'buttons gone with the failures'});
    await sleep(100);
  });
});
