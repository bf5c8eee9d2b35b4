// A headless Chromium (Debian's, /usr/bin/chromium unless OSTREL_CHROMIUM
// names another) driven through Playwright for the instrument page's tests:
// one JSON request a line on standard input, one JSON answer a line on
// standard output ({"id", "value"} or {"id", "error"}). The tests (Python, in
// tests/cli/web_browser.py) own the server and the device; this only acts in
// the browser and says what it sees.
import { createInterface } from "node:readline";
import { chromium } from "playwright-core";

const executablePath = process.env.OSTREL_CHROMIUM || "/usr/bin/chromium";
// Chromium's sandbox cannot start as root; anyone else keeps it.
const args = process.getuid && process.getuid() === 0 ? ["--no-sandbox"] : [];
const browser = await chromium.launch({ executablePath, headless: true, args });

const pages = new Map();     // name -> {context, page, errors}
const byTestid = (testid) => `[data-testid="${testid}"]`;

async function page(name = "main") {
  const found = pages.get(name);
  if (!found) throw new Error(`no page ${name}: open it first`);
  return found;
}

const operations = {
  async open({ name = "main", url, width = 1280, height = 800 }) {
    const old = pages.get(name);
    if (old) await old.context.close();
    const context = await browser.newContext({ viewport: { width, height }, acceptDownloads: true });
    // The page's own origin may write the clipboard, as a person's browser lets a page on localhost.
    await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: new URL(url).origin });
    const opened = { context, page: await context.newPage(), errors: [] };
    opened.page.on("pageerror", (error) => opened.errors.push(String(error)));
    opened.page.on("console", (message) => {
      // The browser's own request for /favicon.ico (the page has none) is no fault of the page's.
      if (message.type() === "error" && !message.location().url.endsWith("/favicon.ico")) {
        opened.errors.push(message.text());
      }
    });
    pages.set(name, opened);
    await opened.page.goto(url);
    return opened.page.url();
  },
  async close({ name = "main" }) {
    const found = await page(name);
    pages.delete(name);
    await found.context.close();
    return null;
  },
  // Waits until the element's text (or attribute `attr`) matches the regular
  // expression `matches`, and answers it.
  async wait({ name, testid, matches, attr = null, timeout }) {
    const { page: p } = await page(name);
    const handle = await p.waitForFunction(({ selector, source, attr }) => {
      const element = document.querySelector(selector);
      if (!element) return false;
      const value = attr === null ? element.textContent : element.getAttribute(attr);
      return value !== null && new RegExp(source).test(value) ? value : false;
    }, { selector: byTestid(testid), source: matches, attr }, { timeout, polling: "raf" });
    return handle.jsonValue();
  },
  async text({ name, testid, timeout }) {
    const { page: p } = await page(name);
    return p.locator(byTestid(testid)).textContent({ timeout });
  },
  async texts({ name, selector }) {
    const { page: p } = await page(name);
    return p.locator(selector).allTextContents();
  },
  async attributes({ name, selector, attr }) {
    const { page: p } = await page(name);
    return p.locator(selector).evaluateAll((elements, attr) => elements.map((e) => e.getAttribute(attr)), attr);
  },
  async click({ name, testid, timeout }) {
    const { page: p } = await page(name);
    await p.locator(byTestid(testid)).click({ timeout });
    return null;
  },
  async fill({ name, testid, value, timeout }) {
    const { page: p } = await page(name);
    await p.locator(byTestid(testid)).fill(value, { timeout });
    return null;
  },
  async select({ name, testid, value, timeout }) {
    const { page: p } = await page(name);
    await p.locator(byTestid(testid)).selectOption(value, { timeout });
    return null;
  },
  // Clicks a link and saves what it downloads to `path`.
  async download({ name, testid, path, timeout }) {
    const { page: p } = await page(name);
    const [download] = await Promise.all([p.waitForEvent("download", { timeout }),
                                          p.locator(byTestid(testid)).click({ timeout })]);
    const failure = await download.failure();
    if (failure) throw new Error(`download failed: ${failure}`);
    await download.saveAs(path);
    return download.suggestedFilename();
  },
  // The viewport, or the elements `selector` names from the first to the last.
  async screenshot({ name, path, selector = null }) {
    const { page: p } = await page(name);
    if (selector === null) {
      await p.screenshot({ path });
      return path;
    }
    const boxes = await p.locator(selector).evaluateAll((elements) => elements.map((e) => {
      const box = e.getBoundingClientRect();
      return { x: box.left + window.scrollX, y: box.top + window.scrollY, right: box.right + window.scrollX,
               bottom: box.bottom + window.scrollY };
    }));
    if (!boxes.length) throw new Error(`nothing matches ${selector}`);
    const x = Math.min(...boxes.map((b) => b.x)), y = Math.min(...boxes.map((b) => b.y));
    const clip = { x, y, width: Math.max(...boxes.map((b) => b.right)) - x,
                   height: Math.max(...boxes.map((b) => b.bottom)) - y };
    await p.screenshot({ path, clip, fullPage: true });
    return path;
  },
  async viewport({ name, width, height }) {
    const { page: p } = await page(name);
    await p.setViewportSize({ width, height });
    // Whether anything sticks out sideways: the page must not need a horizontal scroll.
    return p.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
  },
  // The form controls and images a screen reader would find no name for.
  async unnamed({ name }) {
    const { page: p } = await page(name);
    return p.evaluate(() => [...document.querySelectorAll("input, select, button, [role=img], canvas")]
      .filter((e) => !(e.getAttribute("aria-label") || (e.labels && e.labels.length) ||
                       (e.tagName === "BUTTON" && e.textContent.trim())))
      .map((e) => e.outerHTML.slice(0, 120)));
  },
  async clipboard({ name }) {
    const { page: p } = await page(name);
    return p.evaluate(() => navigator.clipboard.readText());
  },
  // Runs a JavaScript expression in the page and answers its value (a promise's
  // once it settles); the benchmarks measure in the page with it.
  async evaluate({ name, expression }) {
    const { page: p } = await page(name);
    return p.evaluate(expression);
  },
  async errors({ name }) {
    return (await page(name)).errors;
  },
};

const lines = createInterface({ input: process.stdin });
for await (const line of lines) {
  if (!line.trim()) continue;
  let request;
  try {
    request = JSON.parse(line);
  } catch (error) {
    process.stdout.write(JSON.stringify({ id: null, error: `bad request: ${error.message}` }) + "\n");
    continue;
  }
  const operation = operations[request.op];
  let answer;
  try {
    if (!operation) throw new Error(`no operation ${request.op}`);
    answer = { id: request.id, value: await operation(request) };
  } catch (error) {
    answer = { id: request.id, error: String(error.message || error).split("\n").slice(0, 6).join("\n") };
  }
  process.stdout.write(JSON.stringify(answer) + "\n");
}
await browser.close();
