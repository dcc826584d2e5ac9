// The sign-in link and the dashboard in Debian's chromium, driven through playwright-core,
// against the real `vt-anpr server run` on a free port with a temporary data home. Requests to
// any other origin are aborted and reported. Screenshots go to build/browser-artifacts.

import {test, before, after} from "node:test";
import assert from "node:assert/strict";
import {spawn} from "node:child_process";
import {existsSync, mkdtempSync, mkdirSync, readFileSync, rmSync} from "node:fs";
import {createServer} from "node:net";
import {tmpdir} from "node:os";
import path from "node:path";
import {createRequire} from "node:module";

const SOURCE = process.env.VT_SOURCE_DIR || path.resolve(import.meta.dirname, "../..");
const BUILD = process.env.VT_BUILD_DIR || path.join(SOURCE, "build");
const BIN = process.env.VT_ANPR_BIN || "vt-anpr";
const CHROMIUM = process.env.VT_CHROMIUM || "/usr/bin/chromium";
const SHOTS = path.join(BUILD, "browser-artifacts");
const FAILED = "Sign-in failed. On the server run: vt-anpr server token";
const SAMPLE = readFileSync(path.join(SOURCE, "models/sample.jpg"));

let chromium = null;
try {
  chromium = createRequire(path.join(SOURCE, "package.json"))("playwright-core").chromium;
} catch {
  chromium = null;
}
const missing = !chromium ? "playwright-core is not installed (npm ci --ignore-scripts)"
  : !existsSync(CHROMIUM) ? `no browser at ${CHROMIUM} (apt-get install chromium)` : "";

function freePort() {
  return new Promise((resolve, reject) => {
    const s = createServer();
    s.on("error", reject);
    s.listen(0, "127.0.0.1", () => { const {port} = s.address(); s.close(() => resolve(port)); });
  });
}

async function startServer(host) {
  const home = mkdtempSync(path.join(tmpdir(), "vt-browser-"));
  const port = await freePort();
  const env = Object.fromEntries(Object.entries(process.env).filter(([k]) => !k.startsWith("ANPR_") && !k.startsWith("VANTORIA_ANPR_")));
  env.VANTORIA_ANPR_HOME = path.join(home, "home");
  const proc = spawn(BIN, ["server", "run", "--host", host, "--port", String(port)], {env, stdio: "ignore"});
  const origin = `http://127.0.0.1:${port}`;
  const deadline = Date.now() + 60000;
  for (;;) {
    if (proc.exitCode !== null) throw new Error(`server exited ${proc.exitCode}`);
    try { if ((await fetch(origin + "/api/health")).ok) break; } catch { /* not listening yet */ }
    if (Date.now() > deadline) { proc.kill("SIGKILL"); throw new Error("server did not answer"); }
    await new Promise((r) => setTimeout(r, 100));
  }
  const token = readFileSync(path.join(env.VANTORIA_ANPR_HOME, "server/api_token"), "utf8").trim();
  return {
    origin, token,
    async stop() {
      proc.kill("SIGTERM");
      await new Promise((r) => { if (proc.exitCode !== null) r(); else proc.once("exit", r); setTimeout(r, 5000); });
      rmSync(home, {recursive: true, force: true});
    },
  };
}

// Every request to another origin is aborted and kept, so the test can fail on it.
async function newContext(browser, server, outside) {
  const context = await browser.newContext({viewport: {width: 1280, height: 900}});
  await context.route("**/*", (route) => {
    const url = route.request().url();
    if (url.startsWith(server.origin + "/") || url === server.origin) return route.continue();
    if (!url.startsWith("data:") && !url.startsWith("blob:") && !url.startsWith("about:")) outside.push(url);
    return route.abort();
  });
  return context;
}

async function signedIn(browser, server, outside) {
  const context = await newContext(browser, server, outside);
  const page = await context.newPage();
  await page.goto(`${server.origin}/login#t=${server.token}`);
  await page.waitForURL(server.origin + "/");
  return {context, page};
}

async function recognise(server) {
  const form = new FormData();
  form.append("image", new Blob([SAMPLE], {type: "image/jpeg"}), "sample.jpg");
  const r = await fetch(server.origin + "/api/anpr", {method: "POST", body: form,
    headers: {Authorization: `Bearer ${server.token}`}});
  assert.equal(r.status, 200);
  return r.json();
}

async function recordsBuilt(server) {
  const r = await fetch(server.origin + "/api/history", {headers: {Authorization: `Bearer ${server.token}`}});
  return r.status !== 501;
}

let browser = null;
let open = null;
const outside = [];

before(async () => {
  if (missing) return;
  mkdirSync(SHOTS, {recursive: true});
  browser = await chromium.launch({
    executablePath: CHROMIUM,
    args: ["--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking",
           "--disable-component-update", "--disable-sync"],
  });
  open = await startServer("0.0.0.0");
});

after(async () => {
  if (browser) await browser.close();
  if (open) await open.stop();
  assert.deepEqual(outside, [], "requests left the server's origin");
});

test("the sign-in link lands on the dashboard and leaves no token behind", {skip: missing || false}, async () => {
  const {context, page} = await signedIn(browser, open, outside);
  assert.equal(page.url(), open.origin + "/");
  assert.ok(await page.locator("#recent-panel").isVisible());
  const entries = await page.evaluate(() => history.length);
  await page.goBack().catch(() => null);
  assert.ok(!page.url().includes(open.token), `Back went to ${page.url()} (history ${entries})`);
  const cookies = await context.cookies();
  assert.equal(cookies.length, 1);
  const [c] = cookies;
  assert.equal(c.name, "vt_anpr_session");
  assert.deepEqual([c.httpOnly, c.sameSite, c.path, c.secure], [true, "Strict", "/", false]);
  assert.ok(Math.abs(c.expires - (Date.now() / 1000 + 2592000)) < 120, `expires ${c.expires}`);
  await context.close();
});

test("a wrong token shows the failure and sets no cookie; without it / is the hint", {skip: missing || false}, async () => {
  const context = await newContext(browser, open, outside);
  const page = await context.newPage();
  await page.goto(`${open.origin}/login#t=${open.token}x`);
  await page.locator("#m", {hasText: FAILED}).waitFor({timeout: 5000});
  assert.equal(page.url(), open.origin + "/login");
  assert.deepEqual(await context.cookies(), []);
  await page.goto(open.origin + "/");
  assert.match(await page.textContent("body"), /needs a sign-in link/);
  await context.close();
});

test("the dashboard follows recognitions, search, watchlist and alerts", {skip: missing || false}, async (t) => {
  if (!(await recordsBuilt(open))) { t.skip("the records routes are not built yet"); return; }
  const {context, page} = await signedIn(browser, open, outside);
  const writes = [];
  page.on("requestfinished", async (request) => {
    if (["GET", "HEAD", "OPTIONS"].includes(request.method())) return;
    const response = await request.response();
    writes.push([request.method(), new URL(request.url()).pathname, request.headers()["x-vt-anpr"], response?.status()]);
  });
  await page.locator("#live-mode", {hasText: "(live)"}).waitFor({timeout: 5000});

  await recognise(open);
  await page.locator("#recent .plate", {hasText: "VT482KX"}).first().waitFor({timeout: 3000});
  assert.ok(await page.locator("#recent li").first().locator("img.crop").count() >= 1);
  await page.locator("#log div", {hasText: "VT482KX"}).first().waitFor({timeout: 3000});

  for (const [q, found] of [["VT482", true], ["ZZZ999", false]]) {
    await page.fill("#search input[name=q]", q);
    await page.click("#search button[type=submit]");
    const match = page.locator("#search-results .plate", {hasText: "VT482KX"});
    if (found) await match.first().waitFor({timeout: 3000});
    else await page.locator("#search-results li", {hasText: "No matching detections"}).waitFor({timeout: 3000});
  }

  const hostile = "<img src=x onerror=alert(1)>";
  // Confirmations are accepted; an alert box would be the hostile label's script or a failed request.
  const alerts = [];
  page.on("dialog", (d) => { if (d.type() === "confirm") return d.accept(); alerts.push(d.message()); return d.dismiss(); });
  for (const [plate, label] of [["VT482KX", "stolen"], ["XX1", hostile]]) {
    await page.fill("#watch-plate", plate);
    await page.fill("#watch-label", label);
    await page.click("#watch-add button");
    await page.locator("#watchlist li", {hasText: plate}).waitFor({timeout: 3000});
  }
  assert.equal(await page.locator("#watchlist li", {hasText: hostile}).count(), 1);
  assert.equal(await page.locator("#watchlist img").count(), 0);

  await recognise(open);
  await page.locator("#alert-banner.show", {hasText: "VT482KX"}).waitFor({timeout: 3000});
  assert.match(await page.textContent("#alert-text"), /stolen/);
  await page.locator("#unread:not(.zero)").waitFor({timeout: 3000});
  assert.ok(Number(await page.textContent("#unread")) >= 1);
  await page.click("#mark-read");
  await page.locator("#unread", {hasText: /^0$/}).waitFor({timeout: 3000});

  await page.click("#watchlist li:has-text('XX1') button");
  await page.locator("#watchlist li", {hasText: "XX1"}).waitFor({state: "detached", timeout: 3000});
  const before = await page.locator("#recent li.det").count();
  await page.locator("#recent li.det input[type=checkbox]").first().check();
  await page.click("#delete-selected");
  await page.waitForFunction((n) => document.querySelectorAll("#recent li.det").length === n - 1, before, {timeout: 3000});
  assert.deepEqual(alerts, [], "an alert box opened");
  await page.screenshot({path: path.join(SHOTS, "dashboard-open-bind.png"), fullPage: true});

  const kinds = new Set(writes.map(([m, p]) => `${m} ${p.replace(/\d+$/, "N")}`));
  for (const k of ["POST /api/watchlist", "DELETE /api/watchlist/N", "POST /api/alerts/read"]) assert.ok(kinds.has(k), k);
  assert.ok(kinds.has("DELETE /api/history/N") || kinds.has("POST /api/history/batch-delete"));
  for (const w of writes) assert.deepEqual([w[2], w[3] >= 200 && w[3] < 300], ["1", true], w.join(" "));
  await context.close();
});

test("on a loopback bind the dashboard needs no sign-in", {skip: missing || false}, async () => {
  const loop = await startServer("127.0.0.1");
  try {
    const context = await newContext(browser, loop, outside);
    const page = await context.newPage();
    await page.goto(loop.origin + "/");
    assert.ok(await page.locator("#recent-panel").isVisible());
    if (await recordsBuilt(loop)) {
      await recognise(loop);
      await page.locator("#recent .plate", {hasText: "VT482KX"}).first().waitFor({timeout: 3000});
    }
    await page.waitForTimeout(500);
    await page.screenshot({path: path.join(SHOTS, "dashboard.png"), fullPage: true});
    await context.close();
  } finally {
    await loop.stop();
  }
});
