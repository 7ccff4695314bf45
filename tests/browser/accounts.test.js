// A second administrator from the users file: signs in with a TOTP code,
// makes an API key in the Keys card, and finds their name in Activity; on
// a desktop and on a phone.
"use strict";
const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const crypto = require("node:crypto");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const { spawnSync } = require("node:child_process");
const h = require("./lib/harness");

const BIN = process.env.QUAYLOCK_BIN || path.join(__dirname, "../../build/asan/quaylock");
const PASSWORD = "Zq-correct-horse-7";
let dir;
let secret;
let ql;
let browser;

function user(...args) {
  const done = spawnSync(path.resolve(BIN), ["user", ...args, "--file", path.join(dir, "users.json")],
    { input: PASSWORD + "\n", encoding: "utf8" });
  if (done.status !== 0) throw new Error("quaylock user " + args.join(" ") + ": " + done.stderr);
  return done.stdout;
}

// RFC 6238's code of a base32 secret for a time step.
function totp(base32, step) {
  const alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  let bits = "";
  for (const c of base32) bits += alphabet.indexOf(c).toString(2).padStart(5, "0");
  const key = Buffer.from(bits.match(/.{8}/g).map((b) => parseInt(b, 2)));
  const counter = Buffer.alloc(8);
  counter.writeBigUInt64BE(BigInt(step));
  const mac = crypto.createHmac("sha1", key).update(counter).digest();
  const offset = mac[mac.length - 1] & 0x0f;
  return String((mac.readUInt32BE(offset) & 0x7fffffff) % 1000000).padStart(6, "0");
}

before(async () => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), "quaylock-accounts-"));
  user("add", "alice");
  user("add", "carol");
  secret = user("totp", "carol").split("\n")[1];
  ql = await new h.Quaylock({ USERS_FILE: path.join(dir, "users.json") }).start();
  browser = await h.launchBrowser();
});
after(async () => {
  if (browser) await browser.close();
  if (ql) await ql.stop();
  fs.rmSync(dir, { recursive: true, force: true });
});

// Each viewport takes a step of its own: a code is taken once.
let nextStep = Math.floor(Date.now() / 30000) - 1;

for (const [name, viewport] of [["desktop", h.DESKTOP], ["phone", h.PHONE]]) {
  test(`carol signs in with her code, makes a key and sees her name in Activity (${name})`, async () => {
    const { context, page } = await h.openPage(browser, ql, { viewport });
    await page.goto(ql.url + "/login");
    await page.getByLabel("Username").fill("carol");
    await page.getByLabel("Password").fill(PASSWORD);
    await page.getByRole("button", { name: "Sign in", exact: true }).click();
    await page.locator("#err").getByText("TOTP code required").waitFor();
    const code = page.getByLabel("Authentication code");
    await code.fill("000000" === totp(secret, nextStep + 1) ? "000001" : "000000");
    await page.getByRole("button", { name: "Sign in", exact: true }).click();
    await page.locator("#err").getByText("Invalid or already used TOTP code").waitFor();
    nextStep = Math.max(nextStep + 1, Math.floor(Date.now() / 30000) - 1);
    await code.fill(totp(secret, nextStep));
    await page.getByRole("button", { name: "Sign in", exact: true }).click();
    await page.waitForURL(ql.url + "/");
    assert.equal(await page.locator("#scopedBadge").textContent(), "carol");

    await page.locator("#sectionKeys").waitFor();
    await page.getByLabel("Key name").fill("deploy-" + name);
    await page.getByRole("button", { name: "Create key" }).click();
    const shown = page.locator("#keySecret");
    await shown.waitFor();
    const made = /ql_[0-9a-f]{64}/.exec(await shown.textContent())[0];
    await page.locator("#keyList").getByText("deploy-" + name).waitFor();
    // The key works for a script, and is not in the listing.
    const list = await fetch(ql.url + "/api/list", { headers: { Authorization: "Bearer " + made } });
    assert.equal(list.status, 200);
    const keys = await (await fetch(ql.url + "/api/keys", { headers: { Authorization: "Bearer " + made } })).text();
    assert.ok(!keys.includes(made));

    const first = page.locator("#activityList .activity-row").first();
    await first.filter({ hasText: "carol made the API key deploy-" + name }).waitFor();
    await h.screenshot(page, "accounts-" + name);
    assert.deepEqual(await h.axeSerious(page, "#sectionKeys"), []);
    assert.deepEqual(await h.problems(page), []);
    await context.close();
  });
}
