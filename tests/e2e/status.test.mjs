// Status the user can trust, in a real browser against the real program: a
// program that stops answering, why a task waits (retry, queue place, no
// data), a steady speed, live properties, and failures in plain words in the
// row, the toast and the properties.
import {after, before, test} from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import {
  Nginx, bytes, clearToasts, freePort, launchBrowser, sleep, toasts, until, withPage as withPageIn,
} from './support/harness.mjs';
import {httpTask} from './support/fixtures.mjs';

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
const row = (page, id) => page.locator(`#rows .tr[data-id="${id}"]`);
const cells = (page, id) => row(page, id).locator('.td').allTextContents();
const meta = (page, id) => row(page, id).locator('.meta').textContent();
const kv = async page => Object.fromEntries(await page.$$eval('#props-kv > .pk', ks => ks.map(k => [k.textContent, k.nextElementSibling.textContent])));

test('a program that stops answering: a banner, actions held back, and recovery', async () => {
  const tasks = inst => [httpTask({id: 'a10000000001', url: 'http://127.0.0.1:9/a.bin', filename: 'a.bin', dir: inst.downloads,
                                   total: 1000, done: 10, createdAt: 1700000000})];
  await withPage({tasks}, async (inst, page) => {
    const pid = inst.child.proc.pid;
    assert.equal(await page.isVisible('#offline'), false);
    process.kill(pid, 'SIGSTOP');
    try {
      await page.locator('#offline').waitFor({timeout: 15000});
      assert.match((await page.textContent('#offline')).trim(), /^与 Brindlex 的连接已断开/);
      for (const id of ['t-add', 't-startall', 't-pauseall', 't-clear', 'defprio']) {
        assert.equal(await page.isDisabled('#' + id), true, id);
      }
      assert.equal(await page.textContent('#chip-down'), '↓ —');
      // The menu still opens, with every command greyed out and saying why.
      await row(page, 'a10000000001').click({button: 'right'});
      const items = await page.$$eval('#menu .mi', bs => bs.map(b => [b.firstChild.textContent, b.classList.contains('dis'), b.title]));
      for (const [label, dis, title] of items) {
        if (label === '复制链接' || label === '属性') assert.equal(dis, false, label);
        else assert.deepEqual([dis, title], [true, '与 Brindlex 的连接已断开'], label);
      }
      await page.keyboard.press('Escape');
      // A command that still gets through says so in words, not the browser's.
      await clearToasts(page);
      await page.evaluate(() => act('/api/startall', {}));
      assert.deepEqual(await toasts(page), [{text: '与 Brindlex 的连接已断开，操作没有发出', error: true}]);
    } finally {
      process.kill(pid, 'SIGCONT');
    }
    await page.locator('#offline').waitFor({state: 'hidden', timeout: 15000});
    assert.equal(await page.isDisabled('#t-add'), false);
    assert.equal(await page.isDisabled('#defprio'), false);
  });
});

// A server whose download starts and then sends nothing more, holding the
// connection open: the task keeps its slot but gets no data.
function stallingServer() {
  const size = 1000000;
  const srv = http.createServer((req, res) => {
    const m = /bytes=(\d+)-(\d*)/.exec(req.headers.range || '');
    const start = m ? Number(m[1]) : 0, end = m && m[2] ? Number(m[2]) : size - 1;
    res.writeHead(206, {'Content-Range': `bytes ${start}-${end}/${size}`, 'Content-Length': end - start + 1});
    if (end === 0) { res.end('x'); return; }
    res.write(Buffer.alloc(4000, 1));  // then nothing
  });
  return new Promise(resolve => srv.listen(0, '127.0.0.1', () => resolve(srv)));
}

test('why a task waits, a stall, a steady speed and live properties', async () => {
  const stall = await stallingServer();
  const slow = nginx.serve('slow/status-slow.bin', bytes(3 * 1048576, 41));
  try {
    await withPage({settings: {maxConcurrent: 2, retryTimes: 3, retryIntervalSec: 600}}, async (inst, page) => {
      const add = async link => {
        const before = new Set((await inst.status()).tasks.map(t => t.id));
        await inst.api('/api/add', {urls: link, conns: 1});
        return (await inst.status()).tasks.find(t => !before.has(t.id)).id;
      };
      // A busy server: the task waits for its retry and says when and why.
      const R = await add(nginx.url('busy/status-r.bin'));
      await until(async () => (await inst.task(t => t.id === R)).status === 'retrying', {what: 'retrying'});
      await until(async () => (await cells(page, R))[2] === '重试中', {what: 'retry row'});
      const m1 = await meta(page, R);
      assert.match(m1, /^重试 1\/3，\d+ 秒后 · 探测失败: 服务器暂时不可用（服务器返回 503 Service Temporarily Unavailable）$/);
      const secs = () => meta(page, R).then(t => Number(/，(\d+) 秒后/.exec(t)[1]));
      const s1 = await secs();
      assert.ok(s1 > 590 && s1 <= 600, m1);
      await until(async () => (await secs()) < s1, {what: 'the count down'});

      const S = await add(`http://127.0.0.1:${stall.address().port}/stall.bin`);
      const L = await add(slow);
      const Q1 = await add(nginx.url('slow/q1.bin')), Q2 = await add(nginx.url('slow/q2.bin'));
      await until(async () => (await meta(page, Q2)).startsWith('排队中（第 2 位）'), {what: 'queue places'});
      assert.ok((await meta(page, Q1)).startsWith('排队中（第 1 位）'));

      // The shown speed of a download at a steady 40 KB/s never drops to "—".
      await until(async () => (await cells(page, L))[4].startsWith('↓ '), {what: 'a speed'});
      const samples = [];
      for (let i = 0; i < 16; i++) { samples.push((await cells(page, L))[4]); await sleep(250); }
      assert.ok(samples.every(s => /^↓ [\d.]+ KB\/s$/.test(s)), samples.join(' | '));
      const eta = (await cells(page, L))[6];
      assert.match(eta, /^\d\d:\d\d$|^\d+:\d\d:\d\d$/);

      // Properties follow the task while open.
      await row(page, L).click({button: 'right'});
      await page.locator('#menu .mi', {hasText: '属性'}).click();
      const p1 = await kv(page);
      assert.match(p1['下载速度'], /^[\d.]+ KB\/s$/);
      assert.match(p1['剩余时间'], /^\d\d:\d\d$|^\d+:\d\d:\d\d$/);
      // The link selected for copying stays selected while the figures move.
      await page.evaluate(() => {
        const pv = [...document.querySelectorAll('#props-kv .pk')].find(k => k.textContent === '下载链接').nextElementSibling;
        getSelection().selectAllChildren(pv);
      });
      await until(async () => (await kv(page))['已下载'] !== p1['已下载'], {what: 'live progress'});
      assert.equal(await page.evaluate(() => getSelection().toString()), slow);
      assert.notEqual(await page.textContent('#props-line'), '', 'the line under the bar moves too');
      await page.keyboard.press('Escape');

      // No data for 30 seconds: "无速度", while it keeps its slot.
      await until(async () => (await cells(page, S))[4] === '无速度', {what: 'a stall', timeout: 45000, interval: 500});
      assert.equal((await cells(page, S))[2], '下载中');
      assert.equal(await row(page, S).locator('.nospd').getAttribute('title'), '30 秒以上没有收到数据');
      assert.equal((await inst.task(t => t.id === S)).stalled, true);
      await inst.api('/api/pauseall', {});
    });
  } finally {
    stall.closeAllConnections();
    stall.close();
  }
});

// A task that never got as far as its server's answer goes by the link's last
// path element, decoded, in the row, the toast and the properties alike.
test('a failure reads the same in plain words in the row, the toast and the properties', async () => {
  await withPage({settings: {retryTimes: 0}}, async (inst, page) => {
    const link = `http://127.0.0.1:${await freePort()}/lectures/refused%20talk.bin?session=1`;
    await clearToasts(page);
    await inst.api('/api/add', {urls: link});
    const t = await until(() => inst.task(x => x.status === 'failed'), {what: 'failed'});
    assert.match(t.err, /^探测失败: 服务器拒绝连接（Failed to connect to 127\.0\.0\.1 port \d+/);
    await until(async () => (await meta(page, t.id)) === t.err, {what: 'row'});
    const toast = await until(async () => (await toasts(page)).find(x => x.error), {what: 'failure toast'});
    assert.equal(toast.text, '下载失败：refused talk.bin。' + t.err);
    assert.equal(await row(page, t.id).locator('.fn').textContent(), 'refused talk.bin');
    await row(page, t.id).click({button: 'right'});
    await page.locator('#menu .mi', {hasText: '属性'}).click();
    assert.equal((await kv(page))['状态'], '失败 · ' + t.err);
    assert.equal(await page.textContent('#props-head'), 'refused talk.bin');
  });
});
