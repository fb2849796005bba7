// Task records for a state file, so a test starts with tasks in known states.
// Statuses that run (downloading, queued, retrying) are paused by the program
// at start, so only done, paused and failed records are written here; running
// tasks come from real downloads against nginx.
import fs from 'node:fs';
import path from 'node:path';

let seq = 0;
const nextId = () => (0xa00000000000 + ++seq).toString(16).padStart(12, '0');

// An HTTP task record. `done` is how many bytes of `total` are written.
export function httpTask({id = nextId(), url, filename, dir, total = -1, done = 0, status = 'paused', err, createdAt,
                          priority = 0, conns = 4}) {
  const rec = {
    id, url, filename, dir, total, conns, status, probed: total > 0, rangeOk: total > 0,
    createdAt, priority,
    segments: total > 0 ? [{start: 0, end: total - 1, done}] : null,
  };
  if (err) rec.err = err;
  return rec;
}

// A finished HTTP task whose file really exists in `dir`.
export function doneFile({dir, filename, data, url, createdAt, id}) {
  fs.writeFileSync(path.join(dir, filename), data);
  return httpTask({id, url, filename, dir, total: data.length, done: data.length, status: 'done', createdAt});
}

// A finished torrent whose seeding has ended (nothing is re-attached at start).
export function btTask({id = nextId(), name, dir, total, uploaded, createdAt}) {
  const infoHash = 'ab'.repeat(20);
  return {
    id, kind: 'bt', url: `magnet:?xt=urn:btih:${infoHash}`, filename: name, dir, total, conns: 0,
    segments: null, status: 'paused', probed: false, rangeOk: false, createdAt, magnet: `magnet:?xt=urn:btih:${infoHash}`,
    infoHash, uploaded, priority: 0,
  };
}
