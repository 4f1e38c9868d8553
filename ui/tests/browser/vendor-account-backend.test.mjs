// The vendor account from the title bar's account menu in chromium, on the
// real back end: kiv-invoke with the launcher's account fake as its account
// service. Signing in opens the flow's login page, the fake completes the
// flow, the identity shows in the menu and the panel, an expired token is
// refreshed once behind the profile, and signing out forgets the session.
import assert from "node:assert/strict";
import { readdir, readFile } from "node:fs/promises";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { backendBridge, forwardEvents, startBackend, startServers } from "./backend.mjs";
import { openUi } from "./harness.mjs";
import { BACKEND_STEP_MS, eventually, holds } from "./wait.mjs";

const configured = Boolean(process.env.KIV_INVOKE_BIN || process.env.KIV_BINARY_DIR);

const USER = "u-menu";
const EMAIL = "lin@kiv.test";
const NAME = "Lin Mei";

/** Every file below `dir`, as text. */
async function filesBelow(dir) {
  const out = [];
  for (const entry of await readdir(dir, { withFileTypes: true, recursive: true })) {
    if (!entry.isFile()) continue;
    const path = join(entry.parentPath ?? entry.path, entry.name);
    out.push({ path, text: (await readFile(path)).toString("latin1") });
  }
  return out;
}

// The suite's own bound: its steps' bounds and the servers' start, under CTest's.
describe("the vendor account menu on the real back end", { skip: !configured && "KIV_BINARY_DIR is not set", timeout: 540_000 }, () => {
  let servers;
  let backend;
  let ui;
  let page;

  before(async () => {
    servers = await startServers();
    await servers.center({
      account: { user: { userId: USER, email: EMAIL, profile: { display_name: ` ${NAME} `, email: EMAIL, email_bound: true } } },
    });
    backend = await startBackend({
      caFile: servers.info.caFile,
      env: { KIV_ACCOUNT_BASE_URL: servers.info.center.origin, HOSTNAME: "menu-host" },
    });
    ui = await openUi({ locale: "zh-CN", bridge: backendBridge(backend), stepTimeoutMs: BACKEND_STEP_MS });
    forwardEvents(backend, ui);
    page = ui.page;
  });
  after(async () => {
    await ui?.close();
    await backend?.close();
    await servers?.close();
  });

  const requests = async (method, path) =>
    (await servers.center({ requests: true })).requests.filter((r) => r.method === method && (path instanceof RegExp ? path.test(r.path) : r.path === path));
  const menuButton = () => page.getByTestId("kiv-account-button");
  const panel = () => page.getByRole("dialog", { name: "KIV 账号" });
  const signedInLabel = `KIV 账号 · 已登录：${NAME}（${EMAIL}）`;
  const openPanel = async () => {
    if (!(await panel().isVisible())) await menuButton().click();
    await panel().waitFor();
  };

  test("signing in from the account menu opens the login page; the completed flow shows the identity", async () => {
    await eventually(async () => (await menuButton().getAttribute("aria-label")) === "KIV 账号", "the signed-out menu button");
    await openPanel();
    await panel().getByTestId("account-login-signed-out").waitFor();
    await panel().getByRole("button", { name: "登录 KIV 账号" }).click();
    await panel().getByTestId("account-login-pending").waitFor();
    await panel().getByText("在浏览器中完成登录…").waitFor();

    const [flow] = (await servers.center({ account: { flows: true } })).flows;
    assert.equal(flow, "flow-1");
    const loginUrl = `${servers.info.center.origin}/login?flow=${flow}`;
    await eventually(() => backend.opened().includes(loginUrl), "the login page to be handed to the opener");
    assert.deepEqual(backend.opened(), [loginUrl]);
    const pending = (await backend.invoke("ai_login_status")).data;
    assert.ok(pending.pendingBrowser && Number.isInteger(pending.pendingBrowser.expires_at), JSON.stringify(pending));

    // The user finishes in the browser: the poller exchanges the ticket.
    assert.equal((await servers.center({ account: { complete: { userId: USER } } })).completed, true);
    await panel().getByTestId("account-login-signed-in").waitFor();
    const identity = panel().getByLabel("当前登录账号");
    await identity.getByText(NAME, { exact: true }).waitFor();
    await identity.getByText(EMAIL, { exact: true }).waitFor();
    await panel().getByRole("button", { name: "退出登录" }).waitFor();
    await eventually(async () => (await menuButton().getAttribute("aria-label")) === signedInLabel, "the menu button to name the account");
    assert.equal(await menuButton().getAttribute("title"), signedInLabel);

    const exchanges = await requests("POST", "/api/v1/auth/desktop/ticket-exchange");
    assert.equal(exchanges.length, 1);
    const body = JSON.parse(exchanges[0].body);
    assert.deepEqual(Object.keys(body), ["device_name", "flow_id", "ticket"]);
    assert.equal(body.device_name, "menu-host");
    assert.equal(body.flow_id, flow);
    assert.deepEqual((await backend.invoke("ai_login_status")).data, { loggedIn: {} });

    // Escape closes the popover and gives the focus back to the button.
    await page.keyboard.press("Escape");
    await panel().waitFor({ state: "detached" });
    assert.equal(await menuButton().evaluate((b) => document.activeElement === b), true);
  });

  test("an expired token is refreshed once behind the profile; the identity stays", async () => {
    await servers.center({ account: { expire: { userId: USER } } });
    await servers.center({ clearRequests: true });
    // The panel loads the profile each time it is shown.
    await openPanel();
    await panel().getByLabel("当前登录账号").getByText(NAME, { exact: true }).waitFor();
    await eventually(async () => (await requests("GET", "/api/v1/auth/me")).some((r) => r.authorization.startsWith("Bearer ")), "a profile request");
    await eventually(async () => (await requests("POST", "/api/v1/auth/refresh")).length === 1, "the one refresh");
    const live = (await servers.center({ account: { tokens: true } })).live;
    assert.equal(live.length, 1, "the refresh left one live access token");
    const me = await backend.invoke("ai_account_me");
    assert.equal(me.ok, true, JSON.stringify(me));
    assert.deepEqual(Object.keys(me.data), ["email_bound", "portal_url", "email", "display_name", "avatar_url"]);
    assert.equal(me.data.email_bound, true);
    assert.equal((await requests("POST", "/api/v1/auth/refresh")).length, 1);
    const meRequests = await requests("GET", "/api/v1/auth/me");
    assert.equal(meRequests.at(-1).authorization, `Bearer ${live[0]}`);
  });

  test("signing out forgets the session: signed-out panel and button, no further polls", async () => {
    await openPanel();
    await panel().getByRole("button", { name: "退出登录" }).click();
    await panel().getByTestId("account-login-signed-out").waitFor();
    await panel().getByRole("button", { name: "登录 KIV 账号" }).waitFor();
    await eventually(async () => (await menuButton().getAttribute("aria-label")) === "KIV 账号", "the signed-out menu button");
    assert.equal((await backend.invoke("ai_login_status")).data, "loggedOut");
    assert.equal((await backend.invoke("ai_account_me")).error.code, "NEEDS_REAUTH");

    // Sign-out is local: nothing goes to the service, no flow is polled.
    await servers.center({ clearRequests: true });
    const accountRequests = async () =>
      (await servers.center({ requests: true })).requests.filter((r) => r.path.startsWith("/api/v1/auth/") || r.path.startsWith("/api/v1/me/"));
    await holds(async () => (await accountRequests()).length === 0, "silence towards the account service", 6_000);

    // A click outside the menu closes the popover.
    await page.locator("header").first().click({ position: { x: 4, y: 4 } });
    await panel().waitFor({ state: "detached" });

    // The service's tokens reached neither the page nor any file of the data home.
    const { tokens } = await servers.center({ account: { tokens: true } });
    assert.ok(tokens.length >= 4, JSON.stringify(tokens.length));
    const html = await page.content();
    const storage = await page.evaluate(() => JSON.stringify({ ...localStorage }) + JSON.stringify({ ...sessionStorage }));
    const files = await filesBelow(backend.dataDir);
    assert.ok(files.some((f) => f.path.endsWith("kiv-mail.db")), files.map((f) => f.path).join("\n"));
    for (const token of tokens) {
      assert.equal(html.includes(token), false, "a token in the page");
      assert.equal(storage.includes(token), false, "a token in the page's storage");
      assert.equal(backend.stderr.join("\n").includes(token), false, "a token on kiv-invoke's stderr");
      for (const f of files) assert.equal(f.text.includes(token), false, `a token in ${f.path}`);
    }
    assert.deepEqual(ui.problems.filter((p) => !/Failed to load resource/.test(p)), []);
  });
});
