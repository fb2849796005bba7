// How the page copes with a long list in headless Chromium: 10,000 recorded
// tasks (done, paused, failed) and 10 that really download from a loopback
// nginx (plus 6 queued behind them), so every poll carries changes.
//
// Printed, measured from outside the page, so any version of it can be compared:
// - polling: the page's own polls for 15 s; main-thread time per poll (every
//   task the renderer's main thread ran, as Chromium counts it: script, style,
//   layout, paint, garbage collection), and how long the status answer took;
// - scrolling: the list scrolled by the mouse wheel, 3 rows a notch, down and
//   up again; the time between frames (16.7 ms is every frame drawn) and the
//   main-thread time per frame.
// Goals at 10,000 tasks: a poll under 10 ms of main thread, every frame under 16 ms.
//
//   node bench/page_redraw.mjs [--tasks N] [--page OLD.html] [--width W --height H]
//     (needs build-test/brindlex and tests/e2e/node_modules; --page serves
//      another version of the page, e.g. `git show REV:src/ui/index.html`,
//      against the same program)
import fs from 'node:fs';
import {Instance, Nginx, bytes, ensureLoopbackNamespace, launchBrowser, openPage, sleep, until} from '../tests/e2e/support/harness.mjs';
import {httpTask} from '../tests/e2e/support/fixtures.mjs';

ensureLoopbackNamespace();
const arg = (name, dflt) => {
  const i = process.argv.indexOf('--' + name);
  return i > 0 ? process.argv[i + 1] : dflt;
};
const N = Number(arg('tasks', 10000));
const pageFile = arg('page', null);
const width = Number(arg('width', 1280)), height = Number(arg('height', 800));
const RUNNING = 16;

const statuses = ['done', 'paused', 'failed', 'paused'];
const tasks = inst => Array.from({length: N}, (_, i) => {
  const total = (i + 1) * 37 * 1024;
  const status = statuses[i % statuses.length];
  return httpTask({
    url: `http://127.0.0.1:9/files/archive-${i}.bin`, filename: `archive-${String(i).padStart(5, '0')}.bin`,
    dir: inst.downloads, total, done: status === 'done' ? total : Math.floor(total * (i % 100) / 100), status,
    err: status === 'failed' ? '链接不可达：服务器返回 404' : undefined, createdAt: 1700000000 + i,
  });
});

const stats = xs => {
  const s = [...xs].sort((a, b) => a - b);
  const at = q => s[Math.min(s.length - 1, Math.floor(s.length * q))];
  return {n: s.length, median: at(0.5), p95: at(0.95), max: s[s.length - 1]};
};
const ms = v => v.toFixed(1) + ' ms';

const nginx = await new Nginx().start();
const inst = await new Instance({tasks, settings: {maxConcurrent: 10}}).start();
const browser = await launchBrowser({width, height});
try {
  const links = Array.from({length: RUNNING}, (_, i) => nginx.serve(`slow/running-${i}.bin`, bytes(64 << 20, i + 1)));
  await inst.api('/api/add', {urls: links.join('\n')});
  if (pageFile) {
    const html = fs.readFileSync(pageFile);
    await browser.context.route(inst.url('/'), route => route.fulfill({body: html, contentType: 'text/html; charset=utf-8'}));
  }
  const page = await openPage(browser.context, inst);
  const total = N + RUNNING;
  await page.waitForFunction(n => (document.getElementById('sb-counts').textContent || '').includes('共 ' + n + ' 个任务'),
                             total, {timeout: 120000});
  await until(async () => (await inst.status()).tasks.filter(t => t.status === 'downloading' && t.speed > 0).length >= 10,
              {what: 'the downloads to run', timeout: 30000});
  const cdp = await browser.context.newCDPSession(page);
  await cdp.send('Performance.enable');
  // Chromium's running totals of the main thread's work, in ms.
  const KINDS = ['TaskDuration', 'ScriptDuration', 'RecalcStyleDuration', 'LayoutDuration', 'DevToolsCommandDuration', 'V8CompileDuration', 'TaskOtherDuration'];
  const mainThread = async () => {
    const {metrics} = await cdp.send('Performance.getMetrics');
    return Object.fromEntries(KINDS.map(k => [k, metrics.find(m => m.name === k).value * 1000]));
  };
  // The bench's own questions to the browser run there too; they are not the page's work.
  const since = (a, b) => {
    const d = Object.fromEntries(KINDS.map(k => [k, b[k] - a[k]]));
    d.TaskDuration -= d.DevToolsCommandDuration;
    return d;
  };
  const taskTime = async () => (await mainThread()).TaskDuration;
  const breakdown = (d, n) => `script ${ms(d.ScriptDuration / n)}, style ${ms(d.RecalcStyleDuration / n)}, ` +
                              `layout ${ms(d.LayoutDuration / n)}, other ${ms(d.TaskOtherDuration / n)}`;

  // Polling: the page's own, left alone.
  // (The page's requests, from its own thread or a worker of its own.)
  let answered = 0, requestTimes = [];
  const onFinished = r => {
    if (new URL(r.url()).pathname !== '/api/status') return;
    answered++;
    const t = r.timing();
    if (t.responseEnd > 0) requestTimes.push(t.responseEnd);
  };
  page.on('requestfinished', onFinished);
  await sleep(3000);
  answered = 0;
  requestTimes = [];
  const before = await mainThread();
  await sleep(15000);
  const pollWork = since(before, await mainThread());
  const busy = pollWork.TaskDuration;
  const polls = answered;
  page.off('requestfinished', onFinished);
  const req = stats(requestTimes.length ? requestTimes : [0]);

  // Scrolling by the wheel over the list, each notch when the page drew the last.
  const box = await page.locator('#tablewrap').boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.evaluate(() => {
    window.__frames = [];
    let prev = 0;
    const tick = t => {
      if (prev) window.__frames.push(t - prev);
      prev = t;
      if (window.__frames.length < 100000) requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
  });
  const scrollBefore = await mainThread();
  const framesBefore = await page.evaluate(() => window.__frames.length);
  const NOTCHES = 240;
  for (let i = 0; i < NOTCHES; i++) {
    await page.mouse.wheel(0, i < NOTCHES / 2 ? 168 : -168);
    await page.evaluate(() => new Promise(r => requestAnimationFrame(() => r())));
  }
  await page.evaluate(() => new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r))));
  const frames = (await page.evaluate(() => window.__frames)).slice(framesBefore);
  const scrollWork = since(scrollBefore, await mainThread());
  const scrollBusy = scrollWork.TaskDuration;
  const f = stats(frames);
  const slow = frames.filter(x => x > 17.5).length;
  const drawn = await page.evaluate(() => document.querySelectorAll('#tablewrap [data-id]').length);

  console.log(`page with ${total} tasks (${RUNNING} added from a loopback nginx, 10 of them downloading), ` +
              `${width}×${height}, ${drawn} rows in the page${pageFile ? ', page from ' + pageFile : ''}:`);
  console.log(`  polling, 15 s:   ${polls} polls answered; main thread ${ms(busy / Math.max(1, polls))} per poll ` +
              `(${ms(busy)} in all; of it ${breakdown(pollWork, Math.max(1, polls))})`);
  console.log(`    status answer: median ${ms(req.median)}, p95 ${ms(req.p95)}, max ${ms(req.max)} (${req.n} requests)`);
  console.log(`  scrolling, ${NOTCHES} wheel notches: ${f.n} frames; between frames median ${ms(f.median)}, ` +
              `p95 ${ms(f.p95)}, max ${ms(f.max)}; ${slow} frames over 17.5 ms; ` +
              `main thread ${ms(scrollBusy / Math.max(1, f.n))} per frame (${breakdown(scrollWork, Math.max(1, f.n))})`);
} finally {
  await browser.close();
  await inst.stop();
  await nginx.stop();
}
