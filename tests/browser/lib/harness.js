// Runs the real quaylock binary and Debian's Chromium for the browser tests.
//
// Each Quaylock starts the binary with PORT=0, so that no test can take a
// port another picked before it was bound, and reads the port it got from
// its start-up lines; it has its own temporary DATA_DIR and is stopped (by
// PID) at the end. Chromium is never
// downloaded: playwright-core drives /usr/bin/chromium.
"use strict";

const { spawn } = require("node:child_process");
const fs = require("node:fs");
const net = require("node:net");
const os = require("node:os");
const path = require("node:path");
const { chromium } = require("playwright-core");

const BIN = process.env.QUAYLOCK_BIN || path.join(__dirname, "../../../build/asan/quaylock");
const CHROMIUM = process.env.CHROMIUM_PATH || "/usr/bin/chromium";
const SHOTS = process.env.SCREENSHOT_DIR || path.join(os.tmpdir(), "quaylock-screenshots");
const DOCS = path.join(__dirname, "../../../docs");

// The start-up line naming the port bound (whole lines only).
const LISTENING_LINE = /quaylock listening on [^\s:]*:(\d+)\n/;

// Waits for the start-up line, then until the port takes connections;
// resolves to the port.
async function waitListening(proc, log) {
  const deadline = Date.now() + 30000;
  let port = null;
  while (Date.now() < deadline) {
    if (proc.exitCode !== null) throw new Error("quaylock exited early:\n" + log());
    if (port === null) {
      const m = LISTENING_LINE.exec(log());
      if (m) port = Number(m[1]);
    }
    if (port !== null) {
      const ok = await new Promise((resolve) => {
        const c = net.connect(port, "127.0.0.1", () => { c.destroy(); resolve(true); });
        c.once("error", () => resolve(false));
      });
      if (ok) return port;
    }
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error("quaylock did not start listening:\n" + log());
}

class Quaylock {
  // env: extra variables (PLUGIN_USER / PLUGIN_PASSWORD for sign-in).
  constructor(env = {}) {
    this.env = env;
    this.tmp = fs.mkdtempSync(path.join(os.tmpdir(), "quaylock-browser-"));
    this.dataDir = path.join(this.tmp, "data");
    fs.mkdirSync(this.dataDir);
    this.cookie = "";
  }

  // Writes the policy file to start from, before start(): a big policy
  // loads at once where adding its rules one by one would take minutes.
  // `proxies` maps proxy names to rules in the stored form.
  writePolicy(proxies) {
    fs.writeFileSync(path.join(this.dataDir, "proxy_ip_whitelist.json"), JSON.stringify({ proxies }));
  }

  async start() {
    const env = { ...process.env };
    for (const k of ["PORT", "DEBUG", "DATA_DIR", "GEO_DISABLE", "PLUGIN_USER", "PLUGIN_PASSWORD"]) delete env[k];
    Object.assign(env, {
      PORT: "0",
      DATA_DIR: this.dataDir,
      // Never reach the internet from tests.
      GEO_DISABLE: "1",
      GEO_API_URL: "https://127.0.0.1:9/",
      ASAN_OPTIONS: "detect_leaks=1:abort_on_error=0",
    }, this.env);
    this.logPath = path.join(this.tmp, "stderr.log");
    const out = fs.openSync(this.logPath, "w");
    this.proc = spawn(path.resolve(BIN), [], { env, cwd: this.tmp, stdio: ["ignore", "ignore", out] });
    fs.closeSync(out);
    this.port = await waitListening(this.proc, () => this.log());
    this.url = `http://127.0.0.1:${this.port}`;
    return this;
  }

  log() {
    try { return fs.readFileSync(this.logPath, "utf8"); } catch (_) { return ""; }
  }

  async stop() {
    if (this.proc && this.proc.exitCode === null) {
      const exited = new Promise((r) => this.proc.once("exit", r));
      this.proc.kill("SIGTERM");
      const timer = setTimeout(() => this.proc.kill("SIGKILL"), 20000);
      await exited;
      clearTimeout(timer);
    }
    fs.rmSync(this.tmp, { recursive: true, force: true });
  }

  // One request from the test itself (not the browser). Returns
  // { status, headers, text, json }.
  async request(method, p, body, headers = {}) {
    const h = { ...headers };
    if (this.cookie) h.Cookie = this.cookie;
    if (body !== undefined) h["Content-Type"] = "application/json";
    const res = await fetch(this.url + p, {
      method, headers: h, redirect: "manual",
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await res.text();
    let json = null;
    try { json = JSON.parse(text); } catch (_) { /* not JSON */ }
    return { status: res.status, headers: res.headers, text, json };
  }

  // Signs the test's own client in as administrator (when sign-in is on).
  async signIn() {
    const res = await fetch(this.url + "/api/login", {
      method: "POST", headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ username: this.env.PLUGIN_USER, password: this.env.PLUGIN_PASSWORD }),
    });
    const set = res.headers.get("set-cookie") || "";
    this.cookie = set.split(";")[0];
    if (res.status !== 200) throw new Error("sign-in failed: " + res.status);
  }

  async rules() {
    const r = await this.request("GET", "/api/list");
    return r.json.rules;
  }
  async rule(name) {
    return (await this.rules()).find((x) => x.proxyName === name);
  }
  async addRule(name, opts = {}) {
    const r = await this.request("POST", "/api/rule/add", { name, ips: [], ...opts });
    if (!r.json || r.json.ok !== true) throw new Error("add rule " + name + ": " + r.text);
    return r.json;
  }
  async settings() {
    return (await this.request("GET", "/api/settings")).json;
  }
}

// playwright-core gives every launch a fresh temporary --user-data-dir of
// its own (it refuses one passed in the arguments).
async function launchBrowser() {
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: [
      "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync",
    ],
  });
}

const DESKTOP = { width: 1280, height: 800 };
const PHONE = { width: 390, height: 844 };

// A fresh browser context (own cookies and storage) and page that records
// console errors, page errors and CSP violations.
async function openPage(browser, ql, { viewport = DESKTOP, clipboard = true } = {}) {
  const context = await browser.newContext({
    viewport,
    deviceScaleFactor: 1,
    isMobile: viewport.width < 600,
    hasTouch: viewport.width < 600,
  });
  if (clipboard) await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: ql.url });
  await context.addInitScript(() => {
    window.__csp = [];
    document.addEventListener("securitypolicyviolation", (e) => {
      window.__csp.push(`${e.violatedDirective} ${e.blockedURI}`);
    });
  });
  const page = await context.newPage();
  page.problems = [];
  page.on("console", (m) => {
    const t = m.text();
    if (/Content.Security.Policy|Refused to/i.test(t)) page.problems.push("csp: " + t);
    else if (m.type() === "error" && !/status of 40[13]/.test(t)) page.problems.push("console: " + t);
  });
  page.on("pageerror", (e) => page.problems.push("pageerror: " + e.message));
  return { context, page };
}

// Console and CSP problems seen so far, including violations the page
// itself observed.
async function problems(page) {
  let csp = [];
  try { csp = await page.evaluate(() => window.__csp || []); } catch (_) { /* navigated away */ }
  return page.problems.concat(csp.map((c) => "violation: " + c));
}

// Runs axe-core in the page (through the debugging protocol, which the
// page's CSP does not govern) and returns the serious and critical
// violations.
async function axeSerious(page, include) {
  const source = fs.readFileSync(require.resolve("axe-core/axe.min.js"), "utf8");
  await page.evaluate(source);
  const result = await page.evaluate(async (sel) => {
    // eslint-disable-next-line no-undef
    const r = await axe.run(sel ? { include: [sel] } : document, { resultTypes: ["violations"] });
    return r.violations.map((v) => ({ id: v.id, impact: v.impact, nodes: v.nodes.map((n) => n.target.join(" ")) }));
  }, include || null);
  return result.filter((v) => v.impact === "serious" || v.impact === "critical");
}

// Saves a screenshot under SCREENSHOT_DIR; with UPDATE_DOCS=1 also the
// README's copy under docs/.
async function screenshot(page, name, { docs = false } = {}) {
  fs.mkdirSync(SHOTS, { recursive: true });
  const file = path.join(SHOTS, name + ".png");
  await page.screenshot({ path: file });
  if (docs && process.env.UPDATE_DOCS === "1") {
    fs.mkdirSync(DOCS, { recursive: true });
    fs.copyFileSync(file, path.join(DOCS, name + ".png"));
  }
  return file;
}

// Waits until the page shows this notice text.
async function expectToast(page, text, kind) {
  const t = page.locator("#toast.show");
  await t.filter({ hasText: text }).waitFor({ timeout: 5000 });
  if (kind) {
    const isError = await t.evaluate((el) => el.classList.contains("error"));
    if (isError !== (kind === "error")) throw new Error(`notice "${text}" is not of kind ${kind}`);
  }
}

// Waits until check() answers true (it may be async); fails naming `what`.
async function until(check, what, timeout = 10000) {
  const deadline = Date.now() + timeout;
  while (!(await check())) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// The sha256 CSP source of a page's inline script, as a browser hashes it.
function scriptHash(html) {
  const a = html.indexOf("<script>") + 8;
  const b = html.indexOf("</script>");
  return "sha256-" + require("node:crypto").createHash("sha256").update(html.slice(a, b)).digest("base64");
}

module.exports = {
  Quaylock, scriptHash, launchBrowser, openPage, problems, axeSerious, screenshot, expectToast, until, DESKTOP, PHONE,
};
