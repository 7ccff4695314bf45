// Sign-in page and sessions, with sign-in configured.
"use strict";
const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const h = require("./lib/harness");

const USER = "admin";
const PASS = "correct horse";
let ql;
let browser;

before(async () => {
  ql = await new h.Quaylock({ PLUGIN_USER: USER, PLUGIN_PASSWORD: PASS }).start();
  await ql.signIn();
  browser = await h.launchBrowser();
});
after(async () => {
  if (browser) await browser.close();
  if (ql) await ql.stop();
});

async function signInAsAdmin(page) {
  await page.goto(ql.url + "/login");
  await page.getByLabel("Username").fill(USER);
  await page.getByLabel("Password").fill(PASS);
  await page.getByRole("button", { name: "Sign in", exact: true }).click();
  await page.waitForURL(ql.url + "/");
  await page.locator("#ruleList > *").first().waitFor();
}

test("pages carry the security headers and the hash of their own script", async () => {
  const login = await fetch(ql.url + "/login", { redirect: "manual" });
  assert.equal(login.status, 200);
  const console_ = await fetch(ql.url + "/", { headers: { Cookie: ql.cookie }, redirect: "manual" });
  assert.equal(console_.status, 200);
  for (const res of [login, console_]) {
    const html = await res.text();
    const csp = res.headers.get("content-security-policy");
    assert.ok(csp.includes(`script-src '${h.scriptHash(html)}'`), csp);
    assert.ok(csp.includes("frame-ancestors 'none'"), csp);
    assert.equal(res.headers.get("x-frame-options"), "DENY");
    assert.equal(res.headers.get("referrer-policy"), "no-referrer");
    assert.equal(res.headers.get("x-content-type-options"), "nosniff");
    assert.equal(res.headers.get("cache-control"), "no-store");
    // The font comes from the service itself, cached for good.
    const css = /href="(\/assets\/dm-sans\.[0-9a-f]+\.css)"/.exec(html)[1];
    const sheet = await fetch(ql.url + css);
    assert.equal(sheet.status, 200);
    assert.match(sheet.headers.get("cache-control"), /max-age=31536000/);
    const font = /url\((\/assets\/[^)]+\.woff2)\)/.exec(await sheet.text())[1];
    const woff = await fetch(ql.url + font);
    assert.equal(woff.status, 200);
    assert.equal(woff.headers.get("content-type"), "font/woff2");
  }
});

test("wrong password, tab switch, then password sign-in and sign-out", async () => {
  const { context, page } = await h.openPage(browser, ql);
  await page.goto(ql.url + "/");
  assert.equal(new URL(page.url()).pathname, "/login");
  assert.equal(await page.title(), "Sign in — quaylock IP allowlist");
  await page.getByLabel("Username").fill(USER);
  await page.getByLabel("Password").fill("wrong");
  await page.getByRole("button", { name: "Sign in", exact: true }).click();
  await page.locator("#err").getByText("Invalid username or password").waitFor();
  assert.equal(await page.getByLabel("Password").inputValue(), "wrong");
  assert.equal(await page.locator("#btnPass").isEnabled(), true);

  await page.getByRole("tab", { name: "Allowlist token" }).click();
  assert.equal(await page.locator("#err").isHidden(), true);
  assert.equal(await page.locator("#fPass").isHidden(), true);
  await page.getByRole("tab", { name: "Administrator" }).click();

  await page.getByLabel("Password").fill(PASS);
  await page.getByLabel("Password").press("Enter");
  await page.waitForURL(ql.url + "/");
  await page.getByRole("button", { name: "Sign out" }).waitFor();
  assert.equal(await page.locator("#sectionAccessPolicy").isVisible(), true);

  await page.getByRole("button", { name: "Sign out" }).click();
  await page.waitForURL(ql.url + "/login");
  // The session is gone on the server too.
  await page.goto(ql.url + "/");
  assert.equal(new URL(page.url()).pathname, "/login");
  assert.deepEqual(await h.problems(page), []);
  await context.close();
});

test("token sign-in gives the scoped console of that proxy only", async () => {
  const { token } = await ql.addRule("scoped-svc", { ipWhitelist: true });
  await ql.addRule("other-svc", { ipWhitelist: true });
  const { context, page } = await h.openPage(browser, ql);
  const asked = [];
  page.on("request", (r) => asked.push(new URL(r.url()).pathname));
  await page.goto(ql.url + "/login");
  await page.getByRole("tab", { name: "Allowlist token" }).click();
  await page.getByRole("textbox", { name: "Allowlist token" }).fill("nope");
  await page.getByRole("button", { name: "Sign in with token" }).click();
  await page.locator("#err").getByText("Invalid or unknown token").waitFor();

  await page.getByRole("textbox", { name: "Allowlist token" }).fill(`  ${token}  `);
  await page.getByRole("button", { name: "Sign in with token" }).click();
  await page.waitForURL(ql.url + "/");
  // Exactly one rule: the manage dialog opens by itself.
  await page.locator("#whitelistModal").waitFor({ state: "visible" });
  assert.equal(await page.locator("#whitelistModalTitle").textContent(), "Rule – scoped-svc");
  assert.equal(await page.locator("#whitelistModalToken").textContent(), token);
  assert.equal(await page.locator("#whitelistModalRotateWrap").isHidden(), true);
  // No countries section while Geo Restrict is off.
  assert.equal(await page.locator("#whitelistModalCountryScopedBlock").isHidden(), true);
  assert.equal(await page.locator("#scopedBadge").textContent(), "Token access · proxy: scoped-svc");
  await page.keyboard.press("Escape");
  await page.locator("#whitelistModal").waitFor({ state: "hidden" });
  // Only what applies to a token holder: no policy, no switches or their
  // hints, no other proxy.
  for (const id of ["#sectionAccessPolicy", "#sectionAddRule", "#ruleSearch", "#sectionActivity", "#sectionBans", ".rule-states"]) {
    assert.equal(await page.locator(id).isHidden(), true, id);
  }
  assert.equal(await page.locator("input[data-switch]").count(), 0);
  assert.deepEqual(await page.locator(".rule-name").allTextContents(), ["scoped-svc"]);
  await page.getByRole("button", { name: "Manage allowlist" }).waitFor();
  assert.ok(!asked.includes("/api/settings") && !asked.includes("/api/bans"), asked.join(" "));

  // The token holder adds an address to its own proxy, and one for a day;
  // the rule-wide self-service settings are not theirs to change.
  await page.getByRole("button", { name: "Manage allowlist" }).click();
  assert.equal(await page.locator("#whitelistModalSelfServiceBlock").isHidden(), true);
  await page.locator("#whitelistModalAddIP").fill("198.51.100.20");
  await page.getByRole("button", { name: "Add IP" }).click();
  await page.locator("#whitelistModalIPList").getByText("198.51.100.20").waitFor();
  assert.deepEqual((await ql.rule("scoped-svc")).ips.map((e) => e.ip), ["198.51.100.20"]);
  await page.locator("#whitelistModalAddIP").fill("198.51.100.21");
  await page.getByLabel("Expires").selectOption({ label: "1 day" });
  await page.getByRole("button", { name: "Add IP" }).click();
  await page.locator("#whitelistModalIPList .entry", { hasText: "198.51.100.21" })
    .locator(".entry-expiry", { hasText: /^expires in (23 h 59 min|1 d)$/ }).waitFor();
  assert.ok((await ql.rule("scoped-svc")).ips.find((e) => e.ip === "198.51.100.21").expiresAt);
  await page.locator("#whitelistModalIPList").getByRole("button", { name: "Remove 198.51.100.21" }).click();
  await h.until(async () => (await ql.rule("scoped-svc")).ips.length === 1, "the day-long address to go");
  await page.keyboard.press("Escape");

  // The test panel tries the holder's own proxy only.
  assert.equal(await page.locator("#testProxy").inputValue(), "scoped-svc");
  assert.equal(await page.locator("#testProxy").evaluate((el) => el.readOnly), true);
  await page.locator("#testIP").fill("198.51.100.20");
  await page.getByRole("button", { name: "Test" }).click();
  await page.locator("#testVerdict", { hasText: /^Allowed/ }).waitFor();
  await page.locator("#testProxy").evaluate((el) => { el.readOnly = false; el.value = "other-svc"; });
  await page.getByRole("button", { name: "Test" }).click();
  await h.expectToast(page, "You can only explain your assigned proxy", "error");
  assert.deepEqual(await h.problems(page), []);
  await context.close();
});

test("a 401 while the console is open goes to the sign-in page", async () => {
  await ql.addRule("expiring", {});
  const { context, page } = await h.openPage(browser, ql);
  await signInAsAdmin(page);
  const sid = (await context.cookies()).find((c) => c.name === "quaylock_sid");
  // End the browser's session behind its back.
  await fetch(ql.url + "/api/logout", { method: "POST", headers: { Cookie: `quaylock_sid=${sid.value}` } });
  await page.locator(".rule-row", { hasText: "expiring" }).getByLabel("Check in Caddy").click();
  await page.waitForURL(ql.url + "/login");
  assert.equal((await ql.rule("expiring")).caddyAuth, false);
  await context.close();
});

test("sign-in page: accessible, and its look on desktop and phone", async () => {
  for (const [vp, name] of [[h.DESKTOP, "signin-desktop"], [h.PHONE, "signin-phone"]]) {
    const { context, page } = await h.openPage(browser, ql, { viewport: vp });
    await page.goto(ql.url + "/login");
    await page.evaluate(() => document.fonts.ready);
    await h.screenshot(page, name);
    assert.deepEqual(await h.axeSerious(page), []);
    // The whole form works from the keyboard.
    await page.keyboard.press("Tab");
    assert.equal(await page.evaluate(() => document.activeElement.id), "tabPass");
    await page.keyboard.press("ArrowRight");
    assert.equal(await page.evaluate(() => document.activeElement.id), "tabTok");
    assert.equal(await page.locator("#fTok").isVisible(), true);
    assert.deepEqual(await h.axeSerious(page), []);
    await page.keyboard.press("ArrowLeft");
    // The embedded font loads from the service.
    assert.ok((await page.evaluate(async () => (await document.fonts.load("600 16px 'DM Sans'")).length)) > 0);
    assert.deepEqual(await h.problems(page), []);
    await context.close();
  }
});
