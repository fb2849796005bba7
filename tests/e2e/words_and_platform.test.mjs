// What the page says against what the program does: the retry hint, the
// priority labels, the link check, the change-link hint, a rename to a path,
// a download folder that cannot be made; the Linux page without the Windows
// desktop's options; a folder of its own for one add; quitting from the page.
import {after, before, test} from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {Instance, Nginx, bytes, launchBrowser, openPage, sha256, until, waitToast, withPage as withPageIn} from './support/harness.mjs';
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

const T = 1700000000;
const HALF = 'b50000000001';
const tasks = inst => [httpTask({id: HALF, url: 'http://127.0.0.1:9/half.bin', filename: 'half.bin', dir: inst.downloads,
                                 total: 4000, done: 1000, createdAt: T})];
const row = (page, id) => page.locator(`#rows [data-id="${id}"]`);
const menuLabels = async (page, id) => {
  await row(page, id).click({button: 'right'});
  const labels = await page.$$eval('#menu .mi', bs => bs.map(b => b.firstChild.textContent));
  await page.keyboard.press('Escape');
  return labels;
};
const pick = async (page, id, label) => {
  await row(page, id).click({button: 'right'});
  await page.locator('#menu .mi').filter({has: page.locator('span:first-child', {hasText: new RegExp('^' + label + '$')})}).click();
};

test('the words match the program: retries, priorities, the link check and its change, a rename to a path', async () => {
  await withPage({tasks}, async (inst, page) => {
    await row(page, HALF).waitFor();
    // Every failure is retried as the settings say, a missing file (404) too.
    await page.click('#t-settings');
    assert.match(await page.textContent('#dlg-settings .spage[data-page=download]'),
                 /0 次 = 不重试；网络中断、服务器繁忙、链接失效（404）等失败都会按这里的次数和间隔自动重试/);
    await page.keyboard.press('Escape');
    // Priorities are priorities, not speeds.
    assert.deepEqual(await page.$$eval('#defprio option', os => os.map(o => o.textContent)), ['低', '普通', '高']);
    const labels = await menuLabels(page, HALF);
    assert.deepEqual(labels.filter(l => l.startsWith('优先级')), ['优先级 · 低', '优先级 · 普通', '优先级 · 高']);
    assert.ok(labels.includes('检查链接') && !labels.includes('检查更新'), labels.join());

    // The change-link dialog says which links it takes, and it takes ftp://.
    await pick(page, HALF, '更改链接');
    assert.match(await page.textContent('#prompt-hint'), /http、https、ftp 或 ftps/);
    await page.fill('#prompt-input', 'ftp://127.0.0.1:9/other.bin');
    await page.click('#prompt-ok');
    await waitToast(page, '链接已更改', {error: false});
    assert.equal((await inst.task(t => t.id === HALF)).url, 'ftp://127.0.0.1:9/other.bin');

    // A name with a folder in it is refused in the dialog, with the reason, and nothing is sent.
    let renames = 0;
    page.on('request', r => { if (r.url().endsWith('/api/rename')) renames++; });
    await pick(page, HALF, '重命名');
    await page.fill('#prompt-input', 'a/b.bin');
    await page.click('#prompt-ok');
    assert.equal(await page.isVisible('#dlg-prompt'), true);
    assert.equal(await page.textContent('#prompt-err'), '文件名里不能有 / 或 \\：改名只改名字，要换文件夹请用「移动到…」');
    assert.equal(await page.getAttribute('#prompt-input', 'aria-invalid'), 'true');
    assert.equal(renames, 0);
    await page.fill('#prompt-input', 'b.bin');
    assert.equal(await page.isVisible('#prompt-err'), false, 'typing clears the reason');
    await page.click('#prompt-ok');
    await waitToast(page, '已重命名', {error: false});
    assert.equal((await inst.task(t => t.id === HALF)).filename, 'b.bin');
    // The program refuses the same name from anyone else.
    await assert.rejects(inst.api('/api/rename', {id: HALF, name: 'x/y.bin'}), /文件名里不能有 \/ 或 \\/);
  });
});

test('a download folder that cannot be made is refused, and the settings stay as they were', async () => {
  await withPage({tasks}, async (inst, page) => {
    const file = path.join(inst.downloads, 'a-file');
    fs.writeFileSync(file, 'x');
    await page.click('#t-settings');
    await page.fill('#downloadDir', path.join(file, 'sub'));
    await page.click('#s-save');
    await waitToast(page, `下载目录不能用：无法创建文件夹 ${path.join(file, 'sub')}：Not a directory`, {error: true});
    assert.equal(await page.isVisible('#dlg-settings'), true, 'the dialog stays with what was typed');
    assert.equal((await inst.status()).settings.downloadDir, inst.downloads);
    const made = path.join(inst.root, 'new', 'folder');
    await page.fill('#downloadDir', made);
    await page.click('#s-save');
    await waitToast(page, '设置已保存', {error: false});
    assert.ok(fs.statSync(made).isDirectory());
  });
});

test('the Linux page shows what the Linux program does: no tray, no scanner', async () => {
  await withPage({tasks}, async (inst, page) => {
    assert.equal((await inst.status()).platform, 'linux');
    await page.click('#t-settings');
    await page.click('#snav button[data-page=system]');
    for (const id of ['silentStart', 'closeToTray']) assert.equal(await page.isVisible('#' + id), false, id);
    assert.equal(await page.isVisible('#autostart'), true, 'autostart is a desktop entry here');
    assert.doesNotMatch(await page.locator('#dlg-settings .spage[data-page=system]').innerText(), /托盘/);
    await page.click('#snav button[data-page=download]');
    assert.equal(await page.isVisible('#scanDefender'), false);
    assert.doesNotMatch(await page.locator('#dlg-settings .spage[data-page=download]').innerText(), /Defender/);
    await page.keyboard.press('Escape');
    assert.equal((await menuLabels(page, HALF)).some(l => l.includes('Defender')), false);
  });
});

test('the add dialog saves into the download folder, or into a folder chosen for this add', async () => {
  const data = bytes(30000, 9);
  const link = nginx.serve('own-folder.bin', data);
  await withPage({}, async (inst, page) => {
    await page.click('#t-add');
    assert.equal(await page.inputValue('#add-dir'), inst.downloads);
    const own = path.join(inst.root, 'elsewhere', 'this time');
    await page.fill('#add-urls', link);
    await page.fill('#add-dir', own);
    await page.click('#add-ok');
    await waitToast(page, '已添加 1 个任务', {error: false});
    const t = await until(() => inst.task(x => x.url === link && x.status === 'done'), {what: 'done'});
    assert.equal(t.path, path.join(own, 'own-folder.bin'));
    assert.equal(sha256(fs.readFileSync(t.path)), sha256(data));
    assert.equal((await inst.status()).settings.downloadDir, inst.downloads, 'the setting stays');
    // A folder that cannot be used keeps the dialog open with the reason.
    fs.writeFileSync(path.join(inst.root, 'plain-file'), '');
    await page.click('#t-add');
    await page.fill('#add-urls', nginx.url('never.bin'));
    await page.fill('#add-dir', path.join(inst.root, 'plain-file'));
    await page.click('#add-ok');
    await until(async () => (await page.textContent('#add-err')).startsWith('保存位置不能用：'), {what: 'the reason'});
    assert.equal(await page.isVisible('#dlg-add'), true);
    assert.equal((await inst.status()).tasks.length, 1);
  });
});

test('退出 Brindlex asks once, ends the program, and the page says so', async () => {
  const inst = await new Instance({tasks}).start();
  let page;
  try {
    page = await openPage(browser.context, inst);
    let quits = 0;
    page.on('request', r => { if (r.url().endsWith('/api/quit')) quits++; });
    await page.click('#sb-quit');
    assert.equal(await page.textContent('#confirm-title'), '退出 Brindlex');
    await page.keyboard.press('Escape');
    assert.equal(quits, 0, 'cancelled: nothing sent');
    await page.click('#sb-quit');
    await page.click('#confirm-ok');
    assert.equal(await inst.child.exited, 0, 'the program ended normally');
    assert.equal(quits, 1);
    await until(async () => (await page.isVisible('#offline')) && (await page.textContent('#offline-title')) === 'Brindlex 已退出',
                {what: 'the page to say the program ended'});
    assert.deepEqual(page.errors, []);
  } finally {
    await page?.close();
    await inst.stop();
  }
});
