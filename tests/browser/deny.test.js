// The access-denied page as a refused visitor sees it behind Caddy: their
// address and the time, and a button that copies both for the administrator.
"use strict";
const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const h = require("./lib/harness");

let ql;
let browser;

before(async () => {
  ql = await new h.Quaylock({}).start();
  await ql.addRule("web", { ips: ["10.0.0.1"], ipWhitelist: true });
  for (const [path, body] of [["/api/rule/caddy-auth", { name: "web", enabled: true }],
                              ["/api/settings", { trustedProxies: ["127.0.0.1"] }]]) {
    const r = await ql.request("POST", path, body);
    if (!r.json || r.json.ok !== true) throw new Error(path + ": " + r.text);
  }
  browser = await h.launchBrowser();
});
after(async () => {
  if (browser) await browser.close();
  if (ql) await ql.stop();
});

for (const viewport of [h.DESKTOP, h.PHONE]) {
  test(`the refused visitor's address and time, copied at once (${viewport.width}px)`, async () => {
    const { context, page } = await h.openPage(browser, ql, { viewport });
    await page.setExtraHTTPHeaders({ "X-Real-IP": "198.51.100.23" });
    const res = await page.goto(ql.url + "/api/auth/check?proxy=web");
    assert.equal(res.status(), 403);
    assert.equal(await page.locator("#visitor-ip").textContent(), "198.51.100.23");
    const time = await page.locator("#visitor-time").textContent();
    assert.match(time, /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC$/);

    // The console's font, carried by the page itself; the address large, and
    // taken whole by one click.
    await page.evaluate(() => document.fonts.ready);
    assert.deepEqual(await page.evaluate(() => [...document.fonts].map((f) => [f.family, f.status])), [["DM Sans", "loaded"]]);
    const ip = await page.locator("#visitor-ip").evaluate((el) => {
      const st = getComputedStyle(el);
      return { size: parseFloat(st.fontSize), select: st.userSelect, width: el.getBoundingClientRect().width };
    });
    assert.ok(ip.size >= 24 && ip.select === "all", JSON.stringify(ip));
    await page.locator("#visitor-ip").click();
    assert.equal(await page.evaluate(() => String(getSelection())), "198.51.100.23");
    await page.evaluate(() => getSelection().removeAllRanges());

    await page.getByRole("button", { name: "Copy" }).click();
    await page.getByRole("button", { name: "Copied" }).waitFor();
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()),
                 `Address: 198.51.100.23\nTime: ${time}`);
    assert.deepEqual(await h.axeSerious(page), []);
    assert.deepEqual(await h.problems(page), []);
    await h.screenshot(page, `deny-${viewport.width < 600 ? "phone" : "desktop"}`);
    await context.close();
  });
}
