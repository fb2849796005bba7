// How long the page takes to redraw a list of 1,000 tasks in headless Chromium.
// The program starts with 1,000 recorded tasks; the page polls them from it.
// Printed: a full redraw (every drawn row built anew, as after a change of
// filter or sort), a poll's redraw where a tenth of the tasks changed, a whole
// poll (request, JSON and redraw) next to the request alone, and a scroll by
// one screen; then the same with 500 tasks selected, where the page has a
// selection. Each figure includes the layout it causes. The goal: a redraw
// under 50 ms.
//
//   node bench/page_redraw.mjs                 (needs build-test/brindlex and tests/e2e/node_modules)
//   node bench/page_redraw.mjs --page OLD.html (another version of the page, against the same program)
import fs from 'node:fs';
import {Instance, ensureLoopbackNamespace, launchBrowser, openPage, until} from '../tests/e2e/support/harness.mjs';
import {httpTask} from '../tests/e2e/support/fixtures.mjs';

ensureLoopbackNamespace();
const pageArg = process.argv.indexOf('--page');
const pageFile = pageArg > 0 ? process.argv[pageArg + 1] : null;

const N = 1000, ROUNDS = 30;
const statuses = ['done', 'paused', 'failed', 'paused'];
const tasks = inst => Array.from({length: N}, (_, i) => {
  const total = (i + 1) * 37 * 1024;
  const status = statuses[i % statuses.length];
  return httpTask({
    url: `http://127.0.0.1:9/files/archive-${i}.bin`, filename: `archive-${String(i).padStart(4, '0')}.bin`,
    dir: inst.downloads, total, done: status === 'done' ? total : Math.floor(total * (i % 100) / 100), status,
    err: status === 'failed' ? '链接不可达：服务器返回 404' : undefined, createdAt: 1700000000 + i,
  });
});

const stats = xs => {
  const s = [...xs].sort((a, b) => a - b);
  return {median: s[Math.floor(s.length / 2)], max: s[s.length - 1]};
};
const fmt = ({median, max}) => `median ${median.toFixed(1)} ms, max ${max.toFixed(1)} ms`;

const inst = await new Instance({tasks}).start();
const browser = await launchBrowser({width: 1280, height: 800});
try {
  if (pageFile) {
    const html = fs.readFileSync(pageFile);
    await browser.context.route(inst.url('/'), route => route.fulfill({body: html, contentType: 'text/html; charset=utf-8'}));
  }
  const page = await openPage(browser.context, inst);
  await page.waitForFunction(n => listShown.length === n, N, {timeout: 60000});
  const measure = () => page.evaluate(async rounds => {
    // Stop the page's own polling so only the measured work runs.
    for (let id = 1; id < 10000; id++) clearInterval(id);
    const frame = () => new Promise(r => requestAnimationFrame(() => setTimeout(r, 0)));
    const full = [], partial = [], whole = [], scroll = [], request = [];
    const wrap = document.getElementById('tablewrap');
    for (let i = 0; i < rounds; i++) {
      await frame();
      shownIds = [];
      let t0 = performance.now();
      redraw();
      void document.body.offsetHeight;
      full.push(performance.now() - t0);

      await frame();
      for (let k = i % 10; k < last.tasks.length; k += 10) last.tasks[k].percent = (last.tasks[k].percent + 1) % 100;
      t0 = performance.now();
      redraw();
      void document.body.offsetHeight;
      partial.push(performance.now() - t0);

      await frame();
      t0 = performance.now();
      await api('/api/status');
      request.push(performance.now() - t0);
      t0 = performance.now();
      await poll();
      void document.body.offsetHeight;
      whole.push(performance.now() - t0);

      await frame();
      t0 = performance.now();
      wrap.scrollTop = (i % 2 ? 0 : 20 + i) * wrap.clientHeight;
      drawWindow();
      void document.body.offsetHeight;
      scroll.push(performance.now() - t0);
    }
    return {full, partial, whole, scroll, request, tasks: listShown.length, drawn: document.querySelectorAll('#rows tr').length};
  }, ROUNDS);
  const report = (result, what) => {
    console.log(`page redraw with ${result.tasks} tasks in Chromium${what}, ${result.drawn} rows drawn (${ROUNDS} rounds):`);
    console.log(`  full redraw:              ${fmt(stats(result.full))}`);
    console.log(`  redraw, 10% rows changed: ${fmt(stats(result.partial))}`);
    console.log(`  poll (request + redraw):  ${fmt(stats(result.whole))}`);
    console.log(`    of which the request:   ${fmt(stats(result.request))} (the status answer alone)`);
    console.log(`  scroll by a screen:       ${fmt(stats(result.scroll))}`);
  };
  report(await measure(), '');
  // The same with half the list selected, where the page knows selections.
  const selectable = await page.evaluate(() => {
    if (typeof selected === 'undefined' || !(selected instanceof Set)) return false;
    selected = new Set(listShown.filter((t, i) => i % 2 === 0).map(t => t.id));
    drawSelection();
    return selected.size;
  });
  if (selectable) report(await measure(), `, ${selectable} of them selected`);
  else console.log('(this page has no multi-row selection)');
} finally {
  await browser.close();
  await inst.stop();
}
