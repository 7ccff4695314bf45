// A rule's hosts in the console: set in the rule's dialog, refused with the
// server's reason, shown in the rule list.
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

const row = (page, name) => page.locator(".rule-row").filter({ has: page.locator(".rule-name", { hasText: new RegExp(`^${name}$`) }) });

test("hosts: saved from the dialog, refused naming the value, listed with the rule", async () => {
  await ql.addRule("web", { ipWhitelist: true, caddyAuth: true });
  await ql.addRule("api", { caddyAuth: true });
  const { context, page } = await h.openPage(browser, ql);
  try {
    await page.goto(ql.url + "/");
    await row(page, "web").getByRole("button", { name: "Manage" }).click();
    const dialog = page.locator("#whitelistModal");
    await dialog.waitFor({ state: "visible" });
    const field = page.getByLabel("Hosts");
    assert.equal(await field.inputValue(), "");
    await field.fill("Web.Example, *.web.example  web.example");
    await page.locator("#whitelistModalHostsSave").click();
    await h.expectToast(page, "Saved", "success");
    assert.deepEqual((await ql.rule("web")).hosts, ["web.example", "*.web.example"]);
    assert.equal(await field.inputValue(), "web.example, *.web.example");
    assert.match(await row(page, "web").textContent(), /hosts web\.example, \*\.web\.example/);

    await field.fill("web.example:8080");
    await page.locator("#whitelistModalHostsSave").click();
    await h.expectToast(page, 'hosts: "web.example:8080" is not a host name or *.name', "error");
    assert.deepEqual((await ql.rule("web")).hosts, ["web.example", "*.web.example"]);
    assert.deepEqual(await h.axeSerious(page, "#whitelistModal"), []);
    await page.keyboard.press("Escape");

    // Another rule may not take a host the first lists.
    await row(page, "api").getByRole("button", { name: "Manage" }).click();
    await dialog.waitFor({ state: "visible" });
    await field.fill("web.example");
    await page.locator("#whitelistModalHostsSave").click();
    await h.expectToast(page, "host already used by rule web: web.example", "error");
    assert.equal((await ql.rule("api")).hosts, undefined);
    // The two refusals are the 400s the browser logs; nothing else went wrong.
    const bad = (await h.problems(page)).filter((p) => !/status of 400 \(Bad Request\)/.test(p));
    assert.deepEqual(bad, []);
  } finally {
    await context.close();
  }
});
