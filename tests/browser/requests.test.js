// Asking for access from the deny page, and answering in the console: the
// form on a rule that takes requests, the card and the header's count.
"use strict";
const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const h = require("./lib/harness");

let ql;
let browser;

before(async () => {
  ql = await new h.Quaylock({}).start();
  await ql.addRule("web", { ips: ["10.0.0.1"], ipWhitelist: true, caddyAuth: true, requests: true });
  const r = await ql.request("POST", "/api/settings", { trustedProxies: ["127.0.0.1"] });
  if (!r.json || r.json.ok !== true) throw new Error("settings: " + r.text);
  browser = await h.launchBrowser();
});
after(async () => {
  if (browser) await browser.close();
  if (ql) await ql.stop();
});

const VISITORS = { 1280: "198.51.100.31", 390: "198.51.100.32" };
const width = (viewport) => (viewport.width < 600 ? "phone" : "desktop");

for (const viewport of [h.DESKTOP, h.PHONE]) {
  test(`a refused visitor asks for access with a note (${viewport.width}px)`, async () => {
    const { context, page } = await h.openPage(browser, ql, { viewport, clipboard: false });
    // The page and its post reach the service as through the proxy, which
    // names the visitor.
    await page.setExtraHTTPHeaders({ "X-Real-IP": VISITORS[viewport.width] });
    const res = await page.goto(ql.url + "/api/auth/check?proxy=web");
    assert.equal(res.status(), 403);
    const note = page.getByLabel("A note for the owner (optional)");
    await note.fill("Ann, accounts — laptop at home");
    await h.screenshot(page, `deny-request-${width(viewport)}`);
    await page.getByRole("button", { name: "Ask for access" }).click();
    await page.getByRole("status").filter({ hasText: "Your request was sent." }).waitFor();
    assert.equal(await note.isDisabled(), true);
    // Again, from a fresh page: already asked, nothing new.
    await page.reload();
    await page.getByRole("button", { name: "Ask for access" }).click();
    await page.getByRole("status").filter({ hasText: "You have already asked" }).waitFor();
    assert.deepEqual(await h.axeSerious(page), []);
    assert.deepEqual(await h.problems(page), []);
    await h.screenshot(page, `deny-request-sent-${width(viewport)}`);
    await context.close();
  });
}

test("the console lists the requests, counts them in the header, and answers them", async () => {
  for (const viewport of [h.DESKTOP, h.PHONE]) {
    const { context, page } = await h.openPage(browser, ql, { viewport, clipboard: false });
    await page.goto(ql.url + "/");
    const card = page.locator("#sectionRequests");
    await card.locator(".request-row").nth(1).waitFor();
    assert.equal(await page.locator("#requestCount").textContent(), "2 access requests");
    assert.match(await card.textContent(), /Ann, accounts — laptop at home/);
    // The rule's own switch, on, and its state.
    const web = page.locator(".rule-row").filter({ hasText: "web" });
    assert.equal(await web.getByRole("checkbox", { name: "Requests" }).isChecked(), true);
    assert.match(await web.locator(".rule-states").textContent(), /Requests: taken/);
    assert.deepEqual(await h.axeSerious(page, "#sectionRequests"), []);
    await card.scrollIntoViewIfNeeded();
    await h.screenshot(page, `console-requests-${width(viewport)}`);
    await context.close();
  }

  const { context, page } = await h.openPage(browser, ql, { clipboard: false });
  await page.goto(ql.url + "/");
  const card = page.locator("#sectionRequests");
  const row = (address) => card.locator(".request-row").filter({ hasText: address });
  await row(VISITORS[1280]).waitFor();
  // An administrator may approve for good; this one lets the visitor in for
  // an hour.
  assert.deepEqual(await row(VISITORS[1280]).locator("select option").allInnerTexts(),
    ["1 hour", "8 hours", "1 day", "7 days", "Permanent"]);
  await row(VISITORS[1280]).getByLabel(`How long to let ${VISITORS[1280]} to web in`).selectOption("1h");
  await row(VISITORS[1280]).getByRole("button", { name: "Approve" }).click();
  await h.expectToast(page, "Request approved", "success");
  await h.until(async () => (await row(VISITORS[1280]).count()) === 0, "the approved row to go");
  assert.equal(await page.locator("#requestCount").textContent(), "1 access request");
  const check = (ip) => ql.request("GET", "/api/auth/check?proxy=web", undefined, { "X-Real-IP": ip });
  assert.equal((await check(VISITORS[1280])).status, 200);

  await row(VISITORS[390]).getByRole("button", { name: "Refuse" }).click();
  await h.expectToast(page, "Request refused", "success");
  await card.waitFor({ state: "hidden" });
  assert.equal(await page.locator("#requestCount").isHidden(), true);
  assert.equal((await check(VISITORS[390])).status, 403);
  assert.deepEqual(await h.problems(page), []);
  await context.close();
});
