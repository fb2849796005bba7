// Every dialog of the page and the keyboard: the focus moves in when it opens,
// Tab and Shift+Tab go round inside it, Esc closes the top one only and the
// focus goes back where it came from; a confirmation of something that cannot
// be undone is red, starts on 取消 and is never given by Enter alone; axe finds
// nothing serious in any dialog, in either theme.
import {after, before, test} from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {axeProblems, bytes, launchBrowser, until, withPage as withPageIn} from './support/harness.mjs';
import {btTask, doneFile, httpTask} from './support/fixtures.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });
const withPage = (opts, fn) => withPageIn(browser, opts, fn);

const T = 1700000000;
const DONE = 'b40000000001', HALF = 'b40000000002', BROKEN = 'b40000000003', SEED = 'b40000000004';
function tasks(inst) {
  const d = inst.downloads;
  return [
    doneFile({id: DONE, dir: d, filename: 'report.pdf', data: bytes(5000, 3), url: 'http://127.0.0.1:9/report.pdf',
              createdAt: T + 4}),
    httpTask({id: HALF, url: 'http://127.0.0.1:9/half.bin', filename: 'half.bin', dir: d, total: 4000, done: 1000,
              createdAt: T + 3}),
    httpTask({id: BROKEN, url: 'http://127.0.0.1:9/gone.bin', filename: '', dir: d, status: 'failed',
              err: '链接失效（服务器返回 404 Not Found）', createdAt: T + 2}),
    btTask({id: SEED, name: 'delta.iso', dir: d, total: 8 << 20, uploaded: 2048, createdAt: T + 1}),
  ];
}
const row = (page, id) => page.locator(`#rows [data-id="${id}"]`);
const FOX = 'moz-extension://0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9';

// Where the focus is: the id of the element, or the task id of a row.
const focusName = page => page.evaluate(() => {
  const a = document.activeElement;
  return a ? (a.id || (a.dataset && a.dataset.id) || a.tagName + '.' + a.className) : null;
});
// Tab, then Shift+Tab, each more often than the dialog has controls: the focus
// must stay inside and go round (at least two places visited each way).
async function tabsStayInside(page, dlgId) {
  for (const key of ['Tab', 'Shift+Tab']) {
    const seen = new Set();
    for (let i = 0; i < 24; i++) {
      await page.keyboard.press(key);
      const where = await page.evaluate(id => {
        const a = document.activeElement;
        return {inside: document.getElementById(id).querySelector('.dlg').contains(a), what: a.outerHTML.slice(0, 90)};
      }, dlgId);
      if (!where.inside) return `${dlgId}: ${key} no. ${i + 1} left the dialog for ${where.what}`;
      seen.add(where.what);
    }
    if (seen.size < 2) return `${dlgId}: ${key} stays on one element`;
  }
  return 'inside';
}
const openMenu = async (page, id) => {
  await row(page, id).click({button: 'right'});
  await page.locator('#menu').waitFor();
};
const pick = async (page, id, label) => {
  await openMenu(page, id);
  await page.locator('#menu .mi').filter({has: page.locator('span:first-child', {hasText: new RegExp('^' + label + '$')})}).click();
};

test('every dialog takes the focus, keeps Tab inside, closes alone on Esc and gives the focus back', async () => {
  await withPage({tasks}, async (inst, page) => {
    await row(page, DONE).waitFor();
    // Each dialog as the user opens it, and where the focus starts.
    const cases = [
      {dlg: 'dlg-add', open: () => page.click('#t-add'), opener: 't-add', first: 'add-urls'},
      {dlg: 'dlg-settings', open: () => page.click('#t-settings'), opener: 't-settings'},
      {dlg: 'dlg-props', open: () => pick(page, SEED, '属性'), opener: SEED},
      {dlg: 'dlg-confirm', open: async () => { await row(page, HALF).click(); await page.keyboard.press('Delete'); },
       opener: HALF, first: 'confirm-cancel'},
      {dlg: 'dlg-prompt', open: () => pick(page, HALF, '重命名'), opener: HALF, first: 'prompt-input'},
      {dlg: 'dlg-hash', open: () => pick(page, DONE, '文件完整性（MD5 / SHA-256）'), opener: DONE},
    ];
    for (const c of cases) {
      await page.locator('#t-add').focus();
      await c.open();
      await page.locator('#' + c.dlg).waitFor();
      await until(() => page.evaluate(id => document.getElementById(id).querySelector('.dlg').contains(document.activeElement), c.dlg),
                  {what: `the focus in ${c.dlg}`});
      if (c.first) assert.equal(await focusName(page), c.first, c.dlg);
      assert.equal(await tabsStayInside(page, c.dlg), 'inside');
      await page.keyboard.press('Escape');
      assert.equal(await page.isVisible('#' + c.dlg), false, c.dlg);
      assert.equal(await focusName(page), c.opener, `${c.dlg} gives the focus back`);
    }

    // Dialogs over the settings: the licences, and an extension asking to be let in.
    await page.click('#t-settings');
    await page.click('#snav button[data-page=about]');
    await page.click('#s-licenses');
    await page.locator('#dlg-lic').waitFor();
    assert.equal(await tabsStayInside(page, 'dlg-lic'), 'inside');
    await page.keyboard.press('Escape');
    assert.equal(await page.isVisible('#dlg-settings'), true, 'Esc closes the licences only');
    assert.equal(await focusName(page), 's-licenses');
    await fetch(inst.url('/api/pair'), {method: 'POST', headers: {Origin: FOX, 'Content-Type': 'application/json'}, body: '{}'});
    await page.locator('#dlg-pair').waitFor();
    assert.equal(await focusName(page), 'pair-refuse');
    assert.equal(await tabsStayInside(page, 'dlg-pair'), 'inside');
    await page.keyboard.press('Escape');
    assert.equal(await page.isVisible('#dlg-pair'), false);
    assert.equal(await page.isVisible('#dlg-settings'), true, 'Esc in the request leaves the settings open');
    assert.ok(await page.evaluate(() => document.getElementById('dlg-settings').contains(document.activeElement)),
              'the focus is back in the settings');
    await page.keyboard.press('Escape');
    assert.equal(await page.isVisible('#dlg-settings'), false);
    assert.equal(await focusName(page), 't-settings');

    // A toast raised while a dialog is open shows above it.
    await page.click('#t-add');
    await page.evaluate(() => toast('看得见'));
    const z = await page.evaluate(() => [document.getElementById('toasts'), document.getElementById('dlg-add')]
      .map(e => Number(getComputedStyle(e).zIndex)));
    assert.ok(z[0] > z[1], `toasts at ${z[0]}, the dialog at ${z[1]}`);
    await page.keyboard.press('Escape');
  });
});

test('deleting: red, 取消 first, and Enter alone deletes nothing, one task or many', async () => {
  await withPage({tasks}, async (inst, page) => {
    await row(page, DONE).waitFor();
    const file = path.join(inst.downloads, 'report.pdf');
    const count = async () => (await inst.status()).tasks.length;
    const red = () => page.$eval('#confirm-ok', b => getComputedStyle(b).backgroundColor);
    const ways = [
      {what: 'Delete on a row', go: async () => { await row(page, DONE).click(); await page.keyboard.press('Delete'); }},
      {what: 'Shift+Delete on a row', go: async () => { await row(page, DONE).click(); await page.keyboard.press('Shift+Delete'); }},
      {what: 'the menu', go: () => pick(page, DONE, '删除任务和文件')},
      {what: 'Shift+Delete on all', go: async () => {
        await row(page, DONE).click();
        await page.keyboard.press('Control+A');
        await page.keyboard.press('Shift+Delete');
      }},
      {what: 'the selection bar', go: () => page.click('#s-removefiles')},
      {what: '删除全部失败', go: () => page.click('#t-clearfailed')},
      {what: '删除已完成', go: () => page.click('#t-clear')},
    ];
    for (const w of ways) {
      await w.go();
      await page.locator('#dlg-confirm').waitFor();
      assert.equal(await focusName(page), 'confirm-cancel', w.what);
      assert.equal(await page.textContent('#confirm-ok'), '删除', w.what);
      assert.equal(await red(), 'rgb(194, 52, 52)', w.what);
      await page.keyboard.press('Enter');
      assert.equal(await page.isVisible('#dlg-confirm'), false, w.what);
      // Enter on the text of the dialog does not confirm either.
      await w.go();
      await page.locator('#confirm-text').click();
      await page.keyboard.press('Enter');
      assert.equal(await page.isVisible('#dlg-confirm'), true, `${w.what}: Enter on the text`);
      await page.keyboard.press('Escape');
    }
    await new Promise(r => setTimeout(r, 1200));
    assert.equal(await count(), 4, 'nothing was deleted');
    assert.ok(fs.existsSync(file));

    // The red button itself still deletes, and the focus stays in the list.
    await row(page, DONE).click();
    await page.keyboard.press('Shift+Delete');
    await page.click('#confirm-ok');
    await until(async () => (await count()) === 3, {what: 'deleted'});
    await until(() => !fs.existsSync(file), {what: 'the file deleted'});
    await until(async () => /^b4/.test(await focusName(page) || ''), {what: 'the focus on a row of the list'});
  });
});

test('axe finds nothing serious in any dialog, light or dark', async () => {
  await withPage({tasks}, async (inst, page) => {
    await row(page, DONE).waitFor();
    for (const scheme of ['light', 'dark']) {
      await page.emulateMedia({colorScheme: scheme});
      await page.waitForFunction(s => document.documentElement.dataset.theme === s, scheme);
      const check = async (what, dlg) => assert.deepEqual(await axeProblems(page, {include: '#' + dlg}), [], `${what}, ${scheme}`);
      await pick(page, SEED, '属性');
      for (const tab of ['general', 'files', 'peers', 'trackers']) {
        await page.click(`#props-tabs button[data-tab=${tab}]`);
        await check('properties ' + tab, 'dlg-props');
      }
      await page.keyboard.press('Escape');
      await row(page, HALF).click();
      await page.keyboard.press('Shift+Delete');
      await check('delete confirm', 'dlg-confirm');
      await page.keyboard.press('Escape');
      await pick(page, HALF, '重命名');
      await page.fill('#prompt-input', 'a/b.bin');
      await page.click('#prompt-ok');
      await check('prompt with its error', 'dlg-prompt');
      await page.keyboard.press('Escape');
      await pick(page, DONE, '文件完整性（MD5 / SHA-256）');
      await page.locator('#dlg-hash').waitFor();
      await check('digests', 'dlg-hash');
      await page.keyboard.press('Escape');
      await page.click('#t-settings');
      await page.click('#snav button[data-page=about]');
      await page.click('#s-licenses');
      await check('licences', 'dlg-lic');
      await page.keyboard.press('Escape');
      await page.keyboard.press('Escape');
    }
    await fetch(inst.url('/api/pair'), {method: 'POST', headers: {Origin: FOX, 'Content-Type': 'application/json'}, body: '{}'});
    await page.locator('#dlg-pair').waitFor();
    assert.deepEqual(await axeProblems(page, {include: '#dlg-pair'}), [], 'extension request');
  });
});

test('the properties dialog keeps its place and size whichever tab is shown', async () => {
  await withPage({tasks}, async (inst, page) => {
    await row(page, SEED).waitFor();
    await pick(page, SEED, '属性');
    const box = () => page.$eval('#dlg-props .dlg', d => { const r = d.getBoundingClientRect(); return [r.x, r.y, r.width, r.height].map(Math.round); });
    const first = await box();
    for (const tab of ['files', 'peers', 'trackers', 'general']) {
      await page.click(`#props-tabs button[data-tab=${tab}]`);
      assert.deepEqual(await box(), first, tab);
      assert.equal(await page.getAttribute(`#props-tabs button[data-tab=${tab}]`, 'aria-selected'), 'true');
    }
    // Arrow keys move between the tabs.
    await page.focus('#props-tabs button[data-tab=general]');
    await page.keyboard.press('ArrowRight');
    assert.equal(await focusName(page), 'props-tab-files');
    assert.equal(await page.isVisible('#props-pane-files'), true);
  });
});
