// No dead ends, in a real browser against the real program: moving a task and
// choosing the download folder without a folder chooser (a typed path) and
// with one (a stand-in zenity), copyable digests, and actions that cannot
// work greyed out with the reason.
import {after, before, test} from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import {Nginx, bytes, launchBrowser, until, waitToast, withPage as withPageIn} from './support/harness.mjs';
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

const withPage = (opts, fn, beforeStart) => withPageIn(browser, opts, fn, beforeStart);
const T = 1700000000;
const row = (page, id) => page.locator(`#rows .tr[data-id="${id}"]`);
async function openMenu(page, id) {
  if (await page.isVisible('#menu')) await page.keyboard.press('Escape');
  await row(page, id).click({button: 'right'});
  await page.locator('#menu').waitFor();
}
const item = (page, label) => page.locator('#menu .mi').filter({has: page.locator('span:first-child', {hasText: new RegExp(`^${label}$`)})});

const DONE = 'c20000000001', HALF = 'c20000000002', SEED = 'c20000000003';
const data = bytes(5000, 91);
function fixture(inst) {
  fs.writeFileSync(path.join(inst.downloads, 'half.bin.vtpart'), Buffer.alloc(1000));
  return [
    doneFile({id: DONE, dir: inst.downloads, filename: 'report.pdf', data, url: nginx.url('report.pdf'), createdAt: T + 3}),
    httpTask({id: HALF, url: nginx.url('slow/half.bin'), filename: 'half.bin', dir: inst.downloads, total: 1000, done: 100,
              createdAt: T + 2}),
    btTask({id: SEED, name: 'seed.iso', dir: inst.downloads, total: 4096, uploaded: 0, createdAt: T + 1}),
  ];
}

test('without a folder chooser: a typed folder for moving and for the download folder', async () => {
  await withPage({tasks: fixture}, async (inst, page) => {
    const target = path.join(inst.root, 'elsewhere');
    fs.mkdirSync(target);
    await openMenu(page, HALF);
    await item(page, '移动到…').click();
    await page.locator('#dlg-prompt').waitFor();
    assert.equal(await page.textContent('#prompt-title'), '移动到');
    assert.equal(await page.textContent('#prompt-label'), '目标文件夹（完整路径）');
    assert.equal(await page.inputValue('#prompt-input'), inst.downloads);
    await page.fill('#prompt-input', 'relative/place');
    await page.press('#prompt-input', 'Enter');
    await waitToast(page, '请填写完整的文件夹路径（从根目录写起）', {error: true});
    await openMenu(page, HALF);
    await item(page, '移动到…').click();
    await page.locator('#dlg-prompt').waitFor();
    await page.fill('#prompt-input', target);
    await page.press('#prompt-input', 'Enter');
    await waitToast(page, '已移动', {error: false});
    assert.ok(fs.existsSync(path.join(target, 'half.bin.vtpart')));
    assert.equal((await inst.task(t => t.id === HALF)).path, path.join(target, 'half.bin'));

    // The folder button leads to the text field instead of doing nothing.
    await page.click('#t-settings');
    assert.equal(await page.isVisible('#pick-manual'), false);
    await page.click('#s-pick');
    await page.locator('#pick-manual').waitFor();
    assert.equal(await page.evaluate(() => document.activeElement.id), 'downloadDir');
  });
});

test('with a folder chooser: the settings button fills in the chosen folder', async () => {
  let chosen;
  const withZenity = inst => {
    chosen = path.join(inst.root, 'picked folder');
    fs.mkdirSync(chosen);
    fs.writeFileSync(path.join(inst.bin, 'zenity'), `#!/bin/sh\nprintf '%s\\n' '${chosen}'\n`);
    fs.chmodSync(path.join(inst.bin, 'zenity'), 0o755);
  };
  await withPage({env: {DISPLAY: ':7'}}, async (inst, page) => {
    await page.click('#t-settings');
    await page.click('#s-pick');
    await until(async () => (await page.inputValue('#downloadDir')) === chosen, {what: 'the chosen folder'});
    assert.equal(await page.isVisible('#pick-manual'), false);
    await page.click('#s-save');
    await waitToast(page, '设置已保存', {error: false});
    assert.equal((await inst.status()).settings.downloadDir, chosen);
  }, withZenity);
});

test('digests can be selected and copied; what cannot work is greyed out with the reason', async () => {
  await withPage({tasks: fixture}, async (inst, page) => {
    await row(page, DONE).waitFor();
    await openMenu(page, DONE);
    await item(page, '文件完整性（MD5 / SHA-256）').click();
    await page.locator('#dlg-hash').waitFor();
    const md5 = crypto.createHash('md5').update(data).digest('hex');
    const sha = crypto.createHash('sha256').update(data).digest('hex');
    assert.equal(await page.textContent('#hash-name'), 'report.pdf');
    assert.equal(await page.textContent('#hash-md5'), md5);
    assert.equal(await page.textContent('#hash-sha256'), sha);
    assert.equal(await page.$eval('#hash-sha256', e => getComputedStyle(e).userSelect), 'text');
    await page.click('#dlg-hash [data-copy=hash-sha256]');
    await waitToast(page, '已复制 SHA-256', {error: false});
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), sha);
    await page.click('#dlg-hash [data-copy=hash-md5]');
    await until(async () => (await page.evaluate(() => navigator.clipboard.readText())) === md5, {what: 'md5 copied'});
    await page.click('#hash-name');  // away from the copy button, which would take Enter itself
    await page.keyboard.press('Enter');
    assert.equal(await page.isVisible('#dlg-hash'), false, 'Enter closes it');

    // A torrent: no rename or move; an unfinished task: no digest or opening.
    const reasons = async id => {
      await openMenu(page, id);
      return page.$$eval('#menu .mi.dis', bs => Object.fromEntries(bs.map(b => [b.firstChild.textContent, b.title])));
    };
    assert.deepEqual(await reasons(SEED), {
      '打开文件': '下载完成后才能打开文件',
      '重命名': 'BT 任务的名字由种子决定，不能改名',
      '移动到…': 'BT 任务的文件位置由 BT 引擎管理，不能移动',
      '文件完整性（MD5 / SHA-256）': '下载完成后才能计算校验值',
    });
    await inst.api('/api/resume', {id: HALF});
    await until(async () => (await inst.task(t => t.id === HALF)).status === 'downloading', {what: 'downloading'});
    await until(async () => (await row(page, HALF).locator('.st').textContent()) === '下载中', {what: 'row'});
    const busy = await reasons(HALF);
    assert.equal(busy['重命名'], '正在下载中，请先暂停再改名');
    assert.equal(busy['移动到…'], '正在下载中，请先暂停再移动');
    assert.equal(busy['更改链接'], '正在下载中，请先暂停再更改链接');
    assert.equal(busy['检查链接'], '正在下载中，不用检查');
    // A greyed item does nothing.
    await item(page, '重命名').click({force: true});
    assert.equal(await page.isVisible('#dlg-prompt'), false);
    await openMenu(page, HALF);
    await item(page, '属性').click();
    assert.equal(await page.isDisabled('#props-hash'), true);
    assert.equal(await page.getAttribute('#props-hash', 'title'), '下载完成后才能计算校验值');
    await page.keyboard.press('Escape');
    await inst.api('/api/pause', {id: HALF});

    // A paused task renames, and the hint says what renaming does.
    await until(async () => (await row(page, HALF).locator('.st').textContent()) === '已暂停', {what: 'paused row'});
    await openMenu(page, HALF);
    await item(page, '重命名').click();
    assert.equal(await page.textContent('#prompt-hint'), '改名会同时修改已下载的文件，文件仍在原来的文件夹里。');
    await page.fill('#prompt-input', 'whole.bin');
    await page.keyboard.press('Enter');
    await waitToast(page, '已重命名', {error: false});
    assert.ok(fs.existsSync(path.join(inst.downloads, 'whole.bin.vtpart')));
  });
});
