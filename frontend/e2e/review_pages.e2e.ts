// Review on the page: a PDF is shown as its pages with each finding boxed at its words; a
// finding chosen in the list shows its box on the right page, a box chosen on the page
// selects its finding, thumbnails move through the file, and the review runs from the
// keyboard. A scanned page is boxed from text recognition.

import { spawnSync } from "node:child_process";
import { readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { beforeAll, describe, expect, it } from "vitest";
import type { Locator } from "playwright-core";
import { scannedPdf, screenshot, serverAndBrowser, workDirectory, textPdf, type Browser, type Server } from "./harness";

const PAGES = [
  "SETTLEMENT MEMORANDUM\n\nThe claimant Margaret Holloway lives at 1428 Elm Street, Springfield, IL 62704.\n"
  + "Her claim is against Brentwood Logistics LLC.",
  "Page two.\n\nThe depot manager Daniel Fitzgerald called Margaret Holloway on March 14.\n"
  + "Write to margaret.holloway@example.com with any questions.",
];

/** Poppler's own box of the first word `word` on `page` (1-based), as fractions of the page. */
function popplerBox(pdf: string, page: number, word: string): { left: number; top: number; right: number; bottom: number } {
  const r = spawnSync("pdftotext", ["-bbox", "-f", String(page), "-l", String(page), pdf, "-"], { encoding: "utf8" });
  const size = /<page width="([\d.]+)" height="([\d.]+)"/.exec(r.stdout)!;
  const re = new RegExp(`<word xMin="([\\d.]+)" yMin="([\\d.]+)" xMax="([\\d.]+)" yMax="([\\d.]+)">${word}</word>`);
  const m = re.exec(r.stdout)!;
  const [w, h] = [Number(size[1]), Number(size[2])];
  return { left: Number(m[1]) / w, top: Number(m[2]) / h, right: Number(m[3]) / w, bottom: Number(m[4]) / h };
}

/** A box's place on its page, as fractions of the page image, measured in one go (the page may be scrolling). */
async function placeOf(box: Locator) {
  return box.evaluate((el) => {
    const c = el.closest(".page-canvas")!.getBoundingClientRect();
    const b = el.getBoundingClientRect();
    return { left: (b.left - c.left) / c.width, top: (b.top - c.top) / c.height, right: (b.right - c.left) / c.width,
      bottom: (b.bottom - c.top) / c.height };
  });
}

describe("review on the page", () => {
  const env = serverAndBrowser();
  const dir = workDirectory("velmora-pages-");
  let server: Server;
  let browser: Browser;
  let matterId: string;

  beforeAll(async () => {
    ({ server, browser } = env);
    matterId = (await server.api("POST", "/api/cases", { name: "Holloway settlement" })).matter_id;
  });

  it("keeps the findings list and the boxes on the pages in step, from the mouse and the keyboard", async () => {
    const { page } = browser;
    const pdf = join(dir.path, "memo.pdf");
    writeFileSync(pdf, await textPdf(server, PAGES));
    const docId = (await server.upload(matterId, "Settlement memo.pdf", new Uint8Array(readFileSync(pdf))))
      .document.doc_id;
    await page.goto(`${server.url}/#/matters/${matterId}/documents/${docId}`);
    await page.getByTestId("page-review").waitFor();
    await expect(page.getByTestId("page-label").textContent()).resolves.toBe("Page 1 of 2");
    await expect(page.locator(".page-thumb").count()).resolves.toBe(2);
    // The figure of pages is the PDF's own.
    await expect.poll(() => page.locator(".page-title .muted").first().textContent()).toContain("2 pages");

    await page.getByRole("button", { name: "Detect personal data" }).click();
    await page.getByText(/^Found \d+ distinct value/).waitFor({ timeout: 120_000 });
    await expect.poll(() => page.getByTestId("page-box").count()).toBeGreaterThan(2);

    // A finding clicked in the list: its box on page 2, where Poppler places its words too.
    const fitzgerald = page.locator("li.finding", { has: page.getByRole("button", { name: "Daniel Fitzgerald" }) });
    await fitzgerald.getByRole("button", { name: "Daniel Fitzgerald" }).click();
    await expect.poll(() => page.getByTestId("page-label").textContent()).toBe("Page 2 of 2");
    const current = page.locator(".page-box-current");
    await expect.poll(() => current.count()).toBe(1);
    expect(await current.getAttribute("data-key")).toBe(await fitzgerald.getAttribute("data-key"));
    const drawn = await placeOf(current);
    const daniel = popplerBox(pdf, 2, "Daniel");
    const surname = popplerBox(pdf, 2, "Fitzgerald");
    expect(Math.abs(drawn.left - daniel.left)).toBeLessThan(0.01);
    expect(Math.abs(drawn.right - surname.right)).toBeLessThan(0.01);
    expect(Math.abs((drawn.top + drawn.bottom) / 2 - (daniel.top + daniel.bottom) / 2)).toBeLessThan(0.01);
    await screenshot(page, "review-page-2");

    // The second click on the same value goes on to its next place, going round.
    const holloway = page.locator("li.finding", { has: page.getByRole("button", { name: "Margaret Holloway",
      exact: true }) });
    await holloway.getByRole("button", { name: "Margaret Holloway", exact: true }).click();
    await expect.poll(() => page.getByTestId("page-label").textContent()).toBe("Page 1 of 2");
    await holloway.getByRole("button", { name: "Margaret Holloway", exact: true }).click();
    await expect.poll(() => page.getByTestId("page-label").textContent()).toBe("Page 2 of 2");

    // A box clicked on the page selects its finding in the list.
    await page.locator(".page-thumb[data-page='1']").click();
    await expect.poll(() => page.getByTestId("page-label").textContent()).toBe("Page 1 of 2");
    const companyBox = page.locator(".page-box[data-key*='Brentwood']").first();
    await companyBox.click();
    const company = page.locator("li.finding[data-key*='Brentwood']");
    await expect.poll(() => company.getAttribute("aria-current")).toBe("true");
    await expect.poll(() => company.evaluate((el) => el.classList.contains("finding-current"))).toBe(true);

    // Keyboard: next, previous, tick and untick, with the page following.
    const rows = page.locator("li.finding[data-key]");
    await rows.first().getByRole("checkbox").focus();
    const firstKey = await rows.first().getAttribute("data-key");
    const secondKey = await rows.nth(1).getAttribute("data-key");
    await expect.poll(() => rows.first().getAttribute("aria-current")).toBe("true");
    await page.keyboard.press("ArrowDown");
    await expect.poll(() => rows.nth(1).getAttribute("aria-current")).toBe("true");
    await expect.poll(() => page.locator(".page-box-current").first().getAttribute("data-key")).toBe(secondKey);
    const box = rows.nth(1).getByRole("checkbox");
    const before = await box.isChecked();
    await page.keyboard.press("x");
    await expect.poll(() => box.isChecked()).toBe(!before);
    await page.keyboard.press(" ");
    await expect.poll(() => box.isChecked()).toBe(before);
    await page.keyboard.press("j");
    await expect.poll(() => rows.nth(2).getAttribute("aria-current")).toBe("true");
    await page.keyboard.press("k");
    await page.keyboard.press("ArrowUp");
    await expect.poll(() => rows.first().getAttribute("aria-current")).toBe("true");
    expect(await page.evaluate(() => document.activeElement?.closest("li.finding")?.getAttribute("data-key")))
      .toBe(firstKey);
    // An unticked finding's box stays on the page, faint.
    await rows.first().getByRole("checkbox").uncheck();
    await expect.poll(() => page.evaluate((key) => [...document.querySelectorAll<HTMLElement>(".page-box.hl-off")]
      .filter((b) => b.dataset.key === key).length, firstKey)).toBeGreaterThan(0);
    await screenshot(page, "review-keyboard");
    await page.setViewportSize({ width: 900, height: 700 });
    await screenshot(page, "review-pages-900");
    await page.setViewportSize({ width: 1280, height: 800 });
  });

  it("boxes a value added by hand where it stands, and lists the pages as small pictures", async () => {
    const { page } = browser;
    const pdf = join(dir.path, "memo-by-hand.pdf");
    writeFileSync(pdf, await textPdf(server, PAGES));
    const docId = (await server.upload(matterId, "Memo by hand.pdf", new Uint8Array(readFileSync(pdf))))
      .document.doc_id;
    await page.goto(`${server.url}/#/matters/${matterId}/documents/${docId}`);
    await page.getByTestId("page-review").waitFor();

    // The page list shows thumbnail renders, not the review's full-size page images.
    const thumbs = page.locator(".page-thumb img");
    await expect.poll(() => thumbs.evaluateAll((imgs) => imgs.map((i) => new URL((i as HTMLImageElement).src).pathname
      .replace(/^.*\/documents\/[^/]+/, "")))).toEqual(["/pages/1/thumbnail", "/pages/2/thumbnail"]);
    await expect.poll(() => thumbs.evaluateAll((imgs) => imgs.map((i) => (i as HTMLImageElement).naturalWidth)))
      .toEqual([160, 160]);

    // "depot manager" is not personal data to detection; the lawyer adds it, and it is boxed on page 2.
    await page.getByRole("textbox", { name: "Value" }).fill("depot manager");
    await page.locator("form.inline-form").getByRole("button", { name: "Add", exact: true }).click();
    const added = page.getByRole("button", { name: "depot manager", exact: true });
    await added.click();
    await expect.poll(() => page.getByTestId("page-label").textContent()).toBe("Page 2 of 2");
    const current = page.locator(".page-box-current");
    await expect.poll(() => current.count()).toBe(1);
    expect(await current.getAttribute("data-key")).toMatch(/\u0001depot manager$/);
    const drawn = await placeOf(current);
    const depot = popplerBox(pdf, 2, "depot");
    const manager = popplerBox(pdf, 2, "manager");
    expect(Math.abs(drawn.left - depot.left)).toBeLessThan(0.01);
    expect(Math.abs(drawn.right - manager.right)).toBeLessThan(0.01);
    expect(Math.abs((drawn.top + drawn.bottom) / 2 - (depot.top + depot.bottom) / 2)).toBeLessThan(0.01);
    // Its page's thumbnail counts it.
    await expect.poll(() => page.locator(".page-thumb[data-page='2'] .page-thumb-count").textContent()).toBe("1");
    await screenshot(page, "review-added-by-hand");
  });

  it("boxes a scanned page from text recognition and counts a scan by its pages", async () => {
    const { page } = browser;
    const scan = await scannedPdf(server, ["WITNESS STATEMENT\n\nI, Margaret Holloway, met Daniel Fitzgerald at the "
      + "depot.\nShe works for Brentwood Logistics LLC in Springfield.\n"]);
    const docId = (await server.upload(matterId, "Witness scan.pdf", scan)).document.doc_id;
    await page.goto(`${server.url}/#/matters/${matterId}`);
    const cell = page.locator("tr", { hasText: "Witness scan.pdf" }).getByTestId("pages-cell");
    await expect.poll(() => cell.textContent()).toBe("1");

    await page.goto(`${server.url}/#/matters/${matterId}/documents/${docId}`);
    await page.getByTestId("no-text").waitFor();
    await page.getByRole("button", { name: "Run OCR" }).click();
    // The confidence shown is the one the reader measured for the page, as stored.
    const finishButton = page.getByRole("button", { name: "Finish review and rebuild the text" });
    await finishButton.waitFor({ timeout: 120_000 });
    const manifest = await server.api("GET", `/api/cases/${matterId}/documents/${docId}/ocr/manifest`);
    const measured = manifest.pages[0].confidence as number;
    expect(measured).toBeGreaterThan(0.5);
    expect(measured).not.toBe(0.5);
    const confidenceCell = page.locator("table tbody tr").first().locator("td").nth(2);
    await expect.poll(() => confidenceCell.textContent()).toBe(`${Math.round(measured * 100)}%`);
    await screenshot(page, "ocr-confidence");
    const finish = page.getByRole("button", { name: "Finish review and rebuild the text" });
    await finish.click();
    const dialog = page.getByRole("dialog");
    if (await dialog.count() > 0) await dialog.getByRole("button").last().click();
    await expect.poll(async () => (await server.api("GET", `/api/cases/${matterId}/documents/${docId}/text`)).text)
      .toContain("Fitzgerald");
    await page.reload();
    await page.getByTestId("page-review").waitFor();
    await page.getByRole("button", { name: "Detect personal data" }).click();
    await page.getByText(/^Found \d+ distinct value/).waitFor({ timeout: 120_000 });
    const fitzgerald = page.locator("li.finding[data-key*='Fitzgerald']").first();
    await fitzgerald.locator(".finding-jump").click();
    await expect.poll(() => page.locator(".page-box-current").count(), { timeout: 60_000 }).toBeGreaterThan(0);
    await page.getByText("Boxes placed by text recognition").waitFor();
    await screenshot(page, "review-scan");
  });
});
