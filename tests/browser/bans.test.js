// The Sign-in bans card: an administrator sees the bans in force, lifts one,
// and watches another end by itself.
"use strict";
const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const h = require("./lib/harness");

const USER = "admin";
const PASS = "s3cret-pass";
// Long enough to look at the bans, short enough to watch one end.
const BAN_SECONDS = 10;

let ql;
let browser;

before(async () => {
  ql = await new h.Quaylock({
    PLUGIN_USER: USER, PLUGIN_PASSWORD: PASS, SIGNIN_MAX_FAILURES: "2", SIGNIN_BAN: `${BAN_SECONDS}s`,
  }).start();
  await ql.signIn();
  // The failures come "through Caddy" from another address, so that the
  // browser's own address (loopback) stays free to sign in.
  const set = await ql.request("POST", "/api/settings", { trustedProxies: ["127.0.0.1"] });
  assert.equal(set.json.ok, true, set.text);
  browser = await h.launchBrowser();
});
after(async () => {
  if (browser) await browser.close();
  if (ql) await ql.stop();
});

async function failSignIns(from, username) {
  for (let i = 0; i < 2; i++) {
    await fetch(ql.url + "/api/login", {
      method: "POST",
      headers: { "Content-Type": "application/json", "X-Real-IP": from },
      body: JSON.stringify({ username, password: "wrong" }),
    });
  }
}

async function signedInConsole(viewport) {
  const { context, page } = await h.openPage(browser, ql, { viewport });
  await page.goto(ql.url + "/login");
  await page.getByLabel("Username").fill(USER);
  await page.getByLabel("Password").fill(PASS);
  await page.getByLabel("Password").press("Enter");
  await page.waitForURL(ql.url + "/");
  await page.locator("#sectionBans").waitFor();
  return { context, page };
}

test("no bans: the card says so", async () => {
  const { context, page } = await signedInConsole(h.DESKTOP);
  await page.locator("#bansEmpty", { hasText: "No sign-in bans." }).waitFor();
  assert.equal(await page.locator("#banList").isHidden(), true);
  await context.close();
});

for (const viewport of [h.DESKTOP, h.PHONE]) {
  const width = viewport.width < 600 ? "phone" : "desktop";
  test(`bans in force are listed; Lift lifts one; one that ends leaves the list by itself (${width})`, async () => {
    const from = width === "phone" ? "203.0.113.8" : "203.0.113.7";
    const name = `mallory-${width}`;
    await failSignIns(from, name);
    const { context, page } = await signedInConsole(viewport);
    const rows = page.locator("#banList .entry");
    await rows.nth(1).waitFor();
    const shown = await rows.evaluateAll((els) => els.map((el) => [
      el.querySelector(".ban-kind").textContent, el.querySelector(".entry-ip").textContent,
      el.querySelector("time").getAttribute("datetime"), el.querySelector("time").textContent]));
    assert.deepEqual(shown.map((r) => r.slice(0, 2)), [["Address", from], ["User name", name]]);
    for (const [, , until, text] of shown) {
      assert.match(until, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$/);
      assert.notEqual(text, until);  // in local form
    }
    assert.match(await page.locator("#sectionBans .hint").textContent(), /global admin addresses are never refused for a banned user name/);
    await page.locator("#sectionBans").scrollIntoViewIfNeeded();
    await h.screenshot(page, `bans-${width}`);
    assert.deepEqual(await h.axeSerious(page, "#sectionBans"), []);

    // Lifted by keyboard: gone here and on the server, and in the trail.
    await page.getByRole("button", { name: `Lift the ban of user name ${name}` }).focus();
    await page.keyboard.press("Enter");
    await h.expectToast(page, `Ban of user name ${name} lifted`, "success");
    await rows.filter({ hasText: name }).waitFor({ state: "detached" });
    const left = (await ql.request("GET", "/api/bans")).json.bans;
    assert.deepEqual(left.map((b) => [b.kind, b.key]), [["address", from]]);
    await page.locator("#activityList .activity-text", { hasText: `admin lifted the ban of user name ${name}` }).waitFor();

    // The address's ban runs out: the list follows without being asked.
    await page.locator("#bansEmpty", { hasText: "No sign-in bans." }).waitFor({ timeout: (BAN_SECONDS + 5) * 1000 });
    assert.equal(await rows.count(), 0);
    assert.deepEqual(await h.problems(page), []);
    await context.close();
  });
}

test("a lift that finds the ban gone already says so and shows the list as it is", async () => {
  await failSignIns("198.51.100.9", "eve");
  const { context, page } = await signedInConsole(h.DESKTOP);
  const lift = page.getByRole("button", { name: "Lift the ban of user name eve" });
  await lift.waitFor();
  await ql.request("POST", "/api/bans/lift", { kind: "user", key: "eve" });
  await lift.click();
  await h.expectToast(page, "No such ban", "error");
  await lift.waitFor({ state: "detached" });
  await context.close();
});
