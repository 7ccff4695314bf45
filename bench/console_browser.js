// The console in Chromium at 10,000 rules, one of them of 100,000 entries:
// how soon after the page is opened the rules show and the search box takes
// a key, how long from a key in the search box to its rows, and how soon
// Manage on the big rule shows its first entries. Medians of several runs,
// timed in the page (performance.now(), from the start of navigation or the
// event's own time). The release binary on loopback; Debian's Chromium
// driven by the browser tests' playwright-core.
"use strict";
const path = require("node:path");

process.env.QUAYLOCK_BIN = process.env.QUAYLOCK_BIN || path.join(__dirname, "../build/release/quaylock");
const h = require("../tests/browser/lib/harness");

const RULES = 10000;
const BIG = "svc-05000";
const BIG_ENTRIES = 100000;
const RUNS = Number(process.env.BENCH_BROWSER_RUNS || 5);

function fixture() {
  const proxies = {};
  const at = "2026-01-01T00:00:00Z";
  for (let r = 0; r < RULES; r++) {
    const ips = [0, 1, 2].map((i) => ({ ip: `10.${r >> 8}.${r & 255}.${i}`, addedAt: at, location: "Town, Region, Country" }));
    proxies[`svc-${String(r).padStart(5, "0")}`] = { ips, ipWhitelist: r % 2 === 0, caddyAuth: r % 3 === 0,
      token: r.toString(16).padStart(48, "0") };
  }
  proxies[BIG].ips = Array.from({ length: BIG_ENTRIES }, (_, i) => ({
    ip: `172.${16 + (i >> 16)}.${(i >> 8) & 255}.${i & 255}`, addedAt: at, location: "Town, Region, Country" }));
  return proxies;
}

const median = (xs) => { const s = [...xs].sort((a, b) => a - b); return s[Math.floor(s.length / 2)]; };

// Marks kept by the page from its first byte: when the first rule row was
// drawn, when each key was handled, and the long tasks.
function instrument() {
  window.__bench = { rowsAt: null, keyAt: [], longest: 0 };
  new MutationObserver(() => {
    if (window.__bench.rowsAt === null && document.querySelector(".rule-row")) window.__bench.rowsAt = performance.now();
  }).observe(document, { subtree: true, childList: true });
  document.addEventListener("keydown", (e) => window.__bench.keyAt.push({ at: e.timeStamp, handled: performance.now() }), true);
  try {
    new PerformanceObserver((list) => {
      for (const t of list.getEntries()) window.__bench.longest = Math.max(window.__bench.longest, t.duration);
    }).observe({ type: "longtask" });
  } catch (_) { /* no long-task timing: reported as 0 */ }
}

// Resolves to performance.now() once #ruleCount (or `sel`) reads `text`.
function textAt(page, sel, text) {
  return page.evaluate(([s, t]) => new Promise((resolve) => {
    const done = () => document.querySelector(s) && document.querySelector(s).textContent === t;
    if (done()) return resolve(performance.now());
    const mo = new MutationObserver(() => { if (done()) { mo.disconnect(); resolve(performance.now()); } });
    mo.observe(document.body, { subtree: true, childList: true, characterData: true });
  }), [sel, text]);
}

async function main() {
  const ql = new h.Quaylock({});
  ql.writePolicy(fixture());
  await ql.start();
  const browser = await h.launchBrowser();
  const load = [], usable = [], typed = [], entered = [], manage = [];
  let longest = 0, elements = 0, height = 0;
  try {
    for (let run = 0; run < RUNS; run++) {
      const { context, page } = await h.openPage(browser, ql);
      await context.addInitScript(instrument);
      await page.goto(ql.url + "/", { waitUntil: "commit" });
      await page.locator(".rule-row").first().waitFor();
      const search = page.locator("#ruleSearch");
      await search.press("s");
      await page.waitForFunction(() => window.__bench.keyAt.length > 0);
      const marks = await page.evaluate(() => window.__bench);
      load.push(marks.rowsAt);
      usable.push(marks.keyAt[0].handled);
      if (run === 0) {
        elements = await page.evaluate(() => document.getElementsByTagName("*").length);
        height = await page.evaluate(() => document.documentElement.scrollHeight);
      }
      await textAt(page, "#ruleCount", "1–50 of 10,000 rules match “s”");

      // One key more, typed: the rows follow after the pause in typing.
      for (const [key, text] of [["v", "1–50 of 10,000 rules match “sv”"], ["c", "1–50 of 10,000 rules match “svc”"]]) {
        const shown = textAt(page, "#ruleCount", text);
        await search.press(key);
        const at = await shown;
        const k = await page.evaluate(() => window.__bench.keyAt[window.__bench.keyAt.length - 1].at);
        typed.push(at - k);
      }
      // A whole query and Enter: the rows without the pause.
      for (const [q, text] of [["svc-0999", "10 rules match “svc-0999”"], ["svc-05", "1–50 of 1,000 rules match “svc-05”"]]) {
        await search.fill(q);
        const shown = textAt(page, "#ruleCount", text);
        await search.press("Enter");
        const at = await shown;
        const k = await page.evaluate(() => window.__bench.keyAt[window.__bench.keyAt.length - 1].at);
        entered.push(at - k);
      }
      longest = Math.max(longest, await page.evaluate(() => window.__bench.longest));

      // Manage on the rule of 100,000 entries: from the click to its first page.
      await search.fill(BIG);
      const one = textAt(page, "#ruleCount", `1 rule matches “${BIG}”`);
      await search.press("Enter");
      await one;
      const button = page.locator(".rule-row", { hasText: BIG }).getByRole("button", { name: "Manage" });
      await page.evaluate(() => {
        window.__clickAt = null;
        document.addEventListener("click", (e) => { window.__clickAt = e.timeStamp; }, { capture: true, once: true });
      });
      const opened = textAt(page, "#whitelistModalEntryCount", "1–25 of 100,000 entries");
      await button.click();
      const at = await opened;
      manage.push(at - (await page.evaluate(() => window.__clickAt)));
      await context.close();
    }
  } finally {
    await browser.close();
    await ql.stop();
  }
  const ms = (v) => `${Math.round(v)} ms`.padStart(8);
  const n = (v) => v.toLocaleString("en");
  const line = (what, v, target) => console.log(`  ${what.padEnd(44)}${ms(v)}   ${target}`);
  console.log(`Console in Chromium, ${n(RULES)} rules, one of ${n(BIG_ENTRIES)} entries (median of ${RUNS}; targets in parentheses):`);
  line("rules shown after opening the page", median(load), "(1000 ms)");
  line("search box takes its first key", median(usable), "(1000 ms)");
  line("a key typed to its rows", median(typed), "(150 ms, the pause in typing included)");
  line("Enter to its rows", median(entered), "(150 ms)");
  console.log(`  ${"longest task while loading and typing".padEnd(44)}${longest > 0 ? ms(longest) : "none of 50 ms or more"}`);
  line(`Manage on ${n(BIG_ENTRIES)} entries to its first page`, median(manage), "(1000 ms)");
  console.log(`  page: ${n(elements)} elements, ${n(height)} px tall`);
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
