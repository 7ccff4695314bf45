// The console at 10,000 rules, one of them of 20,000 entries: a page of
// rules at a time with its count, search on the server, adding and removing
// a rule, and the manage dialog paging and searching the entries.
"use strict";
const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const h = require("./lib/harness");

const RULES = 10000;
const BIG = "svc-05000";
const BIG_ENTRIES = 20000;
const pad = (n) => String(n).padStart(5, "0");

let ql;
let browser;

before(async () => {
  ql = new h.Quaylock({});
  const proxies = {};
  const at = "2026-01-01T00:00:00Z";
  for (let r = 0; r < RULES; r++) {
    const ips = [{ ip: `10.${r >> 8}.${r & 255}.1`, addedAt: at, location: "Town, Region" }];
    if (r === 4242) ips.push({ ip: "192.0.2.42", addedAt: at, location: "Lisbon, Portugal" });
    proxies[`svc-${pad(r)}`] = { ips, ipWhitelist: r % 2 === 0, token: r.toString(16).padStart(48, "0") };
  }
  // Every thousandth entry of the big rule is in Porto.
  proxies[BIG].ips = Array.from({ length: BIG_ENTRIES }, (_, i) => ({
    ip: `172.${16 + (i >> 16)}.${(i >> 8) & 255}.${i & 255}`, addedAt: at,
    location: i % 1000 === 0 ? "Porto, Portugal" : "Town, Region" }));
  ql.writePolicy(proxies);
  await ql.start();
  browser = await h.launchBrowser();
});
after(async () => {
  if (browser) await browser.close();
  if (ql) await ql.stop();
});

async function openConsole(opts) {
  const { context, page } = await h.openPage(browser, ql, opts);
  await page.goto(ql.url + "/");
  await page.locator("#ruleCount", { hasText: /rules/ }).waitFor();
  return { context, page };
}

const names = (page) => page.locator(".rule-name").allTextContents();
const countIs = (page, text) => page.locator("#ruleCount", { hasText: new RegExp(`^${text}$`) }).waitFor();

test("10,000 rules: the first page with its count, the next and back, desktop and phone", async () => {
  for (const [vp, shot] of [[h.DESKTOP, "console-10k-desktop"], [h.PHONE, "console-10k-phone"]]) {
    const { context, page } = await openConsole({ viewport: vp });
    await countIs(page, "1–50 of 10,000 rules");
    const first = await names(page);
    assert.equal(first.length, 50);
    assert.deepEqual([first[0], first[49]], ["svc-00000", "svc-00049"]);
    // A page's worth of elements, not the whole policy's.
    assert.ok(await page.evaluate(() => document.getElementsByTagName("*").length) < 5000);
    assert.equal(await page.locator(".rule-row", { hasText: BIG }).count(), 0);
    assert.equal(await page.locator("#rulePagerText").textContent(), "Page 1 of 200");
    assert.equal(await page.locator("#rulePrev").isDisabled(), true);

    await page.getByRole("button", { name: "Next" }).click();
    await countIs(page, "51–100 of 10,000 rules");
    assert.equal((await names(page))[0], "svc-00050");
    assert.equal(await page.locator("#rulePagerText").textContent(), "Page 2 of 200");
    // The start of the new page is in view.
    assert.ok((await page.locator("#ruleCount").boundingBox()).y >= 0);
    // By keyboard: the focus stays on the pager.
    await page.locator("#rulePrev").focus();
    await page.keyboard.press("Enter");
    await countIs(page, "1–50 of 10,000 rules");
    assert.equal(await page.evaluate(() => document.activeElement.id), "ruleNext");

    assert.equal(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth), true);
    assert.deepEqual(await h.axeSerious(page, "#sectionRules"), []);
    await page.evaluate(() => document.fonts.ready);
    await h.screenshot(page, shot);
    await page.locator("#rulePager").scrollIntoViewIfNeeded();
    await h.screenshot(page, shot + "-pager");
    assert.deepEqual(await h.problems(page), []);
    await context.close();
  }
});

test("search at 10,000 rules: by name, by an entry's label, its matches a page at a time", async () => {
  const { context, page } = await openConsole();
  const search = page.getByLabel("Search rules");
  await search.fill("svc-0999");
  await countIs(page, "10 rules match “svc-0999”");
  assert.deepEqual(await names(page), Array.from({ length: 10 }, (_, i) => `svc-0999${i}`));
  assert.equal(await page.locator("#rulePager").isHidden(), true);

  await search.fill("lisbon");
  await countIs(page, "1 rule matches “lisbon”");
  assert.deepEqual(await names(page), ["svc-04242"]);

  // 100 matches: two pages. At the last one the focus moves from Next,
  // now of no use, to Previous.
  await search.fill("svc-000");
  await countIs(page, "1–50 of 100 rules match “svc-000”");
  assert.equal(await page.locator("#rulePagerText").textContent(), "Page 1 of 2");
  await page.locator("#ruleNext").focus();
  await page.keyboard.press("Enter");
  await countIs(page, "51–100 of 100 rules match “svc-000”");
  assert.equal((await names(page))[0], "svc-00050");
  assert.equal(await page.locator("#ruleNext").isDisabled(), true);
  assert.equal(await page.evaluate(() => document.activeElement.id), "rulePrev");
  // Another search starts again from its first page.
  await search.fill("svc-00");
  await countIs(page, "1–50 of 1,000 rules match “svc-00”");
  assert.deepEqual(await h.problems(page), []);
  await context.close();
});

test("adding and removing a rule at 10,000 rules: the form above the list", async () => {
  const { context, page } = await openConsole({ viewport: h.PHONE });
  const [form, list] = await Promise.all([page.locator("#sectionAddRule").boundingBox(), page.locator("#ruleList").boundingBox()]);
  assert.ok(form.y + form.height <= list.y);
  await page.getByLabel("Proxy name").fill("aaa-first");
  await page.getByRole("button", { name: "Add rule" }).click();
  await h.expectToast(page, /^Rule added$/, "success");
  await countIs(page, "1–50 of 10,001 rules");
  assert.equal((await names(page))[0], "aaa-first");

  const remove = async (name) => {
    await page.locator(".rule-row", { hasText: name }).getByRole("button", { name: "Remove rule" }).click();
    await page.getByRole("alertdialog").getByRole("button", { name: "Remove" }).click();
  };
  await remove("aaa-first");
  await countIs(page, "1–50 of 10,000 rules");
  assert.equal((await names(page))[0], "svc-00000");

  // Added past the first page: the list searches for it, so that its
  // Manage and its token are at hand.
  await page.getByLabel("Proxy name").fill("svc-000x");
  await page.locator("#newIPWhitelist").check();
  await page.getByLabel("Proxy name").press("Enter");
  await h.expectToast(page, "Rule added. Its token is under Manage.", "success");
  await countIs(page, "1 rule matches “svc-000x”");
  assert.equal(await page.getByLabel("Search rules").inputValue(), "svc-000x");
  await page.locator(".rule-row", { hasText: "svc-000x" }).getByRole("button", { name: "Manage" }).waitFor();

  // The one rule of the last page goes: the page before it shows.
  await page.getByLabel("Search rules").fill("svc-000");
  await countIs(page, "1–50 of 101 rules match “svc-000”");
  await page.locator("#ruleNext").click();
  await countIs(page, "51–100 of 101 rules match “svc-000”");
  await page.locator("#ruleNext").click();
  await countIs(page, "101 of 101 rules match “svc-000”");
  assert.deepEqual(await names(page), ["svc-000x"]);
  await remove("svc-000x");
  await countIs(page, "51–100 of 100 rules match “svc-000”");
  assert.equal(await page.locator("#rulePagerText").textContent(), "Page 2 of 2");
  for (const name of ["aaa-first", "svc-000x"]) assert.equal(await ql.rule(name), undefined, name);
  await context.close();
});

test("an older entry search answering after a newer one does not replace its entries", async () => {
  const { context, page } = await openConsole();
  await page.getByLabel("Search rules").fill(BIG);
  await page.getByLabel("Search rules").press("Enter");
  await page.locator(".rule-row", { hasText: BIG }).getByRole("button", { name: "Manage" }).click();
  let release;
  const held = new Promise((r) => { release = r; });
  await page.route((u) => u.pathname === "/api/rule/entries" && u.searchParams.get("q") === "porto", async (route) => {
    await held;
    await route.continue();
  });
  const search = page.getByRole("searchbox", { name: "Search entries" });
  await search.fill("porto");
  await search.press("Enter");
  await search.fill("172.16.0.1");
  await search.press("Enter");
  const count = page.locator("#whitelistModalEntryCount");
  await count.filter({ hasText: "match “172.16.0.1”" }).waitFor();
  const late = page.waitForResponse((r) => new URL(r.url()).searchParams.get("q") === "porto");
  release();
  await late;
  await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
  assert.match(await count.textContent(), /match “172\.16\.0\.1”$/);
  assert.ok((await page.locator("#whitelistModalIPList .entry-ip").allTextContents()).every((ip) => ip.includes("172.16.0.1")));
  await context.close();
});

test("manage a rule of 20,000 entries: pages, search, add one, remove one, desktop and phone", async () => {
  for (const [vp, shot] of [[h.DESKTOP, "manage-20k-desktop"], [h.PHONE, "manage-20k-phone"]]) {
    const { context, page } = await openConsole({ viewport: vp });
    await page.getByLabel("Search rules").fill(BIG);
    await page.getByLabel("Search rules").press("Enter");
    const row = page.locator(".rule-row", { hasText: BIG });
    await countIs(page, `1 rule matches “${BIG}”`);
    assert.equal(await row.locator(".rule-summary").textContent(), "20,000 addresses");
    await row.getByRole("button", { name: "Manage" }).click();
    const dialog = page.locator("#whitelistModal");
    await dialog.waitFor({ state: "visible" });
    const counted = (text) => page.locator("#whitelistModalEntryCount", { hasText: new RegExp(`^${text}$`) }).waitFor();
    const ips = () => page.locator("#whitelistModalIPList .entry-ip").allTextContents();
    await page.locator("#whitelistModalEntryPagerText", { hasText: "Page 1 of 800" }).waitFor();
    await counted("1–25 of 20,000 entries");
    assert.deepEqual((await ips()).slice(0, 2), ["172.16.0.0", "172.16.0.1"]);
    assert.equal((await ips()).length, 25);

    await page.locator("#whitelistModalEntryNext").click();
    await counted("26–50 of 20,000 entries");
    assert.equal((await ips())[0], "172.16.0.25");
    await page.locator("#whitelistModalEntryPrev").click();
    await counted("1–25 of 20,000 entries");
    assert.deepEqual(await h.axeSerious(page, "#whitelistModal"), []);
    await page.evaluate(() => document.fonts.ready);
    await page.locator("#whitelistModalEntryPager").scrollIntoViewIfNeeded();
    await h.screenshot(page, shot);

    const search = page.getByRole("searchbox", { name: "Search entries" });
    await search.fill("porto");
    await counted("20 entries match “porto”");
    assert.equal((await ips()).length, 20);
    assert.equal(await page.locator("#whitelistModalEntryPager").isHidden(), true);
    assert.deepEqual(await h.axeSerious(page, "#whitelistModal"), []);
    assert.equal(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth), true);
    await h.screenshot(page, shot + "-search");

    // Listed already, though on no page shown: the server is asked.
    const field = page.locator("#whitelistModalAddIP");
    await field.fill("172.16.40.1");
    await field.press("Enter");
    await h.expectToast(page, "Already in the allowlist", "success");

    // Added outside the search shown: the dialog searches for it; the
    // counts follow.
    const added = vp === h.DESKTOP ? "198.51.100.200" : "198.51.100.201";
    await field.fill(added);
    await field.press("Enter");
    await counted(`1 entry matches “${added}”`);
    assert.equal(await search.inputValue(), added);
    await row.locator(".rule-summary", { hasText: "20,001 addresses" }).waitFor({ state: "attached" });
    await page.getByRole("button", { name: `Remove ${added}` }).click();
    await page.locator("#whitelistModalIPList", { hasText: "No entries match your search." }).waitFor();
    await row.locator(".rule-summary", { hasText: "20,000 addresses" }).waitFor({ state: "attached" });
    assert.equal((await ql.rule(BIG)).ips.length, BIG_ENTRIES);

    // Escape empties the search first, then closes the dialog.
    await search.press("Escape");
    await counted("1–25 of 20,000 entries");
    assert.equal(await dialog.isVisible(), true);
    await search.press("Escape");
    await dialog.waitFor({ state: "hidden" });
    assert.deepEqual(await h.problems(page), []);
    await context.close();
  }
});
