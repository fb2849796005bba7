// The basics, in a real browser against the real program: labels, roles and
// contrast checked by axe-core in both themes, dark mode from the system and
// from the setting, columns that fit at 800 px, a search that finds nothing,
// sorting by a column header, and the banner's text.
import {after, before, test} from 'node:test';
import assert from 'node:assert/strict';
import {Nginx, axeProblems, bytes, launchBrowser, until, withPage as withPageIn} from './support/harness.mjs';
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
const MB = 1048576;
// The page follows a change of the system's scheme as the browser reports it.
const themeIs = (page, scheme) => page.waitForFunction(s => document.documentElement.dataset.theme === s, scheme);
const rowIds = page => page.$$eval('#rows .tr', trs => trs.map(tr => tr.getAttribute('data-id')));

// One task in every state, and one running for real.
function everyState(inst) {
  const d = inst.downloads;
  return [
    doneFile({id: 'b30000000001', dir: d, filename: 'Bravo.iso', data: bytes(3000), url: 'http://127.0.0.1:9/b', createdAt: T + 1}),
    httpTask({id: 'b30000000002', url: 'http://127.0.0.1:9/a', filename: 'alpha.bin', dir: d, total: Math.round(50 * MB),
              done: Math.round(28.5 * MB), createdAt: T + 2}),
    httpTask({id: 'b30000000003', url: 'http://127.0.0.1:9/c', filename: 'charlie.mkv', dir: d, status: 'failed',
              err: '探测失败: 服务器拒绝连接（Failed to connect）', createdAt: T + 3}),
    btTask({id: 'b30000000004', name: 'delta.iso', dir: d, total: 8 * MB, uploaded: 2048, createdAt: T + 4}),
  ];
}

test('axe-core finds no serious problem, in the light theme and the dark one, with dialogs open', async () => {
  const live = nginx.serve('slow/axe-live.bin', bytes(2 * MB, 5));
  await withPage({tasks: everyState, settings: {maxConcurrent: 1}}, async (inst, page) => {
    await inst.api('/api/add', {urls: live + '\n' + nginx.url('slow/axe-queued.bin'), conns: 1});
    await until(async () => (await rowIds(page)).length === 6, {what: 'six rows'});
    await page.locator('#rows .tr').first().click();
    for (const scheme of ['light', 'dark']) {
      await page.emulateMedia({colorScheme: scheme});
      await themeIs(page, scheme);
      assert.deepEqual(await axeProblems(page), [], `main window, ${scheme}`);
      await page.click('#t-add');
      assert.deepEqual(await axeProblems(page), [], `add dialog, ${scheme}`);
      await page.keyboard.press('Escape');
      await page.click('#t-settings');
      for (const p of ['download', 'network', 'bt', 'system']) {
        await page.click(`#snav button[data-page=${p}]`);
        assert.deepEqual(await axeProblems(page), [], `settings ${p}, ${scheme}`);
      }
      await page.keyboard.press('Escape');
      await page.locator('#rows .tr[data-id=b30000000002]').click({button: 'right'});
      await page.locator('#menu .mi', {hasText: '属性'}).click();
      assert.deepEqual(await axeProblems(page), [], `properties, ${scheme}`);
      await page.keyboard.press('Escape');
    }
  });
});

test('dark mode follows the system unless the setting says otherwise', async () => {
  await withPage({}, async (inst, page) => {
    const bg = () => page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    await page.emulateMedia({colorScheme: 'dark'});
    await themeIs(page, 'dark');
    assert.equal(await bg(), 'rgb(15, 23, 34)');
    await page.emulateMedia({colorScheme: 'light'});
    await themeIs(page, 'light');
    assert.equal(await bg(), 'rgb(247, 247, 245)');

    await page.click('#t-settings');
    await page.click('#snav button[data-page=system]');
    assert.deepEqual(await page.$$eval('#p-theme button.on', bs => bs.map(b => b.dataset.v)), ['system']);
    await page.click('#p-theme button[data-v=dark]');
    await page.click('#s-save');
    await page.locator('#dlg-settings').waitFor({state: 'hidden'});
    assert.equal(await page.getAttribute('html', 'data-theme'), 'dark');
    // A page setting: kept by this browser, not sent to the program.
    assert.equal((await inst.status()).settings.theme, undefined);
    await page.reload();
    await page.waitForFunction(() => document.getElementById('sb-version').textContent !== '');
    assert.equal(await page.getAttribute('html', 'data-theme'), 'dark', 'also with a light system');
    await page.click('#t-settings');
    await page.click('#snav button[data-page=system]');
    await page.click('#p-theme button[data-v=system]');
    await page.click('#s-save');
    await page.locator('#dlg-settings').waitFor({state: 'hidden'});
    assert.equal(await page.getAttribute('html', 'data-theme'), 'light');
  });
});

test('at 800 px every column fits, the folded ones in the meta line; at 1280 px sizes are whole', async () => {
  const live = nginx.serve('slow/narrow-live.bin', bytes(3 * MB, 6));
  await withPage({tasks: everyState}, async (inst, page) => {
    const sizeCell = page.locator('#rows .tr[data-id=b30000000002] .td').nth(1);
    assert.equal(await sizeCell.textContent(), '28.5 MB / 50.0 MB');
    assert.ok(await sizeCell.evaluate(td => td.scrollWidth <= td.clientWidth), 'the size is not cut');

    await page.setViewportSize({width: 800, height: 700});
    await inst.api('/api/add', {urls: live, conns: 1});
    const id = (await until(() => inst.task(t => t.url === live && t.speed > 0), {what: 'running'})).id;
    await until(async () => /剩余 \d\d:\d\d/.test(await page.locator(`#rows .tr[data-id="${id}"] .meta`).textContent()),
                {what: 'time left in the meta line'});
    const fit = await page.evaluate(() => {
      const ths = [...document.querySelectorAll('#tasks .th')].filter(th => th.offsetParent !== null);
      const wrap = document.getElementById('tablewrap').getBoundingClientRect();
      return {heads: ths.map(th => th.textContent),
              inside: ths.every(th => th.getBoundingClientRect().right <= wrap.right + 1),
              pageFits: document.documentElement.scrollWidth <= innerWidth,
              toolbarFits: [...document.querySelectorAll('.toolbar > *, .top > *')].filter(e => e.offsetParent)
                .every(e => e.getBoundingClientRect().right <= innerWidth)};
    });
    assert.deepEqual(fit, {heads: ['文件名', '状态', '进度', '下载速度'], inside: true, pageFits: true,
                           toolbarFits: true});
    // Every toolbar button keeps its name for assistive technology while it shows its sign only.
    assert.equal(await page.getAttribute('#t-startall', 'aria-label'), '开始全部');
    await page.setViewportSize({width: 1280, height: 800});
    await until(async () => (await page.$$eval('#tasks .th', ths => ths.filter(th => th.offsetParent).length)) === 7,
                {what: 'all columns back'});
    await inst.api('/api/pauseall', {});
  });
});

test('a search that finds nothing says so; column headers sort; the banner text is plain', async () => {
  await withPage({tasks: everyState}, async (inst, page) => {
    await until(async () => (await rowIds(page)).length === 4, {what: 'rows'});
    await page.fill('#search', 'zzz');
    assert.equal(await page.isVisible('#empty'), false, 'not the first-run hint');
    assert.equal(await page.textContent('#nomatch-text'), '没有找到与「zzz」匹配的任务');
    await page.click('#nomatch-clear');
    assert.equal(await page.inputValue('#search'), '');
    assert.equal((await rowIds(page)).length, 4);
    await page.click('#pills .pill[data-filter=downloading]');
    assert.equal(await page.textContent('#nomatch-text'), '「下载中」里没有任务');
    assert.equal(await page.isVisible('#nomatch-clear'), false);
    await page.click('#pills .pill[data-filter=all]');

    const names = () => page.$$eval('#rows .fn', fs => fs.map(f => f.textContent));
    await page.click('#tasks .th[data-sort=name] .sorth');
    assert.deepEqual(await names(), ['alpha.bin', 'Bravo.iso', 'charlie.mkv', 'delta.iso']);
    assert.equal(await page.getAttribute('#tasks .th[data-sort=name]', 'aria-sort'), 'ascending');
    assert.equal(await page.inputValue('#sort'), 'name');
    await page.click('#tasks .th[data-sort=name] .sorth');
    assert.deepEqual(await names(), ['delta.iso', 'charlie.mkv', 'Bravo.iso', 'alpha.bin']);
    assert.equal(await page.getAttribute('#tasks .th[data-sort=name]', 'aria-sort'), 'descending');
    await page.click('#tasks .th[data-sort=progress] .sorth');
    assert.deepEqual(await names(), ['Bravo.iso', 'alpha.bin', 'charlie.mkv', 'delta.iso']);
    await page.click('#tasks .th[data-sort=size] .sorth');
    assert.deepEqual(await names(), ['alpha.bin', 'delta.iso', 'Bravo.iso', 'charlie.mkv']);
    // A drag on a column's grip resizes without sorting.
    const before = await names();
    await page.locator('#tasks .th[data-sort=status] .grip').click();
    assert.deepEqual(await names(), before);

    assert.ok(await page.isVisible('#banner'));
    const style = await page.$eval('#banner .banner-text', e => {
      const s = getComputedStyle(e);
      return [s.borderTopStyle, s.backgroundColor];
    });
    assert.deepEqual(style, ['none', 'rgba(0, 0, 0, 0)']);
  });
});
