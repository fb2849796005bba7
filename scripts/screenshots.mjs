// Takes the screenshots under docs/: the main window with tasks in different
// states (light and dark theme, at 1280 px and in an 800 px window), a selection of
// several tasks with its bar and menu, and the settings dialog. Runs the real
// program against a loopback nginx inside a private network namespace, with
// headless Chromium.
//
//   node scripts/screenshots.mjs     (needs build-test/brindlex and tests/e2e/node_modules;
//                                     Chinese text needs a CJK font such as fonts-wqy-microhei)
import path from 'node:path';
import {Instance, Nginx, bytes, ensureLoopbackNamespace, launchBrowser, openPage, repoRoot, sleep, until}
  from '../tests/e2e/support/harness.mjs';
import {btTask, doneFile, httpTask} from '../tests/e2e/support/fixtures.mjs';

ensureLoopbackNamespace();

const docs = path.join(repoRoot, 'docs');
const now = Math.floor(Date.now() / 1000);
const GB = 1024 ** 3, MB = 1024 ** 2;

const nginx = await new Nginx().start();
const tasks = inst => [
  btTask({name: 'linux-distro-live.iso', dir: inst.downloads, total: Math.round(3.1 * GB), uploaded: 412 * MB, createdAt: now - 7200}),
  doneFile({dir: inst.downloads, filename: 'report-final.pdf', data: bytes(Math.round(2.4 * MB)), url: 'https://example.com/docs/report-final.pdf',
            createdAt: now - 3600}),
  httpTask({url: 'https://example.com/data/dataset-2024.tar.gz', filename: 'dataset-2024.tar.gz', dir: inst.downloads,
            total: Math.round(1.2 * GB), done: Math.round(0.45 * 1.2 * GB), createdAt: now - 1800, conns: 16}),
  httpTask({url: 'https://example.com/setup/project-setup-x64.exe', filename: 'project-setup-x64.exe', dir: inst.downloads,
            status: 'failed', err: '探测失败: 文件不存在或已被删除（服务器返回 404 Not Found）', createdAt: now - 900}),
];
const inst = await new Instance({settings: {maxConcurrent: 1, noDefaultHint: true}, tasks}).start();
const browser = await launchBrowser({width: 1280, height: 760});
try {
  const live = nginx.serve('slow/lecture-recording-01.mp4', bytes(24 * MB, 2));
  const queued = nginx.serve('slow/photos-backup-2024.zip', bytes(8 * MB, 3));
  await inst.api('/api/add', {urls: live, conns: 8});
  await until(async () => (await inst.task(t => t.url === live)).speed > 0, {what: 'a running download'});
  await inst.api('/api/add', {urls: queued});

  const page = await openPage(browser.context, inst);
  await until(async () => (await page.locator('#rows .tr').count()) === 6, {what: 'six rows'});
  await sleep(3500);  // a few seconds of progress and a steady speed
  await page.locator('#rows .tr').nth(2).click();
  await page.mouse.move(0, 0);
  const shot = async name => {
    await page.screenshot({path: path.join(docs, name)});
    console.log('wrote docs/' + name);
  };
  await shot('screenshot-main.png');

  await page.emulateMedia({colorScheme: 'dark'});
  await sleep(300);
  await shot('screenshot-dark.png');
  await page.emulateMedia({colorScheme: 'light'});

  // Several tasks selected: the selection bar, and the menu for all of them.
  await page.locator('#rows .tr').nth(1).click();
  await page.locator('#rows .tr').nth(4).click({modifiers: ['Shift']});
  const box = await page.locator('#rows .tr').nth(3).boundingBox();
  await page.mouse.click(box.x + 260, box.y + box.height / 2, {button: 'right'});
  await shot('screenshot-selection.png');
  await page.keyboard.press('Escape');
  await page.keyboard.press('Escape');

  await page.setViewportSize({width: 800, height: 700});
  await page.locator('#rows .tr').nth(0).click();
  await page.mouse.move(0, 0);
  await sleep(1200);
  await shot('screenshot-800.png');
  await page.emulateMedia({colorScheme: 'dark'});
  await sleep(300);
  await shot('screenshot-800-dark.png');
  await page.emulateMedia({colorScheme: 'light'});
  await page.setViewportSize({width: 1280, height: 760});

  await page.click('#t-settings');
  await page.locator('#dlg-settings').waitFor();
  await shot('screenshot-settings.png');
} finally {
  await browser.close();
  await inst.stop();
  await nginx.stop();
}
