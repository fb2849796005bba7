// The task list at the widths a desktop window takes, with a short list and a
// long one: the name column takes the room the others leave, columns fold into
// the name cell's second line by priority, and every status fits or wraps.
import {after, before, test} from 'node:test';
import assert from 'node:assert/strict';
import {launchBrowser, openPage, Instance, until} from './support/harness.mjs';
import {httpTask} from './support/fixtures.mjs';

let browser;
before(async () => { browser = await launchBrowser({width: 800, height: 700}); });
after(async () => { await browser?.close(); });

const T = 1700000000;
const statuses = ['done', 'paused', 'failed', 'paused'];
// `n` tasks in every resting state, a few never probed (no file name yet).
const manyTasks = n => inst => Array.from({length: n}, (_, i) => httpTask({
  id: 'c' + String(i).padStart(11, '0'), url: `http://127.0.0.1:9/genslow/lecture-${String(i).padStart(2, '0')}.mp4`,
  filename: i % 7 === 0 ? '' : `kill-the-lights-and-listen-closely-episode-${i}.mp4`, dir: inst.downloads,
  total: (i + 1) * 1048576, done: statuses[i % 4] === 'done' ? (i + 1) * 1048576 : i * 1000, status: statuses[i % 4],
  err: statuses[i % 4] === 'failed' ? '链接失效（服务器返回 404 Not Found）' : undefined, createdAt: T + i,
}));

// What the list looks like: the shown headers and their widths, the card's
// width, the rows drawn and whether any cell's text is cut where it may not be.
const layout = page => page.evaluate(() => {
  const wrap = document.getElementById('tablewrap');
  const heads = [...document.querySelectorAll('#tasks [data-sort]')].filter(th => th.offsetParent !== null);
  const rows = [...document.querySelectorAll('#rows [data-id]')];
  const cut = sel => rows.map(r => r.querySelector(sel)).filter(Boolean).filter(c => c.scrollWidth > c.clientWidth + 1).length;
  return {
    heads: heads.map(th => th.textContent),
    widths: heads.map(th => Math.round(th.getBoundingClientRect().width)),
    inner: wrap.clientWidth,
    used: Math.round(heads.reduce((a, th) => a + th.getBoundingClientRect().width, 0)),
    rowWidth: rows.length ? Math.round(rows[0].getBoundingClientRect().width) : 0,
    drawn: rows.length,
    sideways: wrap.scrollWidth > wrap.clientWidth,
    cutStatus: cut('.c-st .st'),
    cutSize: cut('.c-size'),
  };
});

test('the list at 800 px with 300 tasks and with 10: the name takes the room, nothing blank or cut', async () => {
  for (const n of [300, 10]) {
    const inst = await new Instance({tasks: manyTasks(n)}).start();
    let page;
    try {
      page = await openPage(browser.context, inst);
      await page.setViewportSize({width: 800, height: 700});
      await until(async () => (await page.textContent('#c-all')) === String(n), {what: 'all tasks'});
      const l = await until(async () => { const v = await layout(page); return v.drawn > 0 && v; }, {what: 'rows'});
      assert.deepEqual(l.heads, ['文件名', '状态', '进度', '下载速度'], `${n} tasks`);
      // The columns fill the card exactly: no blank space, no phantom column.
      assert.ok(Math.abs(l.used - l.inner) <= 1, `${n} tasks: ${l.used} of ${l.inner} px used`);
      assert.ok(Math.abs(l.rowWidth - l.inner) <= 1, `${n} tasks: rows ${l.rowWidth} px wide`);
      assert.ok(l.widths[0] >= 300, `${n} tasks: the name column has ${l.widths[0]} px`);
      assert.equal(l.sideways, false, `${n} tasks: nothing to scroll sideways`);
      assert.equal(l.cutStatus, 0, `${n} tasks: every status fits`);
      // What folded is in the second line: the size of a finished task.
      const done = await page.locator('#rows [data-id="c00000000004"] .meta').textContent().catch(() => '');
      if (n === 10) assert.match(done, /^5\.0 MB · /);
      // A task not probed yet goes by its link's last path element.
      if (n === 10) {
        assert.equal(await page.locator('#rows [data-id="c00000000007"] .fn').textContent(), 'lecture-07.mp4');
      }
      if (n === 300) {
        assert.ok(l.drawn < 40, `only the rows in view are in the page (${l.drawn})`);
        // 600 px: the narrowest window the page is made for.
        await page.setViewportSize({width: 600, height: 700});
        const s = await until(async () => { const v = await layout(page); return v.heads.length === 3 && v; },
                              {what: 'columns folded at 600 px'});
        assert.deepEqual(s.heads, ['文件名', '状态', '进度']);
        assert.ok(Math.abs(s.used - s.inner) <= 1 && s.widths[0] >= 220 && !s.sideways, JSON.stringify(s));
        // 1280 px: every column, sizes whole.
        await page.setViewportSize({width: 1280, height: 800});
        const w = await until(async () => { const v = await layout(page); return v.heads.length === 7 && v; },
                              {what: 'all columns at 1280 px'});
        assert.ok(Math.abs(w.used - w.inner) <= 1 && w.cutSize === 0 && w.cutStatus === 0, JSON.stringify(w));
      }
      assert.deepEqual(page.errors, []);
    } finally {
      await page?.close();
      await inst.stop();
    }
  }
});

test('the longest statuses fit their column or wrap inside it', async () => {
  // A magnet link with no peers stays at its metadata, "获取元数据中".
  const magnet = `magnet:?xt=urn:btih:${'d4'.repeat(20)}&dn=waiting-for-metadata`;
  const inst = await new Instance({tasks: manyTasks(3)}).start();
  let page;
  try {
    page = await openPage(browser.context, inst);
    await inst.api('/api/add', {urls: magnet});
    for (const width of [800, 600]) {
      await page.setViewportSize({width, height: 700});
      const st = await until(async () => {
        const v = await page.$$eval('#rows .st', ps => ps.filter(p => p.textContent === '获取元数据中').map(p => {
          const cell = p.closest('.td').getBoundingClientRect(), b = p.getBoundingClientRect();
          return {inside: b.left >= cell.left - 1 && b.right <= cell.right + 1 && b.bottom <= cell.bottom + 1,
                  cut: p.scrollWidth > p.clientWidth + 1};
        }));
        return v.length && v[0];
      }, {what: 'the metadata status'});
      assert.deepEqual(st, {inside: true, cut: false}, `${width} px`);
    }
    await inst.api('/api/pauseall', {});
    assert.deepEqual(page.errors, []);
  } finally {
    await page?.close();
    await inst.stop();
  }
});
