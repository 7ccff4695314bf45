// The console without sign-in: rule list, add-rule card, switches, removal,
// search, refresh, and the access-policy card.
"use strict";
const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const h = require("./lib/harness");

let ql;
let browser;

before(async () => {
  ql = await new h.Quaylock({}).start();
  browser = await h.launchBrowser();
});
after(async () => {
  if (browser) await browser.close();
  if (ql) await ql.stop();
});

async function openConsole(opts) {
  const { context, page } = await h.openPage(browser, ql, opts);
  await page.goto(ql.url + "/");
  await page.locator("#ruleList > *").first().waitFor();
  return { context, page };
}

const row = (page, name) => page.locator(".rule-row").filter({ has: page.locator(".rule-name", { hasText: new RegExp(`^${name}$`) }) });

test("without sign-in: no sign-out button, administrator mode, /login goes to /", async () => {
  const { context, page } = await openConsole();
  assert.equal(await page.locator("#logout").isVisible(), false);
  assert.equal(await page.locator("#sectionAccessPolicy").isVisible(), true);
  assert.equal(await page.locator("#sectionAddRule").isVisible(), true);
  assert.equal(await page.locator("#ruleList").textContent(), "No rules yet.");
  await page.locator("#activityEmpty").waitFor();
  assert.equal(await page.locator("#activityEmpty").textContent(), "No activity yet.");
  assert.equal(await page.locator("#activityList").isVisible(), false);
  await page.goto(ql.url + "/login");
  assert.equal(page.url(), ql.url + "/");
  assert.deepEqual(await h.problems(page), []);
  await context.close();
});

test("adding rules, with and without the IP allowlist and the Caddy check", async () => {
  const { context, page } = await openConsole();
  await page.getByRole("button", { name: "Add rule" }).click();
  await h.expectToast(page, "Enter a proxy name", "error");

  await page.getByLabel("Proxy name").fill("  game-server ");
  await page.getByRole("button", { name: "Add rule" }).click();
  await h.expectToast(page, /^Rule added$/, "success");
  await row(page, "game-server").waitFor();
  assert.equal(await page.getByLabel("Proxy name").inputValue(), "");
  // An administrator manages every rule (countries can be set before Geo
  // Restrict is on).
  assert.equal(await row(page, "game-server").getByRole("button", { name: "Manage" }).count(), 1);
  assert.equal(await row(page, "game-server").locator(".rule-summary").textContent(), "no restrictions");
  assert.deepEqual(await row(page, "game-server").locator(".state").allInnerTexts(),
    ["frp: open to all", "Caddy: not checked"]);
  // The Caddy state explains itself on focus.
  await row(page, "game-server").locator(".state.warn").focus();
  const tip = row(page, "game-server").getByRole("tooltip");
  await tip.waitFor({ state: "visible" });
  assert.match(await tip.textContent(), /lets every visitor through to this proxy/);

  await page.getByLabel("Proxy name").fill("ssh-tunnel");
  await page.locator("#newIPWhitelist").check();
  await page.locator("#newCaddyAuth").check();
  await page.getByRole("button", { name: "Add rule" }).click();
  await h.expectToast(page, "Rule added. Its token is under Manage.", "success");
  const rule = await ql.rule("ssh-tunnel");
  assert.deepEqual([rule.ipWhitelist, rule.caddyAuth], [true, true]);
  assert.ok(!(await page.locator("#toast").textContent()).includes(rule.token));
  assert.equal(await page.locator("#newIPWhitelist").isChecked(), false);
  assert.equal(await page.locator("#newCaddyAuth").isChecked(), false);
  await row(page, "ssh-tunnel").getByRole("button", { name: "Manage" }).waitFor();
  assert.equal(await row(page, "ssh-tunnel").locator(".rule-summary").textContent(), "0 addresses");
  assert.deepEqual(await row(page, "ssh-tunnel").locator(".state").allInnerTexts(), ["frp: allowlist", "Caddy: checked"]);

  // A refusal keeps what was typed.
  await page.getByLabel("Proxy name").fill("ssh-tunnel");
  await page.locator("#newGeoRestrict").check();
  await page.getByRole("button", { name: "Add rule" }).click();
  await h.expectToast(page, "Proxy already exists", "error");
  assert.equal(await page.getByLabel("Proxy name").inputValue(), "ssh-tunnel");
  assert.equal(await page.locator("#newGeoRestrict").isChecked(), true);
  assert.deepEqual(await h.problems(page), []);
  await context.close();
});

test("search asks the server once typing pauses, by name or entry; clearing shows every rule again", async () => {
  await ql.addRule("web-app", {});
  await ql.request("POST", "/api/ip/add", { name: "web-app", ip: "198.51.100.77" });
  const { context, page } = await openConsole();
  const asked = [];
  page.on("request", (r) => {
    const u = new URL(r.url());
    if (u.pathname === "/api/list") asked.push(u.searchParams.get("q"));
  });
  const search = page.getByLabel("Search rules");
  const names = () => page.locator(".rule-name").allTextContents();
  // Typed key by key: one request for the whole word, not one per key.
  await search.focus();
  await page.keyboard.type("SSH-tunn");
  await page.locator("#ruleCount", { hasText: "1 rule matches “SSH-tunn”" }).waitFor();
  assert.deepEqual(await names(), ["ssh-tunnel"]);
  assert.ok(asked.length < "SSH-tunn".length, asked.join());
  assert.equal(asked[asked.length - 1], "SSH-tunn");
  // An entry's address finds its rule; Enter asks at once.
  await search.fill("198.51.100.77");
  await search.press("Enter");
  await page.locator("#ruleCount", { hasText: "1 rule matches “198.51.100.77”" }).waitFor();
  assert.deepEqual(await names(), ["web-app"]);
  await search.fill("no-such-thing");
  await page.locator("#ruleList", { hasText: "No rules match your search." }).waitFor();
  assert.equal(await page.locator("#ruleCount").textContent(), "");
  await search.fill("");
  const all = (await ql.rules()).length;
  await page.locator("#ruleCount", { hasText: new RegExp(`^${all} rules$`) }).waitFor();
  assert.equal(await page.locator(".rule-row").count(), all);
  // One page holds them all: no way to other pages.
  assert.equal(await page.locator("#rulePager").isHidden(), true);
  await context.close();
});

test("an older search answering after a newer one does not replace its rows", async () => {
  const { context, page } = await openConsole();
  let release;
  const held = new Promise((r) => { release = r; });
  await page.route((u) => u.pathname === "/api/list" && u.searchParams.get("q") === "web", async (route) => {
    await held;
    await route.continue();
  });
  const search = page.getByLabel("Search rules");
  await search.fill("web");
  await search.press("Enter");
  await search.fill("ssh");
  await search.press("Enter");
  await page.locator("#ruleCount", { hasText: "matches “ssh”" }).waitFor();
  const late = page.waitForResponse((r) => new URL(r.url()).searchParams.get("q") === "web");
  release();
  await late;
  await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
  assert.deepEqual(await page.locator(".rule-name").allTextContents(), ["ssh-tunnel"]);
  assert.match(await page.locator("#ruleCount").textContent(), /matches “ssh”$/);
  await context.close();
});

test("each switch changes the rule; a refused switch returns to its former state", async () => {
  await ql.addRule("switchy", {});
  const { context, page } = await openConsole();
  const fields = { "IP allowlist": ["ipWhitelist", "frp: allowlist"], "Geo Restrict": ["geoRestrict", "frp: countries"],
    "Check in Caddy": ["caddyAuth", "Caddy: checked"] };
  for (const [label, [key, state]] of Object.entries(fields)) {
    const box = row(page, "switchy").getByLabel(label);
    await box.click();
    // Geo Restrict without countries would shut everyone out: asked first.
    if (key === "geoRestrict") await page.getByRole("alertdialog").getByRole("button", { name: "Turn on" }).click();
    // The list, reloaded, shows what the switch turned on.
    await row(page, "switchy").locator(".state", { hasText: state }).waitFor();
    await page.waitForFunction(() => !document.querySelector("#toast.show.error"));
    assert.equal((await ql.rule("switchy"))[key], true, key);
    await row(page, "switchy").getByLabel(label).uncheck();
    await h.until(async () => (await ql.rule("switchy"))[key] === false, key + " off");
  }
  // A row counts what the rule holds, whichever switches are on.
  await ql.request("POST", "/api/ip/add", { name: "switchy", ip: "203.0.113.4" });
  await ql.request("POST", "/api/rule/countries", { name: "switchy", countries: ["DE", "AT"] });
  await page.evaluate(() => document.dispatchEvent(new Event("visibilitychange")));
  await row(page, "switchy").locator(".rule-summary", { hasText: "1 address · DE, AT" }).waitFor();
  assert.deepEqual(await row(page, "switchy").locator(".state").allInnerTexts(),
    ["frp: countries", "Caddy: not checked"]);

  // The rule vanishes behind the page's back: the server refuses.
  await ql.request("POST", "/api/rule/remove", { name: "switchy" });
  await row(page, "switchy").getByLabel("IP allowlist").click();
  await page.locator("#toast.show.error").waitFor();
  assert.equal(await row(page, "switchy").getByLabel("IP allowlist").isChecked(), false);
  await context.close();
});

test("removing a rule asks first; Escape and Cancel keep it", async () => {
  await ql.addRule("doomed", {});
  const { context, page } = await openConsole();
  const remove = row(page, "doomed").getByRole("button", { name: "Remove rule" });
  await remove.click();
  const dialog = page.getByRole("alertdialog");
  await dialog.waitFor();
  assert.equal(await page.locator("#confirmTitle").textContent(), "Remove rule");
  assert.equal(await page.locator("#confirmMessage").textContent(), "Remove this rule entirely?");
  assert.equal(await page.locator("#confirmDetail").textContent(), "doomed");
  assert.equal(await page.evaluate(() => document.activeElement.id), "confirmOk");
  await page.keyboard.press("Escape");
  await dialog.waitFor({ state: "hidden" });
  await remove.click();
  await dialog.getByRole("button", { name: "Cancel" }).click();
  await dialog.waitFor({ state: "hidden" });
  assert.ok(await ql.rule("doomed"));

  await remove.click();
  await dialog.getByRole("button", { name: "Remove" }).click();
  await row(page, "doomed").waitFor({ state: "detached" });
  assert.equal(await ql.rule("doomed"), undefined);
  await context.close();
});

test("the rule list reloads when the tab becomes visible again", async () => {
  const { context, page } = await openConsole();
  await ql.addRule("added-elsewhere", {});
  assert.equal(await row(page, "added-elsewhere").count(), 0);
  await page.evaluate(() => document.dispatchEvent(new Event("visibilitychange")));
  await row(page, "added-elsewhere").waitFor();
  await context.close();
});

test("access policy: strict mode, admin addresses and trusted proxies", async () => {
  const { context, page } = await openConsole();
  const adminField = page.locator("#globalAdminAdd");
  // The browser reaches the service over IPv4: its address is the suggestion.
  assert.equal(await adminField.inputValue(), "127.0.0.1");
  assert.equal(await adminField.evaluate((el) => el.classList.contains("prefill")), true);
  assert.equal(await page.locator("#globalAdminList").textContent(), "No global admin IPs configured.");
  assert.equal(await page.locator("#trustedProxiesList").textContent(), "No trusted proxies configured.");

  await page.getByRole("switch", { name: /Strict/ }).click();
  await h.expectToast(page, "Saved", "success");
  assert.equal((await ql.settings()).strictUnlisted, true);
  await page.getByRole("switch", { name: /Strict/ }).click();
  // The first "Saved" may still be showing: wait for the setting itself.
  await h.until(async () => (await ql.settings()).strictUnlisted === false, "strict mode off");

  await page.locator("#globalAdminAddBtn").click();
  await page.locator("#globalAdminList").getByText("127.0.0.1").waitFor();
  assert.deepEqual((await ql.settings()).adminIPs.map((e) => e.ip), ["127.0.0.1"]);
  await page.locator("#globalAdminAddBtn").click();
  await h.expectToast(page, "Already listed", "success");

  // A refused address comes back into the field.
  await adminField.fill("not-an-address");
  await adminField.press("Enter");
  await page.locator("#toast.show.error").waitFor();
  assert.equal(await adminField.inputValue(), "not-an-address");
  assert.deepEqual((await ql.settings()).adminIPs.map((e) => e.ip), ["127.0.0.1"]);

  const trusted = page.locator("#trustedProxyAdd");
  await trusted.fill("10.0.0.0/8");
  await page.locator("#trustedProxyAddBtn").click();
  await page.locator("#trustedProxiesList").getByText("10.0.0.0/8").waitFor();
  await trusted.fill("bogus");
  await trusted.press("Enter");
  await page.locator("#toast.show.error").waitFor();
  assert.equal(await trusted.inputValue(), "");
  assert.deepEqual((await ql.settings()).trustedProxies.map((e) => e.ip), ["10.0.0.0/8"]);

  // Removing asks first, naming the entry; Cancel keeps it.
  const dialog = page.getByRole("alertdialog");
  await page.locator("#globalAdminList").getByRole("button", { name: "Remove 127.0.0.1" }).click();
  await dialog.waitFor();
  assert.deepEqual([await page.locator("#confirmTitle").textContent(), await page.locator("#confirmDetail").textContent()],
    ["Remove admin address", "127.0.0.1"]);
  await dialog.getByRole("button", { name: "Cancel" }).click();
  await dialog.waitFor({ state: "hidden" });
  assert.deepEqual((await ql.settings()).adminIPs.map((e) => e.ip), ["127.0.0.1"]);
  await page.locator("#globalAdminList").getByRole("button", { name: "Remove 127.0.0.1" }).click();
  await dialog.getByRole("button", { name: "Remove" }).click();
  await page.locator("#globalAdminList").getByText("No global admin IPs configured.").waitFor();
  assert.equal((await ql.settings()).adminIPs, null);
  await page.locator("#trustedProxiesList").getByRole("button", { name: "Remove 10.0.0.0/8" }).click();
  assert.equal(await page.locator("#confirmTitle").textContent(), "Remove trusted proxy");
  await dialog.getByRole("button", { name: "Remove" }).click();
  await page.locator("#trustedProxiesList").getByText("No trusted proxies configured.").waitFor();
  // The card stayed open throughout: it folds only when the page opens.
  assert.equal(await page.locator("#sectionAccessPolicy").evaluate((d) => d.open), true);
  assert.deepEqual(await h.problems(page), []);
  await context.close();
});

test("keyboard alone adds a rule and opens and closes its dialog", async () => {
  const { context, page } = await openConsole();
  await page.locator("#newName").focus();
  await page.keyboard.type("kbd-rule");
  await page.keyboard.press("Tab");
  await page.keyboard.press("Space");
  for (let i = 0; i < 3; i++) await page.keyboard.press("Tab");
  assert.equal(await page.evaluate(() => document.activeElement.id), "addRule");
  await page.keyboard.press("Enter");
  const manage = row(page, "kbd-rule").getByRole("button", { name: "Manage" });
  await manage.waitFor();
  assert.equal((await ql.rule("kbd-rule")).ipWhitelist, true);
  await manage.focus();
  await page.keyboard.press("Enter");
  await page.locator("#whitelistModal").waitFor({ state: "visible" });
  // Tab stays inside the dialog.
  for (let i = 0; i < 8; i++) await page.keyboard.press("Tab");
  assert.equal(await page.evaluate(() => !!document.activeElement.closest("#whitelistModal")), true);
  await page.keyboard.press("Escape");
  await page.locator("#whitelistModal").waitFor({ state: "hidden" });
  assert.equal(await page.evaluate(() => document.activeElement.textContent), "Manage");
  await context.close();
});

test("activity card: a change made in the page shows at once, newest first; Refresh shows others", async () => {
  const { context, page } = await openConsole();
  const activity = page.locator("#sectionActivity");
  assert.equal(await activity.isVisible(), true);
  await page.getByLabel("Proxy name").fill("activity-rule");
  await page.getByRole("button", { name: "Add rule" }).click();
  await h.expectToast(page, /^Rule added$/, "success");
  const first = page.locator("#activityList .activity-row").first();
  await first.filter({ hasText: "activity-rule" }).waitFor();
  assert.equal(await first.locator(".activity-text").textContent(), "admin added the rule activity-rule");
  assert.equal(await first.locator(".activity-source").textContent(), "from 127.0.0.1");
  // A change made elsewhere shows after Refresh.
  await ql.request("POST", "/api/rule/caddy-auth", { name: "activity-rule", enabled: true });
  await page.getByRole("button", { name: "Refresh" }).click();
  await first.filter({ hasText: "admin turned on the Caddy check for activity-rule" }).waitFor();
  const when = await first.locator("time").getAttribute("datetime");
  assert.match(when, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
  assert.notEqual(await first.locator("time").textContent(), when);  // shown in local form
  assert.deepEqual(await h.axeSerious(page, "#sectionActivity"), []);
  assert.deepEqual(await h.problems(page), []);
  await context.close();
});

test("test access: an allowed and a refused case, stage by stage, keyboard only", async () => {
  await ql.addRule("probe", { ipWhitelist: true });
  await ql.request("POST", "/api/ip/add", { name: "probe", ip: "203.0.113.9" });
  const { context, page } = await openConsole();
  // The address is prefilled with the browser's own.
  assert.equal(await page.locator("#testIP").inputValue(), "127.0.0.1");
  await page.locator("#testProxy").focus();
  await page.keyboard.type("probe");
  await page.keyboard.press("Tab");
  await page.keyboard.press("Control+A");
  await page.keyboard.type("203.0.113.9");
  await page.keyboard.press("Enter");
  const verdict = page.locator("#testVerdict");
  await verdict.filter({ hasText: "Allowed (listed)" }).waitFor();
  assert.deepEqual(await page.locator("#testStages li").allInnerTexts(), [
    "admin addresses no match",
    "rule IP allowlist on, Geo Restrict off, Check in Caddy off",
    "allowlist matches 203.0.113.9"]);

  await page.locator("#testIP").fill("198.51.100.1");
  await page.locator("#testIP").press("Enter");
  await verdict.filter({ hasText: "Refused: source IP not whitelisted" }).waitFor();
  assert.equal(await verdict.evaluate((el) => el.classList.contains("refused")), true);
  await page.locator("#testIP").fill("banana");
  await page.locator("#testIP").press("Enter");
  await h.expectToast(page, "ip must be an address", "error");
  assert.deepEqual(await h.axeSerious(page, "#sectionTest"), []);
  assert.deepEqual(await h.problems(page), []);
  await context.close();
});

// Which visible controls the shown notice's box overlaps: every button,
// field, select and summary on top at its centre (so not one hidden under the
// sticky header or behind a dialog), outside the notice itself.
async function coveredByNotice(page) {
  return page.evaluate(() => {
    const t = document.getElementById("toast");
    if (!t.classList.contains("show")) return ["no notice shown"];
    const n = t.getBoundingClientRect();
    const out = [];
    for (const el of document.querySelectorAll("button, input, select, textarea, summary")) {
      if (t.contains(el)) continue;
      const b = el.getBoundingClientRect();
      if (b.width === 0 || b.height === 0 || b.bottom <= 0 || b.top >= innerHeight) continue;
      const top = document.elementFromPoint(Math.min(b.left + b.width / 2, innerWidth - 1), Math.min(b.top + b.height / 2, innerHeight - 1));
      if (top && top !== el && !el.contains(top) && !t.contains(top)) continue;
      if (n.left < b.right && b.left < n.right && n.top < b.bottom && b.top < n.bottom) {
        out.push(el.id || el.getAttribute("aria-label") || el.textContent.trim());
      }
    }
    return out;
  });
}

for (const viewport of [h.DESKTOP, h.PHONE]) {
  const width = viewport.width < 600 ? "phone" : "desktop";
  test(`notices cover no control, on the page and in a dialog (${width})`, async () => {
    await ql.addRule(`notice-${width}`, { ipWhitelist: true });
    await ql.request("POST", "/api/ip/add", { name: `notice-${width}`, ip: "192.0.2.77" });
    const { context, page } = await openConsole({ viewport });
    // The add-rule card, the Test card further down, and the dialog.
    await page.getByRole("button", { name: "Add rule" }).click();
    await h.expectToast(page, "Enter a proxy name", "error");
    assert.deepEqual(await coveredByNotice(page), []);
    await page.locator("#testIP").fill("banana");
    await page.locator("#testProxy").fill(`notice-${width}`);
    await page.getByRole("button", { name: "Test", exact: true }).click();
    await h.expectToast(page, "ip must be an address", "error");
    assert.deepEqual(await coveredByNotice(page), []);
    await h.screenshot(page, `notice-page-${width}`);
    await row(page, `notice-${width}`).getByRole("button", { name: "Manage" }).click();
    await page.locator("#whitelistModal").waitFor({ state: "visible" });
    await page.locator("#whitelistModalAddIP").fill("192.0.2.77");
    await page.getByRole("button", { name: "Add IP" }).click();
    await h.expectToast(page, "Already in the allowlist", "success");
    assert.deepEqual(await coveredByNotice(page), []);
    assert.equal(await page.locator("#whitelistModal #toast").count(), 1, "the notice shows in the dialog");
    await h.screenshot(page, `notice-dialog-${width}`);
    assert.deepEqual(await h.axeSerious(page), []);
    await context.close();
  });

  test(`Test access brings its answer into view (${width})`, async () => {
    for (let i = 0; i < 6; i++) await ql.addRule(`filler-${width}-${i}`, {});
    const { context, page } = await openConsole({ viewport });
    await page.locator("#testProxy").fill("probe-view");
    await page.locator("#testIP").fill("203.0.113.9");
    // From the top of the page, where the answer would land below the fold.
    await page.evaluate(() => window.scrollTo(0, 0));
    await page.keyboard.press("Enter");
    await page.locator("#testVerdict", { hasText: /^Refused|^Allowed/ }).waitFor();
    const seen = await page.locator("#testResult").evaluate((el) => {
      const b = el.getBoundingClientRect();
      const header = document.getElementById("pageHeader").getBoundingClientRect();
      return b.top >= header.bottom && b.bottom <= innerHeight;
    });
    assert.equal(seen, true);
    await h.screenshot(page, `test-result-${width}`);
    await context.close();
  });
}

// The lines of every kind the trail holds, as the console words them; the
// trail's file is written directly, so each kind shows without making it.
test("activity: every kind of change reads as a sentence, no raw values", async () => {
  const svc = await new h.Quaylock({}).start();
  try {
    const until = "2030-01-01T00:00:00Z";
    const cases = [
      [{ actor: "admin", action: "switch.set", proxy: "web", before: { caddyAuth: false }, after: { caddyAuth: true } },
        "admin turned on the Caddy check for web"],
      [{ actor: "admin", action: "switch.set", proxy: "web", before: { ipWhitelist: true }, after: { ipWhitelist: false } },
        "admin turned off the IP allowlist for web"],
      [{ actor: "admin", action: "ip.add", proxy: "web", before: { ips: [] }, after: { ips: ["203.0.113.9"] } },
        "admin added 203.0.113.9 to web"],
      [{ actor: "token:web", action: "ip.remove", proxy: "web", before: { ips: ["203.0.113.9"] }, after: { ips: [] } },
        "token:web removed 203.0.113.9 from web"],
      [{ actor: "etcd", action: "policy.reload", before: { web: { caddyAuth: false } }, after: { web: { caddyAuth: true } } },
        "etcd (another instance) changed web"],
      [{ actor: "file", action: "policy.reload", before: { old: {}, neu: null }, after: { old: null, neu: {} } },
        "a hand edit of the file removed the rule old and added the rule neu"],
      [{ actor: "expiry", action: "ip.expire", proxy: "web", before: { ips: ["198.51.100.4"] }, after: { ips: [] } },
        "the expiry sweep removed 198.51.100.4 from web"],
      [{ actor: "admin", action: "signin.unban", before: { kind: "user", key: "admin", until }, after: null },
        "admin lifted the ban of user name admin"],
      [{ actor: "admin", action: "signin.unban", before: { kind: "address", key: "2001:db8:1:2::/64", until }, after: null },
        "admin lifted the ban of address 2001:db8:1:2::/64"],
      [{ actor: "migration", action: "policy.migrate", before: "layout 1", after: { layout: 2, rules: 3 } },
        "policy migrated to layout 2 (3 rules)"],
      [{ actor: "admin", action: "rule.add", proxy: "web", before: null, after: { ips: [], ipWhitelist: true } },
        "admin added the rule web"],
      [{ actor: "admin", action: "rule.remove", proxy: "web", before: { ips: [] }, after: null }, "admin removed the rule web"],
      [{ actor: "admin", action: "countries.set", proxy: "web", before: { allowedCountries: [], geoRestrict: false },
        after: { allowedCountries: ["DE", "AT"], geoRestrict: true } },
        "admin set the countries of web to DE, AT and turned on Geo Restrict"],
      [{ actor: "admin", action: "token.rotate", proxy: "web", before: { token: "set" }, after: { token: "rotated" } },
        "admin rotated the token of web"],
      [{ actor: "admin", action: "settings.set", before: { strictUnlisted: false, adminIPs: [] },
        after: { strictUnlisted: true, adminIPs: ["198.51.100.4", "192.0.2.1", "192.0.2.2", "192.0.2.3", "192.0.2.4"] } },
        "admin turned strict mode on and added 198.51.100.4, 192.0.2.1, 192.0.2.2, 192.0.2.3 and 1 more to the global admin addresses"],
      [{ actor: "admin", action: "rule.selfservice", proxy: "web", before: {}, after: { selfServiceTTL: "8h" } },
        "admin made self-service entries of web expire after 8h"],
      [{ actor: "admin", action: "rule.hosts", proxy: "web", before: { hosts: [] }, after: { hosts: ["web.example", "*.web.example"] } },
        "admin set the hosts of web to web.example, *.web.example"],
      [{ actor: "admin", action: "rule.hosts", proxy: "web", before: { hosts: ["web.example"] }, after: { hosts: [] } },
        "admin removed the hosts of web"],
      [{ actor: "self-service:web", action: "selfservice.add", proxy: "web", before: { ips: [] }, after: { ips: ["203.0.113.7"] } },
        "the self-service call added 203.0.113.7 to web"],
      [{ actor: "admin", action: "signin", result: "password" }, "admin signed in with a password"],
      [{ actor: "anonymous", action: "signin.failed", result: "token" }, "a sign-in with a token failed"],
      [{ actor: "anonymous", action: "signin.refused", result: "password", count: 19998 },
        "19,998 sign-ins with a password refused while banned"],
      [{ actor: "admin", action: "frob.set", proxy: "web", before: { x: 1 }, after: { x: 2 } }, "admin frob.set web"],
    ];
    const fs = require("node:fs");
    const lines = cases.map(([e], i) => JSON.stringify({
      time: new Date(Date.UTC(2030, 0, 1, 0, 0, i)).toISOString(), source: e.actor === "admin" ? "127.0.0.1" : "", ...e }));
    fs.appendFileSync(require("node:path").join(svc.dataDir, "audit.log"), lines.join("\n") + "\n");
    for (const viewport of [h.DESKTOP, h.PHONE]) {
      const { context, page } = await h.openPage(browser, svc, { viewport });
      await page.goto(svc.url + "/");
      await page.locator("#activityList .activity-row").first().waitFor();
      const shown = await page.locator("#activityList .activity-text").allTextContents();
      assert.deepEqual(shown, cases.map((c) => c[1]).reverse());
      assert.doesNotMatch(await page.locator("#activityList").textContent(), /[{}[\]"]/);
      await page.locator("#sectionActivity").scrollIntoViewIfNeeded();
      await h.screenshot(page, `activity-sentences-${viewport.width < 600 ? "phone" : "desktop"}`);
      assert.deepEqual(await h.axeSerious(page, "#sectionActivity"), []);
      await context.close();
    }
  } finally {
    await svc.stop();
  }
});

test("health banner: a hand edit that cannot be used shows until it is mended", async () => {
  const file = require("node:path").join(ql.dataDir, "proxy_ip_whitelist.json");
  const good = require("node:fs").readFileSync(file);
  const { context, page } = await openConsole();
  const banner = page.locator("#healthBanner");
  assert.equal(await banner.isHidden(), true);
  require("node:fs").writeFileSync(file, "{ not json");
  await h.until(async () => (await ql.request("GET", "/api/status")).json.ok === false, "the reload to fail");
  await page.evaluate(() => document.dispatchEvent(new Event("visibilitychange")));
  await banner.waitFor({ state: "visible" });
  assert.match(await banner.textContent(), /^policy file .*proxy_ip_whitelist\.json could not be used .*the last good policy stays in force$/);
  assert.deepEqual(await h.axeSerious(page, "#healthBanner"), []);
  await h.screenshot(page, "health-banner");
  require("node:fs").writeFileSync(file, good);
  await h.until(async () => (await ql.request("GET", "/api/status")).json.ok === true, "the mended file to load");
  await page.evaluate(() => document.dispatchEvent(new Event("visibilitychange")));
  await banner.waitFor({ state: "hidden" });
  await context.close();
});

// A DNS server on loopback that answers A and AAAA queries for the names in
// `answers` ({ name: { a: [...], aaaa: [...] } }, or { rcode: 3 } for
// NXDOMAIN, { rcode: 2 } for a server failure) and ignores every other
// question, so such a name is never resolved.
async function fakeDns(answers) {
  const dgram = require("node:dgram");
  const sock = dgram.createSocket("udp4");
  sock.on("message", (q, from) => {
    let at = 12;
    const labels = [];
    while (at < q.length && q[at] !== 0) {
      labels.push(q.subarray(at + 1, at + 1 + q[at]).toString("latin1"));
      at += q[at] + 1;
    }
    const qtype = q.readUInt16BE(at + 1);
    const known = answers[labels.join(".").toLowerCase()];
    if (!known) return;
    const addrs = qtype === 1 ? known.a || [] : qtype === 28 ? known.aaaa || [] : [];
    const rdata = addrs.map((a) => (qtype === 1 ? Buffer.from(a.split(".").map(Number)) : ipv6Bytes(a)));
    const head = Buffer.alloc(12);
    head.writeUInt16BE(q.readUInt16BE(0), 0);
    head.writeUInt16BE(0x8180 | (known.rcode || 0), 2);
    head.writeUInt16BE(1, 4);
    head.writeUInt16BE(rdata.length, 6);
    const answersOut = rdata.map((r) => {
      const rr = Buffer.alloc(12);
      rr.writeUInt16BE(0xc00c, 0);
      rr.writeUInt16BE(qtype, 2);
      rr.writeUInt16BE(1, 4);
      rr.writeUInt32BE(300, 6);
      rr.writeUInt16BE(r.length, 10);
      return Buffer.concat([rr, r]);
    });
    sock.send(Buffer.concat([head, q.subarray(12, at + 5), ...answersOut]), from.port, from.address);
  });
  function ipv6Bytes(text) {
    const [l, r = ""] = text.split("::");
    const left = l ? l.split(":") : [], right = r ? r.split(":") : [];
    const words = [...left, ...Array(8 - left.length - right.length).fill("0"), ...right];
    const b = Buffer.alloc(16);
    words.forEach((w, i) => b.writeUInt16BE(parseInt(w, 16), i * 2));
    return b;
  }
  await new Promise((r) => sock.bind(0, "127.0.0.1", r));
  return { address: `127.0.0.1:${sock.address().port}`, close: () => sock.close() };
}

// DNS names, expiries and self-service settings. The service asks only the
// loopback DNS server above: home.example.net resolves, other names never do.
test("address entries: a DNS name, an expiry that counts down, self-service entries and settings", async () => {
  const dns = await fakeDns({ "home.example.net": { a: ["203.0.113.7"], aaaa: ["2001:db8::7"] } });
  const svc = await new h.Quaylock({ DNS_SERVERS: dns.address }).start();
  try {
    const { token } = await svc.addRule("timed", { ipWhitelist: true });
    const { context, page } = await h.openPage(browser, svc);
    await page.clock.install({ time: new Date() });
    await page.goto(svc.url + "/");
    await row(page, "timed").getByRole("button", { name: "Manage" }).click();
    const dialog = page.locator("#whitelistModal");
    await dialog.waitFor({ state: "visible" });
    assert.equal(await page.locator("#whitelistModalAddIPHint").textContent(),
      "An address, a network or a DNS name such as home.example.net.");
    assert.deepEqual(await page.getByLabel("Expires").locator("option").allTextContents(),
      ["Never", "1 hour", "8 hours", "1 day", "7 days"]);
    // No expiry line under the recipes while the rule sets no lifetime.
    assert.equal(await page.locator("#whitelistModalSelfServiceExpiry").isHidden(), true);

    const list = page.locator("#whitelistModalIPList");
    const entry = (ip) => list.locator(".entry").filter({ has: page.locator(".entry-ip", { hasText: new RegExp(`^${ip.replace(/\./g, "\\.")}$`) }) });
    const field = page.locator("#whitelistModalAddIP");
    // DNS names, kept for good: one that no server answers says it has not
    // been resolved; the other shows what it stands for and since when.
    for (const name of ["silent.example.net", "home.example.net"]) {
      await field.fill(name);
      await page.getByRole("button", { name: "Add IP" }).click();
      await entry(name).waitFor();
      assert.equal(await entry(name).locator(".entry-expiry").count(), 0);
    }
    const homeLine = entry("home.example.net").locator(".entry-resolved");
    const resolvedLine = /^(203\.0\.113\.7, 2001:db8::7|2001:db8::7, 203\.0\.113\.7) · resolved (\d+ s|1 min) ago$/;
    await h.until(async () => {
      await page.evaluate(() => document.dispatchEvent(new Event("visibilitychange")));
      return resolvedLine.test(await homeLine.textContent());
    }, "home.example.net to show its addresses");
    // Unanswered: pending until the lookup times out, failing after.
    assert.match(await entry("silent.example.net").locator(".entry-resolved").textContent(),
      /^(not resolved yet|lookups failing since [^;]+; no addresses in force)$/);
    // An address for 8 hours: the time left shows and follows the clock.
    await field.fill("203.0.113.50");
    await page.getByLabel("Expires").selectOption("8h");
    await field.press("Enter");
    await entry("203.0.113.50").waitFor();
    assert.equal(await page.getByLabel("Expires").inputValue(), "");
    const expiry = entry("203.0.113.50").locator(".entry-expiry");
    assert.match(await expiry.textContent(), /^expires in (7 h 59 min|8 h)$/);
    const stored = (await svc.rule("timed")).ips.find((e) => e.ip === "203.0.113.50");
    const left = Date.parse(stored.expiresAt) - Date.now();
    assert.ok(left > 7.9 * 3600e3 && left <= 8 * 3600e3 + 1000, stored.expiresAt);
    assert.equal(await entry("203.0.113.50").locator(".entry-resolved").count(), 0);

    // A self-service entry made with the token is marked and expires too.
    const made = await svc.request("POST", "/api/public/whitelist", { token, ttl: "2h" });
    assert.equal(made.status, 200, made.text);
    await page.evaluate(() => document.dispatchEvent(new Event("visibilitychange")));
    await entry("127.0.0.1").locator(".entry-tag", { hasText: "self-service" }).waitFor();
    assert.match(await entry("127.0.0.1").locator(".entry-expiry").textContent(), /^expires in \d+ h( \d+ min)?$/);
    for (const ip of ["home.example.net", "203.0.113.50"]) {
      assert.equal(await entry(ip).locator(".entry-tag").count(), 0, ip);
    }
    assert.deepEqual(await h.axeSerious(page, "#whitelistModal"), []);

    // Self-service lifetime and cap: saved, shown under the recipes, refused
    // with the server's reason, and shown again when the dialog reopens.
    const ttl = page.getByLabel("Self-service entries expire after");
    const max = page.getByRole("spinbutton", { name: "Keep at most self-service addresses" });
    assert.deepEqual([await ttl.inputValue(), await max.inputValue()], ["", "0"]);
    await ttl.fill("8h");
    await max.fill("3");
    await page.locator("#whitelistModalSelfServiceSave").click();
    await h.expectToast(page, "Saved", "success");
    await h.until(async () => (await svc.rule("timed")).selfServiceTTL === "8h", "the lifetime to be saved");
    assert.equal((await svc.rule("timed")).selfServiceMax, 3);
    assert.equal(await page.locator("#whitelistModalSelfServiceExpiry").textContent(),
      "An address added this way expires after 8 h; running the command again renews it.");
    await ttl.fill("soon");
    await ttl.press("Enter");
    await page.locator("#toast.show.error").filter({ hasText: /\S/ }).waitFor();
    assert.equal(await ttl.inputValue(), "soon");
    assert.equal((await svc.rule("timed")).selfServiceTTL, "8h");
    await h.screenshot(page, "entries-dialog-desktop");
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "hidden" });
    await row(page, "timed").getByRole("button", { name: "Manage" }).click();
    await dialog.waitFor({ state: "visible" });
    assert.deepEqual([await ttl.inputValue(), await max.inputValue()], ["8h", "3"]);
    // Emptied: no lifetime, no line under the recipes.
    await ttl.fill("");
    await max.fill("0");
    await page.locator("#whitelistModalSelfServiceSave").click();
    await page.locator("#whitelistModalSelfServiceExpiry").waitFor({ state: "hidden" });
    const cleared = await svc.rule("timed");
    assert.deepEqual([cleared.selfServiceTTL || "", cleared.selfServiceMax || 0], ["", 0]);
    // The times left follow the clock while the page stays open.
    await page.clock.fastForward("03:00:00");
    await expiry.filter({ hasText: /^expires in 4 h 59 min$/ }).waitFor();
    assert.match(await homeLine.textContent(), / · resolved 3 h( \d+ min)? ago$/);
    await page.clock.fastForward("04:59:30");
    await expiry.filter({ hasText: /^expires in \d+ s$/ }).waitFor();
    assert.equal(await entry("127.0.0.1").locator(".entry-expiry").textContent(), "expired");
    // Only the refused lifetime's own 400 shows in the browser's console.
    assert.deepEqual((await h.problems(page)).filter((p) => !/status of 400/.test(p)), []);
    await context.close();

    // The administrator addresses: a DNS name with its line; an expiry is
    // shown and survives adding another address.
    const soon = new Date(Date.now() + 3 * 3600e3).toISOString().replace(/\.\d+Z$/, "Z");
    const set = await svc.request("POST", "/api/settings", {
      adminIPs: [{ ip: "office.example.net" }, { ip: "198.51.100.4", expiresAt: soon }, { ip: "192.0.2.1" }] });
    assert.equal(set.json.ok, true, set.text);
    const phone = await h.openPage(browser, svc, { viewport: h.PHONE });
    await phone.page.goto(svc.url + "/");
    const admins = phone.page.locator("#globalAdminList");
    await phone.page.locator("#policySummaryText", { hasText: "3 admin addresses" }).waitFor();
    await phone.page.locator("#policySummary").click();
    const adminEntry = (ip) => admins.locator(".entry").filter({ hasText: ip });
    assert.equal(await adminEntry("office.example.net").locator(".entry-resolved").textContent(), "not resolved yet");
    assert.match(await adminEntry("198.51.100.4").locator(".entry-expiry").textContent(), /^expires in (2 h 59 min|3 h)$/);
    await phone.page.locator("#globalAdminAdd").fill("192.0.2.8");
    await phone.page.locator("#globalAdminAddBtn").click();
    await admins.getByText("192.0.2.8").waitFor();
    const after = (await svc.settings()).adminIPs;
    assert.deepEqual(after.map((e) => [e.ip, e.expiresAt || ""]),
      [["office.example.net", ""], ["198.51.100.4", soon], ["192.0.2.1", ""], ["192.0.2.8", ""]]);
    assert.deepEqual(await h.axeSerious(phone.page, "#sectionAccessPolicy"), []);
    await h.screenshot(phone.page, "entries-admin-phone");
    await row(phone.page, "timed").getByRole("button", { name: "Manage" }).click();
    await phone.page.locator("#whitelistModal").waitFor({ state: "visible" });
    assert.equal(await phone.page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth), true);
    await h.screenshot(phone.page, "entries-dialog-phone");
    assert.deepEqual(await h.problems(phone.page), []);
    await phone.context.close();
  } finally {
    await svc.stop();
    dns.close();
  }
});

// A name whose lookups fail is told from one that no longer exists.
test("DNS names: failing (last addresses kept or none) and gone, desktop and phone", async () => {
  const dns = await fakeDns({
    "home.example.net": { a: ["203.0.113.7"] }, "gone.example.net": { rcode: 3 }, "broken.example.net": { rcode: 2 } });
  const svc = await new h.Quaylock({ DNS_SERVERS: dns.address }).start();
  try {
    await svc.addRule("names", { ipWhitelist: true });
    for (const ip of ["home.example.net", "gone.example.net", "broken.example.net"]) {
      const r = await svc.request("POST", "/api/ip/add", { name: "names", ip });
      assert.equal(r.json.ok, true, r.text);
    }
    await h.until(async () => {
      const states = (await svc.request("GET", "/api/rule/entries?name=names")).json.entries.map((e) => e.resolved.state);
      return states.sort().join() === "failing,gone,resolved";
    }, "the three names to be looked up");
    for (const viewport of [h.DESKTOP, h.PHONE]) {
      const { context, page } = await h.openPage(browser, svc, { viewport });
      // The name that resolved, failing since: its last addresses kept until the grace ends.
      const since = new Date(Date.now() - 20 * 60e3), until = new Date(Date.now() + 40 * 60e3);
      const hhmm = (d) => d.toLocaleString(undefined, { hour: "2-digit", minute: "2-digit" });
      await page.route((u) => u.pathname === "/api/rule/entries", async (route) => {
        const res = await route.fetch();
        const body = await res.json();
        for (const e of body.entries) {
          if (e.ip === "home.example.net") {
            Object.assign(e.resolved, { state: "failing", since: since.toISOString().replace(/\.\d+Z$/, "Z"),
              keptUntil: until.toISOString().replace(/\.\d+Z$/, "Z"), cause: "timeout" });
          }
        }
        await route.fulfill({ response: res, json: body });
      });
      await page.goto(svc.url + "/");
      await row(page, "names").getByRole("button", { name: "Manage" }).click();
      const line = (ip) => page.locator("#whitelistModalIPList .entry").filter({ hasText: ip }).locator(".entry-resolved");
      await line("home.example.net").filter({ hasText: "lookups failing" }).waitFor();
      const today = (text) => text.replace(/since [^;]+;/, "since …;");
      assert.equal(await line("home.example.net").textContent(),
        `203.0.113.7 · lookups failing since ${hhmm(since)}; last addresses still in force until ${hhmm(until)}`);
      assert.equal(await line("home.example.net").getAttribute("title"), "last failure: timeout");
      assert.equal(today(await line("broken.example.net").textContent()), "lookups failing since …; no addresses in force");
      assert.match(await line("gone.example.net").textContent(), /^no such name since \d\d:\d\d( [AP]M)?$/);
      assert.deepEqual(await h.axeSerious(page, "#whitelistModal"), []);
      await h.screenshot(page, `dns-states-${viewport.width < 600 ? "phone" : "desktop"}`);
      assert.deepEqual(await h.problems(page), []);
      await context.close();
    }
  } finally {
    await svc.stop();
    dns.close();
  }
});

test("console: accessible, no CSP violation, desktop and phone", async () => {
  // A fresh service with the rules of a small site, as the README shows it.
  const site = await new h.Quaylock({}).start();
  try {
    await site.addRule("web", { ipWhitelist: true, geoRestrict: true, caddyAuth: true });
    for (const ip of ["203.0.113.7", "198.51.100.23", "192.0.2.44"]) {
      await site.request("POST", "/api/ip/add", { name: "web", ip });
    }
    await site.request("POST", "/api/rule/countries", { name: "web", countries: ["DE", "AT"] });
    await site.addRule("ssh-tunnel", { ipWhitelist: true });
    await site.request("POST", "/api/ip/add", { name: "ssh-tunnel", ip: "203.0.113.7" });
    await site.addRule("alice.rdp", { geoRestrict: true, allowedCountries: ["NL"] });
    await site.addRule("game-server", {});
    await site.request("POST", "/api/settings", { adminIPs: ["198.51.100.4"], trustedProxies: ["127.0.0.1"] });
    for (const [vp, name] of [[h.DESKTOP, "console-desktop"], [h.PHONE, "console-phone"]]) {
      const { context, page } = await h.openPage(browser, site, { viewport: vp });
      await page.goto(site.url + "/");
      await page.locator("#activityList .activity-row").first().waitFor();
      await page.evaluate(() => document.fonts.ready);
      // Rules come first, under the form that adds one; the access policy,
      // once set up, is folded to one line.
      assert.equal(await page.locator("#sectionAccessPolicy").evaluate((d) => d.open), false);
      assert.equal(await page.locator("#policySummaryText").textContent(), "· strict off · 1 admin address · 1 trusted proxy");
      const [add, search, first] = await Promise.all(["#sectionAddRule", "#ruleSearch", ".rule-row"].map(
        (sel) => page.locator(sel).first().boundingBox()));
      assert.ok(add.y < search.y && search.y < first.y && first.y < vp.height, JSON.stringify([add, search, first]));
      assert.deepEqual(await page.locator(".rule-summary").allTextContents(),
        ["NL", "no restrictions", "1 address", "3 addresses · DE, AT"]);
      assert.deepEqual(await h.axeSerious(page), []);
      // Nothing sticks out sideways on a phone.
      assert.equal(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth), true);
      await h.screenshot(page, name, { docs: true });
      await page.locator("#policySummary").focus();
      await page.keyboard.press("Enter");
      await page.locator("#globalAdminList .entry").first().waitFor();
      assert.deepEqual(await h.axeSerious(page, "#sectionAccessPolicy"), []);
      await page.locator("#sectionActivity").scrollIntoViewIfNeeded();
      await h.screenshot(page, name.replace("console", "activity"));
      assert.deepEqual(await h.problems(page), []);
      await context.close();
    }
  } finally {
    await site.stop();
  }
});
