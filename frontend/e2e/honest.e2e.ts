// Figures shown as they are: Word pages only from the file's own statistics, a scan counted
// by its pages (review_pages.e2e.ts), the sensitivity table measured from detection, engine
// names from what runs, averages only over timed runs, an empty file said to be empty, and a
// custom pattern given by example.

import { readFileSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { beforeAll, describe, expect, it } from "vitest";
import { python, screenshot, serverAndBrowser, workDirectory, type Browser, type Server } from "./harness";

const here = dirname(fileURLToPath(import.meta.url));
const BLANK_DOCX = resolve(here, "../../backend/tests/data/parsers/python_docx_blank.docx");

/** A Word file made from the blank fixture: `body` as its one paragraph, `pages` as its saved statistic (or none). */
function wordFile(dir: string, name: string, body: string, pages: number | null): Uint8Array {
  const out = join(dir, name);
  python(`
import sys, zipfile
src, out, body, pages = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4]
doc = ('<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body>'
       + ('<w:p><w:r><w:t>%s</w:t></w:r></w:p>' % body if body else '') + '</w:body></w:document>')
app = ('<?xml version="1.0" encoding="UTF-8"?><Properties xmlns="http://schemas.openxmlformats.org/officeDocument/'
       '2006/extended-properties"><Application>Microsoft Office Word</Application>'
       + ('<Pages>%s</Pages>' % pages if pages != 'none' else '') + '</Properties>')
with zipfile.ZipFile(src) as z, zipfile.ZipFile(out, 'w', zipfile.ZIP_DEFLATED) as o:
    for item in z.infolist():
        if item.filename == 'word/document.xml': o.writestr(item, doc)
        elif item.filename != 'docProps/app.xml': o.writestr(item, z.read(item.filename))
    o.writestr('docProps/app.xml', app)
`, BLANK_DOCX, out, body, pages === null ? "none" : String(pages));
  return new Uint8Array(readFileSync(out));
}

const notTimed = (n: number) => `${n} ${n === 1 ? "run" : "runs"}, not timed`;
const averaged = (ms: number, n: number) =>
  `${ms.toLocaleString("en-US")} ms on average (${n} timed ${n === 1 ? "run" : "runs"})`;

describe("honest figures", () => {
  const env = serverAndBrowser();
  const dir = workDirectory("velmora-honest-");
  let server: Server;
  let browser: Browser;
  let matterId: string;

  beforeAll(async () => {
    ({ server, browser } = env);
    matterId = (await server.api("POST", "/api/cases", { name: "Lindqvist lease" })).matter_id;
  });

  it("counts Word pages from the file's own statistics, or shows none, and says an empty file is empty", async () => {
    const { page } = browser;
    const long = await server.upload(matterId, "Lease (40 pages).docx",
      wordFile(dir.path, "long.docx", "The lease between Erik Lindqvist and Harbour Holdings LLC.", 40));
    await server.upload(matterId, "Unsaved.docx", wordFile(dir.path, "nostats.docx", "Erik Lindqvist signed.", null));
    const empty = await server.upload(matterId, "Empty.docx", wordFile(dir.path, "empty.docx", "", 1));
    await page.goto(`${server.url}/#/matters/${matterId}`);
    const pages = (name: string) => page.locator("tr", { hasText: name }).getByTestId("pages-cell");
    await expect.poll(() => pages("Lease (40 pages).docx").textContent()).toBe("40");
    await expect.poll(() => pages("Unsaved.docx").getAttribute("title")).toContain("does not say");
    await expect(pages("Unsaved.docx").textContent()).resolves.toBe("—");
    await screenshot(page, "documents-pages");

    await page.goto(`${server.url}/#/matters/${matterId}/documents/${long.document.doc_id}`);
    await expect.poll(() => page.locator(".page-title .muted").first().textContent())
      .toContain("40 pages (as Word counted them)");

    // The blank file's only text is its document properties ("python-docx"): it is still said to be empty.
    await page.goto(`${server.url}/#/matters/${matterId}/documents/${empty.document.doc_id}`);
    await page.getByTestId("no-text").getByText("This file is empty").waitFor();
    await page.getByRole("button", { name: "Detect personal data" }).click();
    await page.getByText(/^This file is empty\. No personal data was found in its document properties/).waitFor();
    await expect(page.getByText(/^No personal data was found/).count()).resolves.toBe(0);

    // A text file with nothing in it: nothing to search, and no search is run.
    const blank = await server.upload(matterId, "Blank note.txt", new Uint8Array(0));
    await page.goto(`${server.url}/#/matters/${matterId}/documents/${blank.document.doc_id}`);
    await page.getByTestId("no-text").getByText("This file is empty: it holds no text").waitFor();
    await page.getByRole("button", { name: "Detect personal data" }).click();
    // Said above the text and again where findings would be listed.
    await expect.poll(() => page.locator(".notice", {
      hasText: "This file is empty: it holds no text, so there is nothing to search." }).count()).toBe(2);
    await expect(page.getByText(/^No personal data was found/).count()).resolves.toBe(0);
    await screenshot(page, "empty-file");
  });

  it("shows the average once there are runs, a detection from the document's page counted", async () => {
    const { page } = browser;
    const before = await server.api("GET", "/api/admin/activity");
    const runs = before.summary.total_detections as number;
    const timed = before.performance.detect_samples as number;
    await page.goto(`${server.url}/#/activity`);
    await expect.poll(() => page.getByTestId("avg-detect").textContent())
      .toBe(runs === 0 ? "No runs yet" : timed === 0 ? notTimed(runs) : averaged(before.performance.avg_detect_ms, timed));
    // A detection from the document's page (the progress stream) is timed like any other.
    const docs = await server.api<Array<{ doc_id: string; filename: string }>>("GET", `/api/cases/${matterId}/documents`);
    const lease = docs.find((d) => d.filename.startsWith("Lease"))!;
    await page.goto(`${server.url}/#/matters/${matterId}/documents/${lease.doc_id}`);
    await page.getByRole("button", { name: "Detect personal data" }).click();
    await page.getByText(/^Found \d+ distinct value/).waitFor({ timeout: 120_000 });
    const dashboard = await server.api("GET", "/api/admin/activity");
    expect(dashboard.summary.total_detections).toBe(runs + 1);
    expect(dashboard.performance.detect_samples).toBe(timed + 1);
    expect(dashboard.performance.avg_detect_ms).toBeGreaterThan(0);
    await page.goto(`${server.url}/#/activity`);
    await expect.poll(() => page.getByTestId("avg-detect").textContent())
      .toBe(averaged(dashboard.performance.avg_detect_ms, timed + 1));
    await expect(page.getByText("records what it found but not how long").count()).resolves.toBe(0);
    await screenshot(page, "activity-averages");
  });

  it("measures the sensitivity table, names the engines that run and takes a pattern by example", async () => {
    const { page } = browser;
    await page.goto(`${server.url}/#/settings`);
    const measured = await server.api("GET", "/api/admin/sensitivity");
    await expect.poll(() => page.getByTestId("found-from-PERSON").locator("strong").textContent()).toBe("from 1");
    await expect.poll(() => page.getByTestId("found-from-LOCATION").locator("strong").textContent())
      .toBe(`from ${measured.categories.LOCATION}`);
    await expect(page.getByTestId("found-from-SSN").textContent()).resolves.toContain("nine digits without a keyword: from 4");

    // The table agrees with detection itself: a place is found at 3 and not at 2.
    const paste = await server.api("POST", `/api/cases/${matterId}/documents/paste`,
      { title: "place", text: "The meeting took place in Springfield last spring." });
    const detectAt = async (docId: string, level: number) => (await server.api("POST",
      `/api/cases/${matterId}/detect?doc_id=${docId}&sensitivity=${level}`)).structured_detections as
      Array<{ category: string; text: string }>;
    const at = async (level: number) => (await detectAt(paste.document.doc_id, level))
      .some((d) => d.category === "LOCATION" && d.text === "Springfield");
    const lowest = (await at(1)) ? 1 : (await at(2)) ? 2 : (await at(3)) ? 3 : (await at(4)) ? 4 : (await at(5)) ? 5 : null;
    expect(measured.categories.LOCATION).toBe(lowest);

    // The engines named are the ones that run: no optional component is installed here.
    await expect.poll(() => page.getByTestId("engines-in-use").textContent()).toContain("Built-in recogniser");
    await expect(page.getByTestId("engines-in-use").textContent()).resolves.toContain("Tesseract (built in)");
    await expect(page.getByLabel("Name recogniser").locator("option[value=gliner]").textContent()).resolves
      .toBe("Zero-shot recogniser (not installed)");
    await expect(page.getByLabel("Text recognition engine").locator("option[value=easyocr]").textContent()).resolves
      .toBe("Neural OCR (not installed)");
    // The built-in settings choose the optional engines; what runs instead is said under each.
    await expect(page.getByTestId("ner-note").textContent()).resolves
      .toBe("Not installed here: the built-in recogniser runs instead.");
    await expect(page.getByTestId("ocr-note").textContent()).resolves.toBe("Not installed here: Tesseract runs instead.");

    // A pattern by example, shown for checking, saved as its expression.
    await page.getByRole("button", { name: "Add a pattern" }).click();
    const added = page.locator(".pattern-row").last();
    await added.getByLabel("Name", { exact: true }).fill("client_number");
    await added.getByLabel("Example of the value").fill("CLT-123456");
    await expect.poll(() => added.getByTestId("pattern-reading").textContent())
      .toBe("Finds: 3 capital letters, “-”, 6 digits — matches your example");
    await added.getByText("For experts: the expression").click();
    await expect(added.getByLabel("Expression", { exact: true }).inputValue()).resolves.toBe("\\b[A-Z]{3}-\\d{6}\\b");
    await added.getByLabel("Letters stay as written").check();
    await expect(added.getByLabel("Expression", { exact: true }).inputValue()).resolves.toBe("\\bCLT-\\d{6}\\b");
    await screenshot(page, "settings-pattern-example");
    await page.getByRole("button", { name: "Save settings" }).click();
    await page.getByText("Settings saved").waitFor();
    const saved = await server.api("GET", "/api/config/detection");
    expect(saved.custom_patterns.patterns).toContainEqual(expect.objectContaining({ name: "client_number",
      regex: "\\bCLT-\\d{6}\\b", category: "ACCOUNT" }));
    const client = await server.api("POST", `/api/cases/${matterId}/documents/paste`,
      { title: "call", text: "Client CLT-204518 called; ABC-204518 and CLT-2045189 are not client numbers." });
    const found = (await detectAt(client.document.doc_id, 3)).filter((d) => d.category === "ACCOUNT").map((d) => d.text);
    expect(found).toEqual(["CLT-204518"]);
    await page.setViewportSize({ width: 900, height: 700 });
    await screenshot(page, "settings-900x700");
    await page.setViewportSize({ width: 1280, height: 800 });
  });
});
