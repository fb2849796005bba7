// A torrent's files, peers and trackers in the page: the file chooser that a
// new .torrent opens when the user asked to choose, and the tabs of the
// properties dialog, against a real two-program swarm on loopback (one copy of
// the program seeds, the other downloads) with a small tracker in the test.
import {after, before, test} from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import {Instance, axeProblems, bytes, freePort, launchBrowser, openPage, until} from './support/harness.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

function bencode(v) {
  if (typeof v === 'number') return Buffer.from(`i${v}e`);
  if (Buffer.isBuffer(v)) return Buffer.concat([Buffer.from(`${v.length}:`), v]);
  if (typeof v === 'string') return bencode(Buffer.from(v, 'utf8'));
  if (Array.isArray(v)) return Buffer.concat([Buffer.from('l'), ...v.map(bencode), Buffer.from('e')]);
  const keys = Object.keys(v).sort();
  return Buffer.concat([Buffer.from('d'), ...keys.flatMap(k => [bencode(k), bencode(v[k])]), Buffer.from('e')]);
}

// A multi-file torrent over `files` ({path, data}) announcing to `announce`.
function multiTorrent(name, files, announce, pieceLength = 16384) {
  const all = Buffer.concat(files.map(f => f.data));
  const pieces = [];
  for (let i = 0; i < all.length; i += pieceLength) {
    pieces.push(crypto.createHash('sha1').update(all.subarray(i, i + pieceLength)).digest());
  }
  const info = {
    files: files.map(f => ({length: f.data.length, path: f.path.split('/')})),
    name, 'piece length': pieceLength, pieces: Buffer.concat(pieces),
  };
  const infoHash = crypto.createHash('sha1').update(bencode(info)).digest('hex');
  return {bytes: bencode({announce, info}), infoHash};
}

// The smallest tracker that works: every peer that announced a torrent gets
// the others, in compact form.
async function startTracker() {
  const peers = new Map();
  const server = http.createServer((req, res) => {
    const q = (req.url.split('?')[1] || '').split('&');
    let hash = '', port = 0;
    for (const kv of q) {
      const [k, v = ''] = kv.split('=');
      if (k === 'info_hash') hash = Buffer.from(v.replace(/%([0-9a-fA-F]{2})|(.)/gs, (m, h, c) =>
        h ? String.fromCharCode(parseInt(h, 16)) : c), 'latin1').toString('hex');
      if (k === 'port') port = Number(v);
    }
    const set = peers.get(hash) || new Set();
    peers.set(hash, set);
    const others = [...set].filter(p => p !== port);
    if (port) set.add(port);
    const compact = Buffer.concat(others.map(p => Buffer.from([127, 0, 0, 1, p >> 8, p & 255])));
    res.end(bencode({interval: 5, peers: compact}));
  });
  const port = await freePort();
  await new Promise(r => server.listen(port, '127.0.0.1', r));
  return {url: `http://127.0.0.1:${port}/announce`, close: () => new Promise(r => server.close(r))};
}

test('a new torrent opens the file chooser, and its properties show files, peers and trackers', async () => {
  const tracker = await startTracker();
  const files = [{path: 'video/part1.bin', data: bytes(1200000, 3)}, {path: 'extras/notes.txt', data: bytes(40000, 4)}];
  const tor = multiTorrent('Show', files, tracker.url);
  const env = {BRINDLEX_TEST_NO_UTP: '1', BRINDLEX_TEST_NO_LSD: '1'};

  // The seeder: the same torrent finished, its content on disk, seeding at start.
  const seeder = new Instance({settings: {btPort: await freePort()}, env, tasks: inst => {
    for (const f of files) {
      fs.mkdirSync(path.dirname(path.join(inst.downloads, 'Show', f.path)), {recursive: true});
      fs.writeFileSync(path.join(inst.downloads, 'Show', f.path), f.data);
    }
    fs.mkdirSync(path.join(inst.app, 'torrents'), {recursive: true});
    fs.writeFileSync(path.join(inst.app, 'torrents', tor.infoHash + '.torrent'), tor.bytes);
    return [{id: 'e00000000001', kind: 'bt', url: `magnet:?xt=urn:btih:${tor.infoHash}&dn=Show`, filename: 'Show',
             dir: inst.downloads, total: 1240000, conns: 0, segments: null, status: 'done', createdAt: 1700000000,
             torrentFile: tor.infoHash + '.torrent', infoHash: tor.infoHash, btRoot: 'Show'}];
  }});
  await seeder.start();
  // The downloader asks before it fetches, and is slow enough to watch.
  const inst = new Instance({settings: {btPort: await freePort(), btPickFiles: true, speedLimitKB: 100}, env});
  await inst.start();
  let page;
  try {
    page = await openPage(browser.context, inst);
    await page.click('#t-add');
    const tfile = path.join(inst.root, 'show.torrent');
    fs.writeFileSync(tfile, tor.bytes);
    await page.setInputFiles('#add-file', tfile);

    // The chooser: the tree with folders, sizes and a tick box per file.
    await page.locator('#dlg-files').waitFor();
    const list = page.locator('#files-list');
    assert.match(await list.textContent(), /video/);
    assert.match(await list.textContent(), /part1\.bin/);
    assert.match(await list.textContent(), /1\.1 MB/);
    assert.match(await page.textContent('#files-sum'), /已选 2 \/ 2 个文件/);
    await page.locator('[data-pick="1"]').uncheck();
    assert.match(await page.textContent('#files-sum'), /已选 1 \/ 2 个文件 · 1\.1 MB/);
    await page.click('#files-ok');
    await page.locator('#dlg-files').waitFor({state: 'hidden'});

    const task = await inst.task(t => t.kind === 'bt');
    const chosen = await inst.api('/api/bt/files', {id: task.id});
    assert.deepEqual(chosen.files.map(f => f.priority), [1, 0]);
    assert.equal(chosen.pickFiles, false);
    assert.equal((await inst.task(t => t.id === task.id)).total, 1200000);

    // Properties: the tabs of a running torrent.
    const row = page.locator(`#rows .tr[data-id="${task.id}"]`);
    await until(async () => (await row.locator('.st').textContent()) === '下载中', {what: 'the download to run'});
    await row.click({button: 'right'});
    await page.locator('#menu .mi').filter({has: page.locator('span:first-child', {hasText: /^属性$/})}).click();
    await page.locator('#dlg-props').waitFor();
    await page.locator('#props-tabs button[data-tab="peers"]').click();
    // The seeder's row (whichever side connected), once its pieces are known: all of them.
    await until(async () => {
      const rows = await page.$$eval('#props-peers tr', trs => trs.map(tr => [...tr.cells].map(c => c.textContent)));
      return rows.some(r => r[0].startsWith('127.0.0.1:') && /libtorrent/.test(r[1]) && r[2] === '100.0%' &&
                            r[5].includes('S'));
    }, {what: 'the seeder in the peers tab', timeout: 60000});
    await page.locator('#props-tabs button[data-tab="trackers"]').click();
    await until(async () => (await page.textContent('#props-trackers')).includes('工作中'),
                {what: 'a working tracker', timeout: 30000});
    assert.match(await page.textContent('#props-trackers'), new RegExp(tracker.url.replace(/[.:/]/g, '\\$&')));
    await page.locator('#props-tabs button[data-tab="files"]').click();
    await until(async () => /notes\.txt/.test(await page.textContent('#props-files')), {what: 'the file list'});
    const filesText = await page.textContent('#props-files');
    assert.match(filesText, /不下载/);
    assert.match(filesText, /part1\.bin/);
    await page.locator('#props-tabs button[data-tab="general"]').click();
    await until(async () => /分片/.test(await page.textContent('#props-bt')), {what: 'the piece figures'});
    assert.match(await page.textContent('#props-bt'), /\/ 76 × 16\.0 KB/);
    await page.locator('#props-seq').check();
    await until(async () => (await inst.task(t => t.id === task.id)).sequential === true, {what: 'sequential on'});
    assert.deepEqual(page.errors, []);
  } finally {
    await page?.close();
    await inst.stop();
    await seeder.stop();
    await tracker.close();
  }
});

// The chooser of a torrent with many files in folders: as wide as its names,
// a box per folder that shows whether all, some or none of it is chosen, the
// size chosen and the room left always in view, the focus in the tree.
test('the file chooser of a torrent with 23 files: wide enough, folder boxes, the sum and the free space in view', async () => {
  const files = [];
  for (let i = 0; i < 20; i++) files.push({path: `Season 1/Disc ${1 + (i >> 3)}/episode-${String(i + 1).padStart(2, '0')}-the-one-where-everything-happens-at-once-extended-cut.mkv`, data: bytes(2000 + i, 10 + i)});
  files.push({path: 'Extras/making-of.mp4', data: bytes(3000, 40)}, {path: 'Extras/poster.jpg', data: bytes(1000, 41)},
             {path: 'readme.txt', data: bytes(100, 42)});
  const tor = multiTorrent('Series', files, 'http://127.0.0.1:9/announce');
  const inst = new Instance({settings: {btPort: await freePort(), btPickFiles: true}});
  await inst.start();
  let page;
  try {
    page = await openPage(browser.context, inst);
    await page.setViewportSize({width: 1280, height: 720});
    await inst.api('/api/addtorrent', {data: tor.bytes.toString('base64')});
    await page.locator('#dlg-files').waitFor();
    // The focus is in the tree, on the first box.
    assert.ok(await page.evaluate(() => document.getElementById('files-list').contains(document.activeElement) &&
                                        document.activeElement.type === 'checkbox'));
    const fit = await page.evaluate(() => {
      const dlg = document.querySelector('#dlg-files .dlg').getBoundingClientRect();
      const names = [...document.querySelectorAll('#files-list td:first-child')];
      const sum = document.getElementById('files-sum').getBoundingClientRect();
      const cut = td => { const l = td.querySelector('label'); return l && l.getBoundingClientRect().right > td.getBoundingClientRect().right + 1; };
      return {width: Math.round(dlg.width), cut: names.filter(cut).length,
              wrapped: names.filter(td => td.querySelector('label').getBoundingClientRect().height > 30).length,
              sumInView: sum.top >= dlg.top && sum.bottom <= Math.min(dlg.bottom, innerHeight) && sum.height > 0};
    });
    assert.ok(fit.width > 640 && fit.width <= 1280 - 24, `dialog ${fit.width} px wide`);
    assert.equal(fit.cut, 0, 'no name is cut');
    assert.equal(fit.wrapped, 0, 'no name wraps');
    assert.ok(fit.sumInView, 'the sum is in view at the foot');
    assert.match(await page.textContent('#files-sum'), /^已选 23 \/ 23 个文件 · .+ · 剩余空间 .+B$/);

    const state = dir => page.$eval(`[data-dir="${dir}"]`, b => b.indeterminate ? 'some' : b.checked ? 'all' : 'none');
    assert.equal(await state('Season 1'), 'all');
    await page.locator('[data-pick="0"]').uncheck();
    assert.equal(await state('Season 1/Disc 1'), 'some');
    assert.equal(await state('Season 1'), 'some');
    assert.equal(await state('Season 1/Disc 2'), 'all');
    assert.equal(await page.$eval('#files-all', b => b.indeterminate), true);
    // A click on a half-chosen folder chooses all of it, the next none of it.
    await page.locator('[data-dir="Season 1"]').click();
    assert.equal(await state('Season 1/Disc 1'), 'all');
    assert.match(await page.textContent('#files-sum'), /^已选 23 \/ 23 个文件/);
    await page.locator('[data-dir="Season 1"]').click();
    assert.equal(await state('Season 1/Disc 3'), 'none');
    assert.match(await page.textContent('#files-sum'), /^已选 3 \/ 23 个文件/);
    await page.locator('[data-dir="Extras"]').uncheck();
    await page.locator('[data-dir="Season 1/Disc 2"]').check();
    assert.equal(await state('Season 1'), 'some');
    assert.match(await page.textContent('#files-sum'), /^已选 9 \/ 23 个文件/);
    assert.deepEqual(await axeProblems(page, {include: '#dlg-files'}), []);
    await page.click('#files-ok');
    await page.locator('#dlg-files').waitFor({state: 'hidden'});
    const task = await inst.task(t => t.kind === 'bt');
    const chosen = (await inst.api('/api/bt/files', {id: task.id})).files.map(f => f.priority > 0);
    assert.deepEqual(chosen, files.map(f => f.path.startsWith('Season 1/Disc 2/') || f.path === 'readme.txt'));
    assert.deepEqual(page.errors, []);
  } finally {
    await page?.close();
    await inst.stop();
  }
});
