// The real back end for browser tests: the servers of tests/support/servers
// (through test-servers-launcher) and the real dispatcher (through a
// kiv-invoke child that trusts the launcher's CA). `backendBridge` answers
// the harness bridge with it; `forwardEvents` passes its events to the page.
import { spawn } from "node:child_process";
import { copyFile, mkdtemp, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { openUi } from "./harness.mjs";
import { BACKEND_STEP_MS, bulkStepMs } from "./wait.mjs";

// The launcher starts Dovecot, two aiosmtpd, tinyproxy and the mail-center
// fake one after another, each within its own bound (a minute).
const START_TIMEOUT_MS = 180_000;
// A request's answer is awaited for one back-end step, and longer for a
// large request (an attachment travels as base64 through JSON).
const callTimeoutMs = (line) => (line.length > 1024 * 1024 ? bulkStepMs(line.length) : BACKEND_STEP_MS);

function binary(envName, fallback) {
  const path = process.env[envName] || (process.env.KIV_BINARY_DIR && join(process.env.KIV_BINARY_DIR, fallback));
  if (!path) throw new Error(`${envName} (or KIV_BINARY_DIR) must name the built program`);
  return path;
}

export const launcherPath = () => binary("KIV_SERVERS_LAUNCHER", "tests/support/servers/test-servers-launcher");
export const invokePath = () => binary("KIV_INVOKE_BIN", "tests/support/kiv-invoke/kiv-invoke");

// One line-oriented child: requests carry an id, answers come back with it.
function lineChild(command, args, env, onLine) {
  const child = spawn(command, args, { env, stdio: ["pipe", "pipe", "pipe"] });
  const stderr = [];
  createInterface({ input: child.stderr }).on("line", (line) => {
    stderr.push(line);
    if (stderr.length > 200) stderr.shift();
  });
  createInterface({ input: child.stdout }).on("line", (line) => {
    if (line.trim()) onLine(JSON.parse(line));
  });
  const exited = new Promise((ok) => child.once("exit", (code, signal) => ok({ code, signal })));
  return { child, stderr, exited };
}

function pendingCalls() {
  let nextId = 1;
  const waiting = new Map();
  return {
    /** `line(id)` is the request; it is written to the child by `send`. */
    start(line, send, what) {
      const id = nextId++;
      const request = line(id);
      const limit = callTimeoutMs(request);
      return new Promise((resolve, reject) => {
        const timer = setTimeout(() => {
          waiting.delete(id);
          reject(new Error(`${what} got no answer in ${limit} ms`));
        }, limit);
        waiting.set(id, { resolve, reject, timer });
        send(request);
      });
    },
    settle(id, settleWith) {
      const entry = waiting.get(id);
      if (!entry) return;
      waiting.delete(id);
      clearTimeout(entry.timer);
      settleWith(entry);
    },
    failAll(error) {
      for (const [id, entry] of waiting) this.settle(id, () => entry.reject(error));
    },
  };
}

/**
 * Starts Dovecot, aiosmtpd, tinyproxy and the mail-center fake. Resolves to
 * {info, append, doveadm, proxyLog, smtpReceived, center, pulse, close}; `info` is
 * the launcher's line: {imap, smtp, smtpUncertain, proxy, center, users,
 * caFile}.
 */
export async function startServers() {
  const calls = pendingCalls();
  let announce;
  const announced = new Promise((ok) => (announce = ok));
  const proc = lineChild(launcherPath(), [], process.env, (line) => {
    if (line.imap) announce(line);
    else if (line.id !== undefined) calls.settle(line.id, (e) => (line.error ? e.reject(new Error(line.error)) : e.resolve(line)));
  });
  let timer;
  const timeout = new Promise((_, fail) => {
    timer = setTimeout(() => fail(new Error("the servers did not start in time")), START_TIMEOUT_MS);
  });
  const early = proc.exited.then(({ code }) => {
    throw new Error(`test-servers-launcher exited (${code}): ${proc.stderr.join("\n")}`);
  });
  // After a successful start the launcher's exit is expected; nobody waits on `early` then.
  early.catch(() => {});
  const info = await Promise.race([announced, timeout, early]).finally(() => clearTimeout(timer));
  const request = (body) =>
    calls.start(
      (id) => `${JSON.stringify({ id, ...body })}\n`,
      (line) => proc.child.stdin.write(line),
      "the launcher",
    );
  return {
    info,
    /** APPENDs one RFC 5322 message (CRLF line ends); resolves to its UID. */
    append: async (user, mailbox, message, flags = []) => (await request({ append: { user, mailbox, message, flags } })).uids[0],
    doveadm: async (args) => (await request({ doveadm: args })).output,
    /** tinyproxy's log so far. */
    proxyLog: async () => (await request({ proxyLog: true })).output,
    /** What aiosmtpd ("smtp") or the one that drops the line before its reply ("smtpUncertain") received: [{mailFrom, rcptTo, data}]. */
    smtpReceived: async (which = "smtp") => (await request({ smtpReceived: which })).messages,
    /** One request to the mail-center fake (see mail_center_control.cpp); resolves to its answer. */
    center: (body) => request({ center: body }),
    /** One request about the PulseAudio server with its pipe-source microphone (see launcher_main.cpp). */
    pulse: (body) => request({ pulse: body }),
    async close() {
      proc.child.stdin.end();
      await proc.exited;
    },
  };
}

/**
 * Starts kiv-invoke on a fresh data directory. `caFile` is the CA it must
 * trust for TLS (its SSL_CERT_FILE bundle). Resolves to {invoke, onEvent,
 * opened, scriptSaveDialog, saveDialogs, dataDir, close}: `invoke` resolves
 * with the reply envelope and throws the shell's refusal text; `opened`
 * lists the URLs open_external handed to the system; `scriptSaveDialog`
 * queues the answer of the next save dialog (a path or "cancel") and
 * `saveDialogs` lists the names the dialogs shown so far suggested. `args`
 * are added to kiv-invoke's command line; `shellLines` lists the lines the
 * shell wrote itself ({openPath}, {exit}).
 */
export async function startBackend({ caFile, env = {}, args = [] } = {}) {
  const dataDir = await mkdtemp(join(tmpdir(), "kiv-ui-backend-"));
  const bundle = join(dataDir, "ca-bundle.pem");
  if (caFile) await copyFile(caFile, bundle);
  const calls = pendingCalls();
  const listeners = new Set();
  const saveDialogs = [];
  const shellLines = [];
  const childEnv = {
    PATH: process.env.PATH,
    HOME: dataDir,
    XDG_DATA_HOME: dataDir,
    XDG_CONFIG_HOME: dataDir,
    KIV_KEYRING: "filevault-only",
    ...(caFile ? { SSL_CERT_FILE: bundle } : {}),
    ...env,
  };
  const proc = lineChild(invokePath(), args, childEnv, (line) => {
    if (line.openPath !== undefined || line.exit !== undefined) {
      shellLines.push(line);
    } else if (line.event !== undefined) {
      for (const handler of listeners) handler(line.event, line.payload);
    } else if (line.saveDialog !== undefined) {
      saveDialogs.push(line.saveDialog.suggestedName);
    } else if (line.id !== undefined) {
      calls.settle(line.id, (e) => ("reject" in line ? e.reject(new Error(line.reject)) : e.resolve(line.resolve)));
    }
  });
  proc.exited.then(({ code }) => calls.failAll(new Error(`kiv-invoke exited (${code}): ${proc.stderr.slice(-20).join("\n")}`)));
  return {
    dataDir,
    stderr: proc.stderr,
    invoke: (name, args) =>
      calls.start(
        (id) => `${JSON.stringify({ id, command: name, args: args ?? {} })}\n`,
        (line) => proc.child.stdin.write(line),
        name,
      ),
    onEvent(handler) {
      listeners.add(handler);
      return () => listeners.delete(handler);
    },
    opened: () => proc.stderr.map((line) => /\bopen (\S+)$/.exec(line)?.[1]).filter(Boolean),
    scriptSaveDialog: (answer) => proc.child.stdin.write(`${JSON.stringify({ saveDialog: answer })}\n`),
    saveDialogs: () => [...saveDialogs],
    shellLines: () => [...shellLines],
    exited: proc.exited,
    async close() {
      proc.child.stdin.end();
      await proc.exited;
      await rm(dataDir, { recursive: true, force: true });
    },
  };
}

/**
 * The account record `account_add` takes for a launcher user: password
 * login over implicit TLS to its Dovecot and aiosmtpd.
 */
export function serverAccount(info, { id, displayName, user = info.users[0] }) {
  return {
    id,
    displayName,
    email: user.name,
    imapHost: info.imap.host,
    imapPort: info.imap.tlsPort,
    imapTls: "ssl",
    smtpHost: info.smtp.host,
    smtpPort: info.smtp.tlsPort,
    smtpTls: "ssl",
    smtpRoute: "system",
    useProxy: false,
    authMethod: "password",
    oauth: null,
    colorIndex: 0,
    signature: null,
    disabled: false,
  };
}

/** A harness bridge answered by the back end; window operations are recorded. */
export function backendBridge(backend, windowOps = []) {
  return {
    invoke: (name, args) => backend.invoke(name, args),
    window: async (op) => {
      windowOps.push(op);
      return op === "isMaximized" ? false : undefined;
    },
  };
}

/** Passes the back end's events on to the page opened by `openUi`. */
export function forwardEvents(backend, ui) {
  return backend.onEvent((event, payload) => void ui.emit(event, payload).catch(() => {}));
}

/**
 * The whole window on the real back end: the servers, kiv-invoke trusting
 * their CA, and the page with its events. Resolves to {servers, backend, ui,
 * close}; `close` stops them in reverse order, whatever was started.
 */
export async function openRealWindow({ locale = "zh-CN" } = {}) {
  const parts = {};
  parts.close = async () => {
    await parts.ui?.close();
    await parts.backend?.close();
    await parts.servers?.close();
  };
  try {
    parts.servers = await startServers();
    parts.backend = await startBackend({ caFile: parts.servers.info.caFile });
    parts.ui = await openUi({ locale, bridge: backendBridge(parts.backend), stepTimeoutMs: BACKEND_STEP_MS });
  } catch (err) {
    await parts.close().catch(() => {});
    throw err;
  }
  forwardEvents(parts.backend, parts.ui);
  return parts;
}
