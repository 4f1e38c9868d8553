// Runs the built UI in Debian's chromium. The page is served from 127.0.0.1
// with the same content-security policy the shell sends, and a test can put
// a bridge into the page before its scripts run, answering the page's calls
// from Node (for example by forwarding them to the real back end).
import { mkdtemp, readFile, rm, stat } from "node:fs/promises";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { extname, join, normalize, resolve, sep } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { UI_STEP_MS, eventually } from "./wait.mjs";

const here = fileURLToPath(new URL(".", import.meta.url));
export const DIST_DIR = resolve(process.env.KIV_UI_DIST || join(here, "..", "..", "dist"));
const CHROMIUM = process.env.KIV_CHROMIUM || "/usr/bin/chromium";

// The shell's page policy, with the page's origin where the shell names its own.
export const pagePolicy = (origin) =>
  `default-src 'self'; script-src 'self' ${origin}/link-catcher.js; style-src 'self' 'unsafe-inline'; ` +
  "img-src 'self' cid: data: https:; frame-src 'self'; connect-src 'self' ipc:";

const TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".svg": "image/svg+xml",
  ".png": "image/png",
  ".json": "application/json",
};

async function serveDist(dir) {
  await stat(join(dir, "index.html"));
  const server = createServer(async (req, res) => {
    const key = decodeURIComponent(new URL(req.url, "http://127.0.0.1").pathname).replace(/^\/+/, "");
    // The shell's lookup: the path, then with ".html", then "/index.html",
    // and finally the page itself, so no request ends in a 404.
    for (const candidate of [key, `${key}.html`, `${key}/index.html`, "index.html"]) {
      const file = normalize(join(dir, candidate));
      if (!file.startsWith(dir + sep)) continue;
      try {
        const body = await readFile(file);
        const headers = { "content-type": TYPES[extname(file)] || "application/octet-stream" };
        if (extname(file) === ".html") headers["content-security-policy"] = pagePolicy(`http://${req.headers.host}`);
        res.writeHead(200, headers).end(body);
        return;
      } catch {
        // next candidate
      }
    }
    res.writeHead(404).end();
  });
  await new Promise((ok) => server.listen(0, "127.0.0.1", ok));
  return { server, url: `http://127.0.0.1:${server.address().port}/` };
}

// The page side of the test bridge: the same global and shape the shell injects.
function pageBridge() {
  // The shell injects the bridge into the page only, never into its frames.
  if (window.top !== window) return;
  const listeners = new Map();
  const resized = new Set();
  const unwrap = (reply) => {
    if (reply && reply.rejected) throw reply.isError ? new Error(reply.reason) : reply.reason;
    return reply ? reply.value : undefined;
  };
  const call = (name, args) => window.__kivTestInvoke(name, args === undefined ? null : args).then(unwrap);
  const op = (name) => () => window.__kivTestWindow(name).then(unwrap);
  window.__KIV_BRIDGE__ = {
    invoke: (name, args) => call(name, args),
    listen: async (event, handler) => {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event).add(handler);
      return () => listeners.get(event).delete(handler);
    },
    window: {
      isMaximized: op("isMaximized"),
      minimize: op("minimize"),
      toggleMaximize: op("toggleMaximize"),
      close: op("close"),
      startDragging: op("startDragging"),
      onResized: async (handler) => {
        resized.add(handler);
        return () => resized.delete(handler);
      },
    },
  };
  window.__kivTestEmit = (event, payload) => {
    for (const handler of listeners.get(event) || []) handler({ event, payload });
  };
  window.__kivTestResized = () => resized.forEach((handler) => handler());
}

// Every text a status or alert showed, once per element and text, in
// order. A toast lives a few seconds; on a loaded machine a test can look
// after it has gone, so tests wait on this record rather than on the element.
function statusLog() {
  if (window.top !== window) return;
  const log = (window.__kivStatusLog = []);
  const last = new WeakMap();
  const STATUS = '[role="status"], [role="alert"]';
  const note = (element) => {
    const text = element.textContent;
    if (text && last.get(element) !== text) {
      last.set(element, text);
      log.push(text);
    }
  };
  new MutationObserver((records) => {
    for (const record of records) {
      for (const node of record.addedNodes) {
        if (node.nodeType !== Node.ELEMENT_NODE) continue;
        if (node.matches(STATUS)) note(node);
        node.querySelectorAll(STATUS).forEach(note);
      }
      const target = record.target.nodeType === Node.ELEMENT_NODE ? record.target : record.target.parentElement;
      const host = target?.closest(STATUS);
      if (host) note(host);
    }
  }).observe(document, { childList: true, subtree: true, characterData: true });
}

async function settle(fn, ...args) {
  try {
    return { value: await fn(...args) };
  } catch (err) {
    return err instanceof Error
      ? { rejected: true, isError: true, reason: err.message }
      : { rejected: true, isError: false, reason: String(err) };
  }
}

/**
 * Starts chromium with a fresh profile on the built UI. With `bridge`, the
 * page runs as inside the shell: `bridge.invoke(name, args)` answers each
 * command (resolve with the reply envelope, throw to make the shell refuse),
 * and `bridge.window(op)` each window operation. `args` are added to
 * chromium's command line. `stepTimeoutMs` bounds each page action and wait
 * that names no bound of its own: a page with the real back end behind it
 * waits on that back end too. `dist` serves another built page (a test host)
 * instead of the UI; the page is up once the element of test id `ready` is.
 */
export async function openUi({
  bridge,
  locale = "zh-CN",
  colorScheme = "light",
  args = [],
  stepTimeoutMs = UI_STEP_MS,
  dist = DIST_DIR,
  ready = "app-shell",
} = {}) {
  const { server, url } = await serveDist(resolve(dist));
  const profile = await mkdtemp(join(tmpdir(), "kiv-ui-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    locale,
    colorScheme,
    timeout: UI_STEP_MS,
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--no-first-run",
      ...args,
    ],
  });
  context.setDefaultTimeout(stepTimeoutMs);
  if (bridge) {
    await context.exposeFunction("__kivTestInvoke", (name, args) =>
      settle(bridge.invoke, name, args === null ? undefined : args),
    );
    await context.exposeFunction("__kivTestWindow", (name) =>
      settle(bridge.window || (() => undefined), name),
    );
    await context.addInitScript(pageBridge);
  }
  await context.addInitScript(statusLog);
  const page = context.pages()[0] ?? (await context.newPage());
  const problems = [];
  page.on("pageerror", (err) => problems.push(`page error: ${err.message}`));
  page.on("console", (msg) => {
    if (msg.type() === "error") problems.push(`console: ${msg.text()}`);
  });
  await page.goto(url);
  await page.getByTestId(ready).waitFor();
  return {
    page,
    url,
    problems,
    emit: (event, payload) => page.evaluate(([e, p]) => window.__kivTestEmit(e, p), [event, payload]),
    /**
     * Waits until statuses or alerts of this document have shown `text` (a
     * string they contain, or a RegExp) `times` times in all.
     */
    shown: (text, { times = 1, limitMs = stepTimeoutMs } = {}) =>
      eventually(
        () =>
          page
            .evaluate(
              ([source, flags, n]) => {
                const wanted = flags === null ? null : new RegExp(source, flags);
                const log = window.__kivStatusLog || [];
                return log.filter((seen) => (wanted ? wanted.test(seen) : seen.includes(source))).length >= n;
              },
              text instanceof RegExp ? [text.source, text.flags, times] : [text, null, times],
            )
            .catch(() => false),
        `the status "${text}"${times > 1 ? ` ${times} times` : ""}`,
        limitMs,
      ),
    async close() {
      await context.close();
      await new Promise((ok) => server.close(ok));
      await rm(profile, { recursive: true, force: true });
    },
  };
}
