// Feedback that stays out of the way, in a real browser against the real
// program: merged completion toasts under the dialogs, desktop notifications,
// what adding refused and why, links already in the list, dropped files the
// page cannot use, and settings that refuse bad values and keep unsaved edits.
import {after, before, test} from 'node:test';
import assert from 'node:assert/strict';
import {
  Nginx, bytes, clearToasts, dropFiles, launchBrowser, sleep, toasts, until, waitToast, withPage as withPageIn,
} from './support/harness.mjs';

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

function recordPosts(page, route) {
  const bodies = [];
  page.on('request', r => {
    if (r.url().endsWith(route)) bodies.push(r.postData() == null ? null : JSON.parse(r.postData()));
  });
  return bodies;
}

test('finished downloads merge into one toast; toasts sit above dialogs and never take a click', async () => {
  const links = Array.from({length: 6}, (_, i) => nginx.serve(`slow/merge-${i}.bin`, bytes(100000, 60 + i)));
  await withPage({settings: {maxConcurrent: 10}}, async (inst, page) => {
    await page.setViewportSize({width: 800, height: 700});
    await inst.api('/api/add', {urls: links.join('\n'), conns: 1});
    await until(async () => (await inst.status()).counts.done === 6, {what: 'all done', timeout: 30000});
    // However the six end up spread over the polls, one toast counts them all.
    await until(async () => (await toasts(page)).some(t => t.text === '已完成 6 个任务'), {what: 'one toast for six'});
    assert.equal((await toasts(page)).filter(t => t.error).length, 0);
    assert.ok(await page.locator('#toasts .toast').count() <= 3);

    // Many toasts at once: at most three, over an open dialog, letting clicks through.
    await page.click('#t-settings');
    await page.evaluate(() => { for (let i = 0; i < 8; i++) toast('消息 ' + i, i % 2 === 1); });
    assert.equal(await page.locator('#toasts .toast').count(), 3);
    const hit = await page.evaluate(() => {
      const b = document.getElementById('s-save').getBoundingClientRect();
      const el = document.elementFromPoint(b.left + b.width / 2, b.top + b.height / 2);
      const toastsZ = Number(getComputedStyle(document.getElementById('toasts')).zIndex);
      const maskZ = Number(getComputedStyle(document.getElementById('dlg-settings')).zIndex);
      return {id: el.id || el.parentElement.id, above: toastsZ > maskZ,
              events: getComputedStyle(document.querySelector('#toasts .toast')).pointerEvents};
    });
    assert.deepEqual(hit, {id: 's-save', above: true, events: 'none'});
  });
});

test('desktop notifications through the browser, once turned on', async () => {
  const link = nginx.serve('slow/notify.bin', bytes(160000, 71));
  await withPage({}, async (inst, page) => {
    // The browser's notifications, recorded; the page is not in front.
    await page.evaluate(() => {
      window.__notes = [];
      window.__asked = 0;
      window.Notification = class {
        constructor(title, opts) { window.__notes.push([title, opts.body]); }
        static requestPermission() { window.__asked++; window.Notification.permission = 'granted'; return Promise.resolve('granted'); }
      };
      window.Notification.permission = 'default';
      document.hasFocus = () => false;
    });
    await page.click('#t-settings');
    assert.equal(await page.isChecked('#p-notify'), false);
    await page.check('#p-notify');
    await page.click('#s-save');
    await waitToast(page, '设置已保存');
    assert.equal(await page.evaluate(() => window.__asked), 1);
    assert.deepEqual(await page.evaluate(() => JSON.parse(localStorage.getItem('bdx-prefs-v1'))), {theme: 'system', notify: true});

    await inst.api('/api/add', {urls: link, conns: 1});
    await until(async () => (await inst.status()).counts.done === 1, {what: 'done', timeout: 30000});
    const notes = await until(() => page.evaluate(() => window.__notes.length && window.__notes), {what: 'a notification'});
    assert.deepEqual(notes, [['Brindlex', '下载完成：notify.bin']]);
  });
});

test('adding links: each refused line with its reason, and a question before a link already listed', async () => {
  const good = nginx.serve('add-good.bin', bytes(3000, 81)), other = nginx.serve('add-other.bin', bytes(3000, 82));
  await withPage({}, async (inst, page) => {
    const adds = recordPosts(page, '/api/add');
    await page.click('#t-add');
    await page.fill('#add-urls', `not a link\n${good}\n  gopher://x/y  `);
    await page.press('#add-urls', 'Control+Enter');
    await waitToast(page, '已添加 1 个任务', {error: false});
    assert.ok(await page.isVisible('#dlg-add'), 'the dialog stays with what was refused');
    assert.equal(await page.inputValue('#add-urls'), 'not a link\ngopher://x/y');
    assert.equal(await page.textContent('#add-err'),
                 '以下 2 行没有添加：\n· not a link — 不支持的链接: not a link\n· gopher://x/y — 不支持的链接: gopher://x/y');
    await until(async () => (await page.locator('#rows .tr').count()) === 1, {what: 'one task on the page'});

    // A link that is already in the list: asked first.
    await page.fill('#add-urls', `${good}\n${other}`);
    await page.click('#add-ok');
    assert.equal(await page.textContent('#confirm-title'), '链接已在列表中');
    assert.equal(await page.textContent('#confirm-text'), `这个链接已经在任务列表里：\n· ${good}\n再添加会重新下载一份。`);
    assert.equal(await page.textContent('#confirm-alt'), '只添加新的');
    assert.equal(await page.textContent('#confirm-ok'), '仍然添加');
    const n = adds.length;
    await clearToasts(page);
    await page.click('#confirm-alt');
    await waitToast(page, '已添加 1 个任务');
    assert.equal(adds[n].urls, other);
    await page.locator('#dlg-add').waitFor({state: 'hidden'});
    await until(async () => (await page.locator('#rows .tr').count()) === 2, {what: 'two tasks on the page'});

    await page.click('#t-add');
    await page.fill('#add-urls', good);
    await page.click('#add-ok');
    assert.equal(await page.isVisible('#confirm-alt'), false, 'nothing new to add alone');
    await page.click('#dlg-confirm [data-close]');
    await sleep(300);
    assert.equal(adds.length, n + 1, 'cancel sends nothing');
    await page.click('#add-ok');
    await page.click('#confirm-ok');
    await until(async () => (await inst.status()).tasks.filter(t => t.url === good).length === 2, {what: 'added again'});
  });
});

test('dropped files the page cannot use are named', async () => {
  await withPage({}, async (inst, page) => {
    await dropFiles(page, [{name: 'notes.txt', data: Buffer.from('hello')},
                           {name: 'empty.url', data: Buffer.from('[InternetShortcut]\r\nIconFile=x\r\n')}]);
    await waitToast(page, '不支持的文件：notes.txt（可以拖入 .torrent 种子文件或 .url 快捷方式）', {error: true});
    await waitToast(page, '快捷方式里没有下载链接：empty.url', {error: true});
    assert.equal((await inst.status()).tasks.length, 0);
  });
});

test('settings refuse bad values with the reason, and a click beside the form keeps unsaved edits', async () => {
  await withPage({}, async (inst, page) => {
    const posts = recordPosts(page, '/api/settings');
    const before = (await inst.status()).settings;
    await page.click('#t-settings');
    const refuse = async (field, value, reason, pageName) => {
      await page.fill('#' + field, value);
      await page.click('#s-save');
      assert.equal(await page.getAttribute('#' + field, 'aria-invalid'), 'true', field);
      assert.equal(await page.textContent('#ferr-' + field), reason);
      assert.equal(await page.evaluate(() => document.activeElement.id), field, 'the field takes the focus');
      assert.deepEqual(await page.$$eval('#snav button.active', bs => bs.map(b => b.dataset.page)), [pageName]);
      assert.equal(posts.length, 0, 'nothing is sent');
    };
    await refuse('speedLimitKB', '-50', '不能小于 0', 'download');
    await page.fill('#speedLimitKB', '0');
    await refuse('maxConcurrent', '50', '请填写 1 到 10 之间的数', 'download');
    await page.fill('#maxConcurrent', '4');
    await refuse('retryTimes', '2.5', '请填写整数', 'download');
    await page.fill('#retryTimes', '2');
    await page.click('#snav button[data-page=network]');
    await page.click('#proxyMode button[data-v=manual]');
    await page.click('#snav button[data-page=download]');
    await page.click('#s-save');
    assert.equal(await page.textContent('#ferr-proxyAddr'), '手动设置代理时要填写代理地址');
    assert.deepEqual(await page.$$eval('#snav button.active', bs => bs.map(b => b.dataset.page)), ['network']);
    await refuse('proxyAddr', 'http://proxy.lan', '代理地址只填主机名或 IP，不带 http:// 和空格', 'network');
    await page.fill('#proxyAddr', 'proxy.lan');
    await refuse('proxyPort', '99999', '代理端口请填写 1 到 65535 之间的数', 'network');
    await page.fill('#proxyPort', '3128');
    await page.click('#snav button[data-page=bt]');
    await refuse('btPort', '70000', '请填写 0 到 65535 之间的数', 'bt');
    await page.fill('#btPort', '6881');
    await page.click('#snav button[data-page=download]');
    await refuse('downloadDir', 'relative/folder', '请填写完整的文件夹路径（从根目录写起）', 'download');
    await page.fill('#downloadDir', before.downloadDir);

    // A click beside a changed form does not throw the changes away.
    await page.mouse.click(5, 5);
    assert.ok(await page.isVisible('#dlg-settings'));
    assert.equal(await page.textContent('#s-dirty'), '有未保存的修改：点「保存」保存，或点「取消」放弃');
    // Enter in a field saves, now that every value is one the program keeps.
    await page.press('#maxConcurrent', 'Enter');
    await waitToast(page, '设置已保存', {error: false});
    assert.equal(posts.length, 1);
    const s = (await inst.status()).settings;
    assert.deepEqual([s.maxConcurrent, s.retryTimes, s.proxyMode, s.proxyAddr, s.proxyPort, s.btPort],
                     [4, 2, 'manual', 'proxy.lan', 3128, 6881]);

    // An unchanged form closes on such a click as before.
    await page.click('#t-settings');
    await page.mouse.click(5, 5);
    assert.equal(await page.isVisible('#dlg-settings'), false);
    await clearToasts(page);
  });
});
