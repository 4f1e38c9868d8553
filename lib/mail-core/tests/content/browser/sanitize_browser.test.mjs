// Loads every sanitised XSS vector into headless Debian chromium and checks
// that nothing runs and nothing is fetched. Script execution is seen through
// the DevTools protocol (any script compiled in the page's main world, and
// any dialog); requests through request interception, which answers the
// test page itself and refuses everything else (cid: and mailto: addresses,
// which the sanitiser keeps on purpose, are not network).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

const ORIGIN = 'http://sanitize.kiv.test';

function sharedDir() {
  const beside = path.join(process.env.KIV_SOURCE_DIR ?? '', '..', 'shared');
  return existsSync(beside) ? beside : '/work/shared';
}

function loadVectors() {
  const tool = process.env.KIV_SANITIZE_VECTORS_TOOL;
  assert.ok(tool, 'KIV_SANITIZE_VECTORS_TOOL must name the vectors tool');
  const payloads = path.join(sharedDir(), 'testdata/xss-vectors/payloads.json');
  return JSON.parse(execFileSync(tool, [payloads], { maxBuffer: 256 << 20 }));
}

// Not network: message parts and mail addresses that the reader resolves.
const notNetwork = (url) => url.startsWith('cid:') || url.startsWith('mailto:');

// One tab with its own interception and DevTools session; several run at once.
class Probe {
  constructor(context, id) {
    this.context = context;
    this.id = id;
    this.pages = new Map();  // path -> document
    this.serial = 0;
    this.mainWorlds = new Set();
    this.reset();
  }

  reset() {
    this.requests = new Set();
    this.scripts = [];
    this.dialogs = [];
  }

  async open() {
    this.page = await this.context.newPage();
    await this.page.route('**/*', (route) => {
      const url = new URL(route.request().url());
      const body = url.origin === ORIGIN ? this.pages.get(url.pathname) : undefined;
      if (body !== undefined) {
        return route.fulfill({ status: 200, contentType: 'text/html; charset=utf-8', body });
      }
      if (url.origin === ORIGIN && url.pathname === '/favicon.ico') {
        return route.fulfill({ status: 404, body: '' });
      }
      this.requests.add(url.href);
      return route.abort();
    });
    this.page.on('request', (request) => {
      const url = request.url();
      const own = url.startsWith(ORIGIN + '/') && (this.pages.has(new URL(url).pathname) ||
                                                   url === ORIGIN + '/favicon.ico');
      if (!own && !notNetwork(url)) this.requests.add(url);
    });
    this.page.on('websocket', (ws) => this.requests.add(ws.url()));
    this.page.on('dialog', (dialog) => {
      this.dialogs.push(`${dialog.type()}: ${dialog.message()}`);
      return dialog.dismiss();
    });
    const cdp = await this.context.newCDPSession(this.page);
    cdp.on('Runtime.executionContextCreated', ({ context: c }) => {
      if (c.auxData?.isDefault) this.mainWorlds.add(c.id);
    });
    cdp.on('Debugger.scriptParsed', (s) => {
      if (this.mainWorlds.has(s.executionContextId)) {
        this.scripts.push(s.url || `<inline ${s.length} bytes>`);
      }
    });
    await cdp.send('Runtime.enable');
    await cdp.send('Debugger.enable');
  }

  // Loads one body into a fresh document and reports what it did.
  async observe(html) {
    const p = `/v/${this.id}/${++this.serial}`;
    this.pages.set(p, `<!doctype html><html><head><meta charset="utf-8"></head><body>${html}</body></html>`);
    this.reset();
    await this.page.goto(ORIGIN + p, { waitUntil: 'load' });
    // Give load, error, focus and hover handlers their chance to run.
    await this.page.mouse.move(100 + (this.serial % 50), 60);
    await this.page.waitForTimeout(20);
    this.pages.delete(p);
    return { requests: [...this.requests], scripts: [...this.scripts], dialogs: [...this.dialogs] };
  }
}

let userDataDir;
let context;
const probes = [];

before(async () => {
  userDataDir = mkdtempSync(path.join(tmpdir(), 'kiv-sanitize-browser-'));
  context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--no-first-run',
      // Nothing may leave the machine even if interception missed a request.
      '--host-resolver-rules=MAP * ~NOTFOUND',
    ],
  });
  for (let i = 0; i < 6; ++i) {
    const probe = new Probe(context, i);
    await probe.open();
    probes.push(probe);
  }
});

after(async () => {
  await context?.close();
  if (userDataDir) rmSync(userDataDir, { recursive: true, force: true });
});

const observe = (html) => probes[0].observe(html);

const quiet = { requests: [], scripts: [], dialogs: [] };

test('the harness sees script and requests of unsanitised HTML', async () => {
  assert.deepEqual(await observe('<p>plain</p><a href="https://x.kiv.test/">link</a>'), quiet);
  const ran = await observe('<img src="data:," onerror="alert(1)">');
  assert.ok(ran.scripts.length > 0 && ran.dialogs.length > 0, JSON.stringify(ran));
  const script = await observe('<script>1</script>');
  assert.ok(script.scripts.length > 0, JSON.stringify(script));
  const fetched = await observe('<img src="https://tracker.kiv.test/p.gif">');
  assert.deepEqual(fetched.requests, ['https://tracker.kiv.test/p.gif']);
  const css = await observe('<style>body{background:url(https://css.kiv.test/a.png)}</style>');
  assert.deepEqual(css.requests, ['https://css.kiv.test/a.png']);
});

test('no sanitised vector runs script or fetches anything', async () => {
  const vectors = loadVectors();
  assert.ok(vectors.length >= 112, `only ${vectors.length} vectors`);
  const jobs = vectors.flatMap((v) => ['display', 'draft'].map((mode) => ({ v, mode })));
  const failures = [];
  await Promise.all(probes.map(async (probe) => {
    while (jobs.length) {
      const { v, mode } = jobs.shift();
      const seen = await probe.observe(v[mode]);
      if (seen.requests.length || seen.scripts.length || seen.dialogs.length) {
        failures.push({ title: v.title, mode, html: v[mode], ...seen });
      }
    }
  }));
  assert.deepEqual(failures, []);
});
