// Firefox ESR driven through its Marionette protocol, for the extension's
// tests in Firefox (Debian has no geckodriver). The protocol is JSON over TCP:
// every message is "<byte length>:<JSON text>"; the server greets first, a
// command is [0, id, name, parameters] and its answer [1, id, error, result].
//
// Firefox is started headless on a fresh profile whose user.js switches off
// every service that would reach beyond this machine (updates, telemetry,
// experiments, remote settings, safe browsing, captive-portal and
// connectivity checks, push, DNS over HTTPS, prefetching, the new-tab page),
// and it refuses to start at all unless it runs inside a network namespace
// with nothing but the loopback interface. The host names it looks up are
// logged, for the tests to check that none is beyond this machine.
import {spawn} from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import {freePort, sleep, tempDir, until} from './harness.mjs';

const FIREFOX = process.env.FIREFOX || '/usr/bin/firefox-esr';
export const firefoxAvailable = () => fs.existsSync(FIREFOX);

// Every network interface but loopback in this process's network namespace
// (/proc/net is the namespace's own): none may exist where Firefox runs.
function outsideInterfaces() {
  try {
    return fs.readFileSync('/proc/net/dev', 'utf8').split('\n').slice(2)
      .map(l => l.split(':')[0].trim()).filter(n => n && n !== 'lo');
  } catch {
    return ['(unknown)'];
  }
}

// Preferences that keep Firefox to itself and to the pages a test opens.
function userPrefs({marionettePort, downloadDir, extra}) {
  const nowhere = 'http://127.0.0.1:9/';
  const prefs = {
    'marionette.port': marionettePort,
    'remote.prefs.recommended': true,
    // No updates of the browser, its add-ons or its lists.
    'app.update.disabledForTesting': true,
    'app.update.auto': false,
    'app.update.url': '',
    'extensions.update.enabled': false,
    'extensions.update.autoUpdateDefault': false,
    'extensions.getAddons.cache.enabled': false,
    'extensions.blocklist.enabled': false,
    'extensions.systemAddon.update.enabled': false,
    'extensions.systemAddon.update.url': '',
    'browser.search.update': false,
    'browser.region.update.enabled': false,
    'browser.region.network.url': '',
    'services.settings.server': nowhere,
    'services.sync.enabled': false,
    // No telemetry, studies or reports.
    'toolkit.telemetry.enabled': false,
    'toolkit.telemetry.unified': false,
    'toolkit.telemetry.archive.enabled': false,
    'toolkit.telemetry.server': '',
    'datareporting.healthreport.uploadEnabled': false,
    'datareporting.policy.dataSubmissionEnabled': false,
    'app.normandy.enabled': false,
    'app.normandy.api_url': '',
    'app.shield.optoutstudies.enabled': false,
    'browser.ping-centre.telemetry': false,
    'browser.crashReports.unsubmittedCheck.enabled': false,
    'breakpad.reportURL': '',
    // No safe browsing lists, no checks of the connection, no push.
    'browser.safebrowsing.malware.enabled': false,
    'browser.safebrowsing.phishing.enabled': false,
    'browser.safebrowsing.downloads.enabled': false,
    'browser.safebrowsing.downloads.remote.enabled': false,
    'browser.safebrowsing.provider.google.updateURL': '',
    'browser.safebrowsing.provider.google4.updateURL': '',
    'browser.safebrowsing.provider.google5.enabled': false,
    'browser.safebrowsing.provider.google5.updateURL': '',
    'browser.safebrowsing.provider.mozilla.updateURL': '',
    'browser.safebrowsing.blockedURIs.enabled': false,
    'identity.fxaccounts.enabled': false,
    'network.captive-portal-service.enabled': false,
    'network.connectivity-service.enabled': false,
    'captivedetect.canonicalURL': '',
    'dom.push.enabled': false,
    'dom.push.connection.enabled': false,
    'dom.push.serverURL': '',
    // DNS over HTTPS off, nothing fetched ahead.
    'network.trr.mode': 5,
    'network.dns.disablePrefetch': true,
    'network.prefetch-next': false,
    'network.predictor.enabled': false,
    'network.http.speculative-parallel-limit': 0,
    'browser.places.speculativeConnect.enabled': false,
    'network.proxy.type': 0,
    'geo.provider.network.url': '',
    'media.gmp-manager.url': '',
    'media.gmp-manager.chromium-update-url': '',
    'media.gmp-gmpopenh264.enabled': false,
    'media.gmp-gmpopenh264.autoupdate': false,
    'media.gmp-widevinecdm.enabled': false,
    'media.gmp-widevinecdm.allow-chromium-update': false,
    'media.gmp-widevinecdm.autoupdate': false,
    // Quiet start and new tabs.
    'browser.startup.homepage': 'about:blank',
    'browser.startup.page': 0,
    'browser.newtabpage.enabled': false,
    'browser.newtabpage.activity-stream.feeds.topsites': false,
    'browser.newtabpage.activity-stream.feeds.section.topstories': false,
    'browser.newtabpage.activity-stream.telemetry': false,
    'browser.shell.checkDefaultBrowser': false,
    'browser.aboutwelcome.enabled': false,
    'browser.topsites.contile.enabled': false,
    'extensions.pocket.enabled': false,
    'browser.contentblocking.report.lockwise.enabled': false,
    'signon.rememberSignons': false,
    // Downloads go straight into the test's folder, as a user's set up that way do.
    'browser.download.folderList': 2,
    'browser.download.dir': downloadDir,
    'browser.download.useDownloadDir': true,
    'browser.download.always_ask_before_handling_new_types': false,
    'browser.download.alwaysOpenPanel': false,
    'browser.download.start_downloads_in_tmp_dir': false,
    'browser.helperApps.deleteTempFileOnExit': false,
    // Temporary add-ons need no signature; private windows may run them.
    'xpinstall.signatures.required': false,
    'extensions.allowPrivateBrowsingByDefault': true,
    ...extra,
  };
  return Object.entries(prefs).map(([k, v]) => `user_pref(${JSON.stringify(k)}, ${JSON.stringify(v)});`).join('\n') + '\n';
}

// One Marionette connection: commands in order, answers matched by id.
class Connection {
  constructor(socket) {
    this.socket = socket;
    this.buf = Buffer.alloc(0);
    this.waiting = new Map();
    this.nextId = 1;
    this.greeting = new Promise(r => { this.greeted = r; });
    socket.on('data', d => this.receive(d));
    socket.on('close', () => {
      for (const {reject} of this.waiting.values()) reject(new Error('Marionette connection closed'));
      this.waiting.clear();
    });
  }
  receive(data) {
    this.buf = Buffer.concat([this.buf, data]);
    for (;;) {
      const colon = this.buf.indexOf(':');
      if (colon < 0) return;
      const len = Number(this.buf.subarray(0, colon).toString());
      if (this.buf.length < colon + 1 + len) return;
      const msg = JSON.parse(this.buf.subarray(colon + 1, colon + 1 + len).toString());
      this.buf = this.buf.subarray(colon + 1 + len);
      if (!Array.isArray(msg)) {
        this.greeted(msg);
        continue;
      }
      const [, id, error, result] = msg;
      const w = this.waiting.get(id);
      if (!w) continue;
      this.waiting.delete(id);
      if (error) w.reject(new Error(`${w.name}: ${error.error}: ${error.message}`));
      else w.resolve(result);
    }
  }
  send(name, params = {}) {
    const id = this.nextId++;
    const text = Buffer.from(JSON.stringify([0, id, name, params]));
    return new Promise((resolve, reject) => {
      this.waiting.set(id, {resolve, reject, name});
      this.socket.write(Buffer.concat([Buffer.from(`${text.length}:`), text]));
    });
  }
}

export class Firefox {
  // Starts Firefox and opens a session. `downloadDir` is where its downloads go.
  static async launch({downloadDir, prefs = {}} = {}) {
    const outside = outsideInterfaces();
    if (outside.length) {
      throw new Error(`refusing to start Firefox with network interfaces beyond loopback (${outside.join(', ')}); ` +
                      'run it inside a private network namespace');
    }
    const ff = new Firefox();
    ff.root = tempDir('bdx-firefox-');
    ff.profile = path.join(ff.root, 'profile');
    ff.home = path.join(ff.root, 'home');
    fs.mkdirSync(ff.profile);
    fs.mkdirSync(ff.home);
    ff.downloadDir = downloadDir || path.join(ff.root, 'downloads');
    fs.mkdirSync(ff.downloadDir, {recursive: true});
    const port = await freePort();
    fs.writeFileSync(path.join(ff.profile, 'user.js'), userPrefs({marionettePort: port, downloadDir: ff.downloadDir, extra: prefs}));
    // Release builds take another remote-settings server only with the first.
    const env = {...process.env, MOZ_REMOTE_SETTINGS_DEVTOOLS: '1', HOME: ff.home, MOZ_HEADLESS: '1', MOZ_CRASHREPORTER_DISABLE: '1',
                 MOZ_DISABLE_AUTO_SAFE_MODE: '1', XDG_CACHE_HOME: path.join(ff.home, '.cache'),
                 XDG_CONFIG_HOME: path.join(ff.home, '.config'), XDG_DATA_HOME: path.join(ff.home, '.local')};
    for (const v of ['DISPLAY', 'WAYLAND_DISPLAY', 'http_proxy', 'https_proxy', 'HTTP_PROXY', 'HTTPS_PROXY', 'ALL_PROXY']) {
      delete env[v];
    }
    env.DBUS_SESSION_BUS_ADDRESS = 'unix:path=' + path.join(ff.root, 'no-session-bus');
    // Every host name Firefox looks up is logged, so a test can check that it
    // never tried to reach anything but this machine.
    env.MOZ_LOG = 'nsHostResolver:4';
    env.MOZ_LOG_FILE = path.join(ff.root, 'dns');
    ff.log = '';
    ff.proc = spawn(FIREFOX, ['--marionette', '--remote-allow-system-access', '--headless', '--no-remote', '--profile',
                             ff.profile, 'about:blank'],
                    {env, stdio: ['ignore', 'pipe', 'pipe']});
    ff.proc.stdout.on('data', d => { ff.log += d; });
    ff.proc.stderr.on('data', d => { ff.log += d; });
    ff.exited = new Promise(r => ff.proc.on('exit', r));
    // A test run that ends abruptly takes its browser with it.
    const orphan = () => { if (ff.proc.exitCode === null) ff.proc.kill('SIGKILL'); };
    process.once('exit', orphan);
    ff.proc.once('exit', () => process.off('exit', orphan));
    try {
      const socket = await until(() => new Promise(resolve => {
        if (ff.proc.exitCode !== null) throw new Error('Firefox ended: ' + ff.log.slice(-2000));
        const s = net.connect({host: '127.0.0.1', port});
        s.once('connect', () => resolve(s));
        s.once('error', () => resolve(null));
      }), {what: 'Marionette to listen', timeout: 60000, interval: 200});
      ff.conn = new Connection(socket);
      await ff.conn.greeting;
      await ff.conn.send('WebDriver:NewSession', {capabilities: {alwaysMatch: {acceptInsecureCerts: false}}});
    } catch (e) {
      await ff.close();
      throw e;
    }
    return ff;
  }

  cmd(name, params) { return this.conn.send(name, params); }
  // A command's result: Marionette wraps most in {value}, some not.
  async value(name, params) {
    const r = await this.cmd(name, params);
    return r && typeof r === 'object' && !Array.isArray(r) && 'value' in r ? r.value : r;
  }
  async context(which) { await this.cmd('Marionette:SetContext', {value: which}); }
  // Runs `fn(...args)` in the chosen context (content: the page; chrome: the
  // browser itself) and answers its result; `fn` may return a promise.
  async run(fn, args = [], which = 'content') {
    await this.context(which);
    const r = await this.value('WebDriver:ExecuteAsyncScript', {
      script: `const done = arguments[arguments.length - 1];
               Promise.resolve((${fn})(...Array.from(arguments).slice(0, -1)))
                 .then(v => done({ok: v}), e => done({error: String(e) + (e && e.stack ? '\\n' + e.stack : '')}));`,
      args, scriptTimeout: 60000,
    });
    if (r && r.error) throw new Error(r.error);
    return r && r.ok;
  }
  async installAddon(folder, {privateBrowsing = false} = {}) {
    await this.context('chrome');
    return this.value('Addon:Install', {path: folder, temporary: true, allowPrivateBrowsing: privateBrowsing});
  }
  async navigate(url) {
    await this.context('content');
    await this.cmd('WebDriver:Navigate', {url});
  }
  async click(css) {
    await this.context('content');
    const found = await this.value('WebDriver:FindElement', {using: 'css selector', value: css});
    const id = found[Object.keys(found)[0]];
    await this.cmd('WebDriver:ElementClick', {id});
  }
  // A new window (private on request), made current.
  async newWindow({private: priv = false} = {}) {
    await this.context('content');
    const {handle} = await this.value('WebDriver:NewWindow', {type: 'window', private: priv});
    await this.cmd('WebDriver:SwitchToWindow', {handle, focus: true});
    return handle;
  }
  // Window handles name tabs in the content context (in the chrome context
  // they name the browser's windows).
  async switchTo(handle) {
    await this.context('content');
    await this.cmd('WebDriver:SwitchToWindow', {handle, focus: true});
  }
  async handles() {
    await this.context('content');
    return this.value('WebDriver:GetWindowHandles');
  }
  async newTab() {
    await this.context('content');
    return (await this.value('WebDriver:NewWindow', {type: 'tab'})).handle;
  }
  async closeWindow() { await this.context('content'); return this.cmd('WebDriver:CloseWindow'); }

  // The browser's own list of downloads, as Firefox keeps it.
  downloads() {
    return this.run(async () => {
      const {Downloads} = ChromeUtils.importESModule('resource://gre/modules/Downloads.sys.mjs');
      const list = await Downloads.getList(Downloads.ALL);
      return (await list.getAll()).map(d => ({
        url: d.source.url, private: !!d.source.isPrivate, target: d.target.path, exists: !!d.target.exists,
        succeeded: d.succeeded, stopped: d.stopped, canceled: d.canceled, hasPartialData: d.hasPartialData,
        error: d.error ? String(d.error.message || d.error) : null, totalBytes: d.totalBytes, currentBytes: d.currentBytes,
      }));
    }, [], 'chrome');
  }
  clearDownloads() {
    return this.run(async () => {
      const {Downloads} = ChromeUtils.importESModule('resource://gre/modules/Downloads.sys.mjs');
      const list = await Downloads.getList(Downloads.ALL);
      for (const d of await list.getAll()) {
        await d.finalize(true).catch(() => {});
        await list.remove(d);
      }
    }, [], 'chrome');
  }
  // Every host name Firefox has looked up so far.
  resolvedHosts() {
    const names = new Set();
    for (const f of fs.readdirSync(this.root).filter(n => n.startsWith('dns'))) {
      for (const m of fs.readFileSync(path.join(this.root, f), 'utf8').matchAll(/Resolving host \[([^\]]*)\]/g)) names.add(m[1]);
    }
    return [...names];
  }

  // The moz-extension:// origin Firefox gave the add-on with this id.
  extensionOrigin(id) {
    return this.run(i => `moz-extension://${WebExtensionPolicy.getByID(i).mozExtensionHostname}`, [id], 'chrome');
  }

  async close() {
    if (this.conn) {
      try {
        await Promise.race([this.cmd('Marionette:Quit', {flags: ['eForceQuit']}), sleep(5000)]);
      } catch {
        // already gone
      }
    }
    if (this.proc && this.proc.exitCode === null) {
      await Promise.race([this.exited, sleep(10000)]);
      if (this.proc.exitCode === null) {
        this.proc.kill('SIGKILL');
        await this.exited;
      }
    }
    if (this.root) fs.rmSync(this.root, {recursive: true, force: true});
  }
}
