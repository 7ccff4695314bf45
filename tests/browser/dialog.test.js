// The rule manage dialog: sections, explanations, addresses, countries,
// token rotation and the copies of the token.
"use strict";
const { execFileSync } = require("node:child_process");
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

async function openDialog(name, opts) {
  const { context, page } = await h.openPage(browser, ql, opts);
  await page.goto(ql.url + "/");
  const r = page.locator(".rule-row").filter({ has: page.locator(".rule-name", { hasText: new RegExp(`^${name}$`) }) });
  await r.getByRole("button", { name: "Manage" }).click();
  await page.locator("#whitelistModal").waitFor({ state: "visible" });
  return { context, page };
}

test("one title form; the sections and explanations follow the rule's switches", async () => {
  await ql.addRule("both", { ipWhitelist: true, geoRestrict: true });
  await ql.addRule("geo-only", { geoRestrict: true });
  await ql.addRule("ip-only", { ipWhitelist: true });
  await ql.addRule("caddy-only", {});
  await ql.request("POST", "/api/rule/caddy-auth", { name: "caddy-only", enabled: true });
  const cases = [
    ["both", { token: true, countries: true, ips: true, rotate: true, both: true }],
    ["geo-only", { token: false, countries: true, ips: false, rotate: false, both: false }],
    // The countries are at hand with Geo Restrict off too, marked as not in force.
    ["ip-only", { token: true, countries: true, geoOff: true, ips: true, rotate: true, both: false }],
    ["caddy-only", { token: false, countries: true, geoOff: true, ips: false, rotate: false, both: false }],
  ];
  for (const [name, shown] of cases) {
    const { context, page } = await openDialog(name);
    assert.equal(await page.locator("#whitelistModalTitle").textContent(), `Rule – ${name}`);
    const ids = { token: "#whitelistModalTokenBlock", countries: "#whitelistModalCountryAdminBlock",
      geoOff: "#whitelistModalGeoOff", ips: "#whitelistModalIPBlock", rotate: "#whitelistModalRotateWrap",
      both: "#whitelistModalBothHint" };
    for (const [k, id] of Object.entries(ids)) {
      assert.equal(await page.locator(id).isVisible(), !!shown[k], `${name} ${k}`);
    }
    assert.equal(await page.locator("#whitelistModalCountryScopedBlock").isVisible(), false);
    if (shown.both) {
      assert.match(await page.locator("#whitelistModalBothHint").textContent(), /must be listed and be in an allowed country/);
      // The geolocation line names the real source: here it is off.
      assert.equal(await page.locator("#whitelistModalGeoSource").textContent(),
        "Geolocation is off (GEO_DISABLE=1): countries are not checked until it is on again.");
    }
    // Closed by the close button, by the backdrop, and by Escape.
    const close = [
      () => page.getByRole("button", { name: "Close" }).click(),
      () => page.mouse.click(5, 5),
      () => page.keyboard.press("Escape"),
    ][cases.findIndex((c) => c[0] === name) % 3];
    await close();
    await page.locator("#whitelistModal").waitFor({ state: "hidden" });
    await context.close();
  }
});

test("addresses: the client IPv4 is suggested, added, refused and removed", async () => {
  await ql.addRule("addr", { ipWhitelist: true });
  const { context, page } = await openDialog("addr");
  const field = page.locator("#whitelistModalAddIP");
  assert.equal(await page.locator("#whitelistModalIPList").textContent(), "No addresses in the allowlist");
  assert.equal(await field.inputValue(), "127.0.0.1");
  assert.equal(await field.evaluate((el) => el.classList.contains("prefill")), true);
  await page.getByRole("button", { name: "Add IP" }).click();
  await page.locator("#whitelistModalIPList").getByText("127.0.0.1").waitFor();
  assert.deepEqual((await ql.rule("addr")).ips.map((e) => e.ip), ["127.0.0.1"]);
  // The time it was added is shown.
  assert.ok((await page.locator("#whitelistModalIPList .entry-meta").count()) >= 1);

  await page.getByRole("button", { name: "Add IP" }).click();
  await h.expectToast(page, "Already in the allowlist", "success");

  await field.fill("");
  await field.press("Enter");
  await h.expectToast(page, "Enter an IP address", "error");
  await field.fill("not-an-ip");
  await field.press("Enter");
  await page.locator("#toast.show.error").waitFor();
  assert.equal(await field.inputValue(), "not-an-ip");

  await field.fill("2001:db8::/32");
  await field.press("Enter");
  await page.locator("#whitelistModalIPList").getByText("2001:db8::/32").waitFor();
  await page.getByRole("button", { name: "Remove 127.0.0.1" }).click();
  await page.locator("#whitelistModalIPList").getByText("127.0.0.1").waitFor({ state: "detached" });
  assert.deepEqual((await ql.rule("addr")).ips.map((e) => e.ip), ["2001:db8::/32"]);

  // An address added elsewhere shows up when the tab is visible again.
  await ql.request("POST", "/api/ip/add", { name: "addr", ip: "192.0.2.9" });
  await page.evaluate(() => document.dispatchEvent(new Event("visibilitychange")));
  await page.locator("#whitelistModalIPList").getByText("192.0.2.9").waitFor();
  assert.deepEqual(await h.problems(page), []);
  await context.close();
});

test("countries: by name, code, prefix and Enter, or a click; errors say what was typed", async () => {
  await ql.addRule("geo", { ipWhitelist: true, geoRestrict: true });
  await ql.request("POST", "/api/ip/add", { name: "geo", ip: "203.0.113.50" });
  const { context, page } = await openDialog("geo");
  const search = page.locator("#whitelistModalCountrySearch");
  const list = page.locator("#whitelistModalCountryList");
  const stored = async () => (await ql.rule("geo")).allowedCountries;
  assert.equal(await list.textContent(), "No countries configured — add at least one");
  assert.equal(await page.locator("#whitelistModalSingleHint").isVisible(), false);

  // A full name and the Add button.
  await search.fill("Germany");
  await page.locator("#whitelistModalCountryAdd").click();
  await list.getByText("Germany (DE)").waitFor();
  assert.equal(await search.inputValue(), "");
  // With countries set, the dialog says why networks and private addresses
  // cannot be added.
  assert.match(await page.locator("#whitelistModalSingleHint").textContent(),
    /only single public addresses can be added: a network or a private address has no one country/);

  // A prefix and Enter take the first match; a code is a code.
  for (const [typed, label] of [["neth", "Netherlands (NL)"], ["at", "Austria (AT)"], ["united k", "United Kingdom (GB)"]]) {
    await search.fill(typed);
    await search.press("Enter");
    await list.getByText(label).waitFor();
  }
  // A click on a suggestion adds it at once.
  await search.fill("swi");
  await page.getByRole("option", { name: "Switzerland (CH)" }).click();
  await list.getByText("Switzerland (CH)").waitFor();
  assert.equal(await page.evaluate(() => document.activeElement.id), "whitelistModalCountrySearch");
  assert.deepEqual(await stored(), ["DE", "NL", "AT", "GB", "CH"]);

  await search.fill("de");
  await search.press("Enter");
  await h.expectToast(page, "Germany (DE) is already in the list", "success");
  await search.fill("Narnia");
  await search.press("Enter");
  await h.expectToast(page, "No country matches “Narnia”", "error");
  assert.equal(await search.inputValue(), "Narnia");

  await page.getByRole("button", { name: "Remove Germany (DE)" }).click();
  await list.getByText("Germany (DE)").waitFor({ state: "detached" });
  assert.deepEqual(await stored(), ["NL", "AT", "GB", "CH"]);
  assert.deepEqual(await h.problems(page), []);
  await context.close();
});

for (const viewport of [h.DESKTOP, h.PHONE]) {
  const width = viewport.width < 600 ? "phone" : "desktop";
  test(`Geo Restrict off keeps the countries, greyed and at hand; on without countries asks first (${width})`, async () => {
    const kept = `kept-${width}`, none = `none-${width}`;
    await ql.addRule(kept, { ipWhitelist: true });
    await ql.request("POST", "/api/rule/countries", { name: kept, countries: ["DE", "AT"] });
    await ql.addRule(none, {});
    const { context, page } = await h.openPage(browser, ql, { viewport });
    await page.goto(ql.url + "/");
    const row = (name) => page.locator(".rule-row").filter({ has: page.locator(".rule-name", { hasText: new RegExp(`^${name}$`) }) });

    await row(kept).getByLabel("Geo Restrict").uncheck();
    await row(kept).locator(".geo-off").waitFor();
    assert.equal(await row(kept).locator(".rule-summary").textContent(),
      "0 addresses · DE, AT (not enforced while Geo Restrict is off)");
    const stored = await ql.rule(kept);
    assert.deepEqual([stored.geoRestrict, stored.allowedCountries], [false, ["DE", "AT"]]);
    await h.screenshot(page, `geo-off-row-${width}`);
    await row(kept).getByRole("button", { name: "Manage" }).click();
    await page.locator("#whitelistModal").waitFor({ state: "visible" });
    assert.equal(await page.locator("#whitelistModalCountryAdminBlock").evaluate((el) => el.classList.contains("countries-off")), true);
    assert.deepEqual(await page.locator("#whitelistModalCountryList .entry").allTextContents(), ["Germany (DE)✕", "Austria (AT)✕"]);
    assert.equal(await page.locator("#whitelistModalGeoOff").textContent(),
      "Kept, but not enforced while Geo Restrict is off; a change to the list turns it on.");
    await page.locator("#whitelistModalCountrySearch").focus();
    assert.equal(await page.evaluate(() => document.activeElement.id), "whitelistModalCountrySearch");
    await page.locator("#whitelistModalClose").focus();
    await page.locator("#whitelistModalCountryDropdown").waitFor({ state: "hidden" });
    assert.deepEqual(await h.axeSerious(page, "#whitelistModal"), []);
    await h.screenshot(page, `geo-off-dialog-${width}`);
    await page.keyboard.press("Escape");
    await page.locator("#whitelistModal").waitFor({ state: "hidden" });

    // On again with its countries: nothing to ask.
    await row(kept).getByLabel("Geo Restrict").check();
    await h.until(async () => (await ql.rule(kept)).geoRestrict === true, "Geo Restrict on");
    assert.equal(await page.getByRole("alertdialog").isVisible(), false);

    // Without countries: asked first; Cancel leaves it off.
    const ask = page.getByRole("alertdialog");
    await row(none).getByLabel("Geo Restrict").click();
    await ask.waitFor();
    assert.equal(await page.locator("#confirmMessage").textContent(),
      "This rule has no countries yet: nobody will pass until countries are set (under Manage).");
    assert.deepEqual(await h.axeSerious(page, "#confirmModal"), []);
    await h.screenshot(page, `geo-confirm-${width}`);
    await ask.getByRole("button", { name: "Cancel" }).click();
    await ask.waitFor({ state: "hidden" });
    assert.equal(await row(none).getByLabel("Geo Restrict").isChecked(), false);
    assert.equal((await ql.rule(none)).geoRestrict, false);
    await row(none).getByLabel("Geo Restrict").click();
    await ask.getByRole("button", { name: "Turn on" }).click();
    await h.until(async () => (await ql.rule(none)).geoRestrict === true, "Geo Restrict on");
    assert.deepEqual(await h.problems(page), []);
    await context.close();
  });

  test(`removing an address: gone at once, Undo by keyboard puts it back with its expiry (${width})`, async () => {
    const name = `undo-${width}`;
    await ql.addRule(name, { ipWhitelist: true });
    await ql.request("POST", "/api/ip/add", { name, ip: "203.0.113.60", ttl: "8h" });
    await ql.request("POST", "/api/ip/add", { name, ip: "203.0.113.61" });
    const expiresAt = (await ql.rule(name)).ips.find((e) => e.ip === "203.0.113.60").expiresAt;
    const { context, page } = await openDialog(name, { viewport });
    const list = page.locator("#whitelistModalIPList");
    await list.getByText("203.0.113.61").waitFor();
    await page.getByRole("button", { name: "Remove 203.0.113.60" }).focus();
    await page.keyboard.press("Enter");
    await list.getByText("203.0.113.60").waitFor({ state: "detached" });
    assert.deepEqual((await ql.rule(name)).ips.map((e) => e.ip), ["203.0.113.61"]);
    await h.expectToast(page, `Removed 203.0.113.60 from ${name}`, "success");
    // The keyboard went on to the next row; the notice's Undo is the stop
    // after the dialog's Close.
    assert.equal(await page.evaluate(() => document.activeElement.getAttribute("aria-label")), "Remove 203.0.113.61");
    await h.screenshot(page, `undo-${width}`);
    await page.locator("#whitelistModalClose").focus();
    await page.keyboard.press("Tab");
    assert.equal(await page.evaluate(() => document.activeElement.textContent), "Undo");
    await page.keyboard.press("Enter");
    await list.getByText("203.0.113.60").waitFor();
    await h.expectToast(page, `Put back 203.0.113.60 in ${name}`, "success");
    const back = (await ql.rule(name)).ips.find((e) => e.ip === "203.0.113.60");
    assert.equal(back && back.expiresAt, expiresAt);
    assert.deepEqual(await h.problems(page), []);
    await context.close();
  });
}

test("token rotation asks first, then shows the new token", async () => {
  await ql.addRule("rot", { ipWhitelist: true });
  const before_ = (await ql.rule("rot")).token;
  const { context, page } = await openDialog("rot");
  assert.equal(await page.locator("#whitelistModalToken").textContent(), before_);
  await page.getByRole("button", { name: "Rotate token" }).click();
  const confirm = page.getByRole("alertdialog");
  await confirm.waitFor();
  assert.equal(await page.locator("#confirmMessage").textContent(), "Users must use the new token to add their own address.");
  await page.keyboard.press("Escape");
  await confirm.waitFor({ state: "hidden" });
  // Escape closed only the confirmation.
  assert.equal(await page.locator("#whitelistModal").isVisible(), true);
  assert.equal((await ql.rule("rot")).token, before_);

  await page.getByRole("button", { name: "Rotate token" }).click();
  await confirm.getByRole("button", { name: "Rotate" }).click();
  await page.waitForFunction((old) => document.getElementById("whitelistModalToken").textContent !== old, before_);
  const after_ = (await ql.rule("rot")).token;
  assert.notEqual(after_, before_);
  assert.equal(await page.locator("#whitelistModalToken").textContent(), after_);
  await context.close();
});

test("the copies: the raw token, a curl command that works, a PowerShell command", async () => {
  await ql.addRule("copy", { ipWhitelist: true });
  const token = (await ql.rule("copy")).token;
  const { context, page } = await openDialog("copy");
  const clip = () => page.evaluate(() => navigator.clipboard.readText());
  const body = `'{"token":"${token}"}'`;
  await page.getByRole("button", { name: "Copy token" }).click();
  await h.expectToast(page, "Token copied", "success");
  assert.equal(await clip(), token);

  await page.getByRole("button", { name: "Copy curl" }).click();
  await h.expectToast(page, "curl command copied", "success");
  const curl = await clip();
  assert.equal(curl, `curl -sS --fail-with-body -H 'Content-Type: application/json' -d ${body} ${ql.url}/api/public/whitelist`);
  // Run as a user would: it adds the address it is run from.
  const out = JSON.parse(execFileSync("sh", ["-c", curl], { encoding: "utf8" }));
  assert.deepEqual(out, { ip: "127.0.0.1", ok: true, proxyName: "copy" });
  assert.deepEqual((await ql.rule("copy")).ips.map((e) => e.ip), ["127.0.0.1"]);

  await page.getByRole("button", { name: "Copy PowerShell" }).click();
  await h.expectToast(page, "PowerShell command copied", "success");
  assert.equal(await clip(), `Invoke-RestMethod -Method Post -Uri '${ql.url}/api/public/whitelist' ` +
    `-ContentType 'application/json' -Body ${body}`);

  // The address users reach the service at may differ from the console's.
  await page.evaluate(() => localStorage.setItem("quaylock_cmd_server_url", " https://allow.example.net/ "));
  await page.getByRole("button", { name: "Copy curl" }).click();
  await h.expectToast(page, "curl command copied", "success");
  assert.ok((await clip()).endsWith(" https://allow.example.net/api/public/whitelist"));
  await context.close();

  // Without the asynchronous clipboard (plain HTTP) the page copies through
  // a hidden text area.
  const plain = await h.openPage(browser, ql);
  await plain.context.addInitScript(() => {
    Object.defineProperty(window, "isSecureContext", { value: false });
  });
  const p = plain.page;
  await p.goto(ql.url + "/");
  await p.locator(".rule-row", { hasText: "copy" }).getByRole("button", { name: "Manage" }).click();
  const used = await p.evaluate(() => {
    let n = 0;
    const orig = document.execCommand.bind(document);
    document.execCommand = (c) => { if (c === "copy") n++; window.__copies = n; return orig(c); };
    return true;
  });
  assert.ok(used);
  await p.getByRole("button", { name: "Copy token" }).click();
  await h.expectToast(p, "Token copied", "success");
  assert.equal(await p.evaluate(() => window.__copies), 1);
  assert.equal(await p.evaluate(() => navigator.clipboard.readText()), token);
  assert.equal(await p.locator("textarea").count(), 0);
  await plain.context.close();
});

test("manage dialog: accessible, desktop and phone", async () => {
  await ql.addRule("office-vpn", { ipWhitelist: true, geoRestrict: true });
  await ql.request("POST", "/api/ip/add", { name: "office-vpn", ip: "203.0.113.7" });
  await ql.request("POST", "/api/ip/add", { name: "office-vpn", ip: "198.51.100.23" });
  await ql.request("POST", "/api/rule/countries", { name: "office-vpn", countries: ["DE", "NL"] });
  for (const [vp, name] of [[h.DESKTOP, "manage-dialog-desktop"], [h.PHONE, "manage-dialog-phone"]]) {
    const { context, page } = await openDialog("office-vpn", { viewport: vp });
    await page.locator("#whitelistModalIPList").getByText("203.0.113.7").waitFor();
    await page.evaluate(() => document.fonts.ready);
    assert.deepEqual(await h.axeSerious(page, "#whitelistModal"), []);
    await page.locator("#whitelistModalCountrySearch").focus();
    await page.locator("#whitelistModalCountryDropdown").getByRole("option").first().waitFor();
    assert.deepEqual(await h.axeSerious(page, "#whitelistModal"), []);
    await page.locator("#whitelistModalTitle").click();
    await page.waitForTimeout(300);
    // The whole token shows.
    const token = page.locator("#whitelistModalToken");
    assert.equal(await token.evaluate((el) => el.scrollWidth <= el.clientWidth), true);
    await h.screenshot(page, name, { docs: vp === h.DESKTOP });
    assert.deepEqual(await h.problems(page), []);
    await context.close();
  }
});
