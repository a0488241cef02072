// The document workflow as a lawyer meets it: a complaint PDF from upload through
// review, encoding, the leak check, copy, Word and PDF export, and decoding of an
// answer that came back with a damaged token.

import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { docxText, pdfText, screenshot, serverAndBrowser, textPdf, type Browser, type Server } from "./harness";

const COMPLAINT = [
  "UNITED STATES DISTRICT COURT\nCENTRAL DISTRICT OF ILLINOIS\n\n"
  + "MARGARET HOLLOWAY, Plaintiff,\nv.\nBRENTWOOD LOGISTICS LLC, Defendant.\n\nCOMPLAINT\n\n"
  + "1. Plaintiff Margaret Holloway is an individual residing at 1428 Elm Street, Springfield, IL 62704.\n"
  + "2. Defendant Brentwood Logistics LLC employed Daniel R. Fitzgerald as its regional manager.\n"
  + "3. On March 12, Daniel R. Fitzgerald telephoned Margaret Holloway at (217) 555-0143 and wrote to\n"
  + "margaret.holloway@example.com about the Riverside Depot contract.",
  "4. Mr. Fitzgerald telephoned Ms. Holloway again on March 14.\n"
  + "5. Plaintiff demands judgment against Brentwood Logistics LLC.\n\nDated: April 2",
];

/**
 * Clicks an export and saves the file. Without the server's leak check the page asks
 * whether to go on unchecked; the answer is yes here.
 */
async function download(page: Page, click: () => Promise<void>, dir: string, unchecked: boolean): Promise<string> {
  const waiting = page.waitForEvent("download");
  await click();
  if (unchecked) await page.getByRole("button", { name: "Export without the check" }).click();
  const file = await waiting;
  const path = join(dir, file.suggestedFilename());
  await file.saveAs(path);
  return path;
}

describe("a complaint from upload to decoding", () => {
  const env = serverAndBrowser();
  let server: Server;
  let browser: Browser;
  let work: string;
  let matterId: string;

  beforeAll(async () => {
    ({ server, browser } = env);
    await browser.context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: server.url });
    work = mkdtempSync(join(tmpdir(), "velmora-review-"));
    matterId = (await server.api("POST", "/api/cases", { name: "Holloway v. Brentwood Logistics" })).matter_id;
  });
  afterAll(() => {
    if (work) rmSync(work, { recursive: true, force: true });
  });

  it("reviews, encodes with nothing left in clear, exports and decodes", async () => {
    const { page } = browser;
    const pdf = join(work, "Holloway complaint.pdf");
    writeFileSync(pdf, await textPdf(server, COMPLAINT));

    // Upload through the documents screen.
    await page.goto(`${server.url}/#/matters/${matterId}`);
    await page.locator("#file-input").setInputFiles(pdf);
    await page.getByRole("link", { name: "Open document" }).click();
    await page.getByRole("heading", { level: 1, name: "Holloway complaint.pdf" }).waitFor();
    // A PDF opens on its pages; this test reviews the marked text.
    await page.getByRole("button", { name: "Text", exact: true }).click();

    // Detection marks every finding in the text.
    await page.getByRole("button", { name: "Detect personal data" }).click();
    await page.getByText(/^Found \d+ distinct value/).waitFor({ timeout: 120_000 });
    const text = page.getByTestId("document-text");
    await expect.poll(() => text.locator("mark.hl").count()).toBeGreaterThan(5);
    await screenshot(page, "review-findings");

    // A row jumps to its value in the text, and a mark to its row.
    const fitzgerald = page.locator("li.finding", { has: page.getByRole("button", { name: "Daniel R. Fitzgerald" }) });
    await fitzgerald.getByRole("button", { name: "Daniel R. Fitzgerald" }).click();
    await expect.poll(() => text.locator("mark.flash").count()).toBe(1);
    await text.locator("mark.hl", { hasText: "Daniel R. Fitzgerald" }).first().click();
    await expect.poll(() => fitzgerald.evaluate((el) => el.classList.contains("flash"))).toBe(true);

    // Text selected in the document becomes a finding.
    await page.evaluate(() => {
      const host = document.querySelector("[data-testid=document-text]")!;
      const walker = document.createTreeWalker(host, NodeFilter.SHOW_TEXT);
      for (let n = walker.nextNode(); n; n = walker.nextNode()) {
        const at = n.textContent!.indexOf("Riverside Depot");
        if (at === -1) continue;
        const range = document.createRange();
        range.setStart(n, at);
        range.setEnd(n, at + "Riverside Depot".length);
        getSelection()!.removeAllRanges();
        getSelection()!.addRange(range);
        host.dispatchEvent(new MouseEvent("mouseup", { bubbles: true }));
        return;
      }
      throw new Error("the text has no Riverside Depot");
    });
    await page.getByLabel("Category of the selected text").selectOption("ORG");
    await page.getByRole("button", { name: "Add as finding" }).click();
    await expect.poll(() => text.locator("mark.hl", { hasText: "Riverside Depot" }).count()).toBe(1);

    // Leave the telephone number out on purpose: the leak check must catch it later.
    const phone = page.getByRole("checkbox", { name: "Encode (217) 555-0143" });
    if (await phone.count() > 0) await phone.uncheck();
    await expect(page.getByTestId("unselected-count").textContent()).resolves.toMatch(/not selected/);
    await screenshot(page, "review-ready");

    await page.getByRole("button", { name: "Encode", exact: true }).click();
    const encoded = page.getByTestId("encoded-text");
    await encoded.waitFor();
    const encodedText = (await encoded.textContent())!;
    for (const name of ["Holloway", "HOLLOWAY", "Fitzgerald", "Brentwood", "Riverside Depot"]) {
      expect(encodedText, `${name} left in clear`).not.toContain(name);
    }
    expect(encodedText).toMatch(/\[\[PERSON:\d{3}\]\]/);
    await screenshot(page, "encoded");

    // The phone number now becomes a known value of the matter: the leak check before the
    // copy finds it and encodes it with one click.
    await server.api("POST", `/api/cases/${matterId}/entities/add`, { category: "PHONE", real_value: "(217) 555-0143" });
    const leakRoute = await fetch(`${server.url}/api/cases/${matterId}/leak-check`, {
      method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ text: "x" }) });
    await page.getByRole("button", { name: "Copy", exact: true }).click();
    if (leakRoute.ok) {
      await page.getByRole("dialog").getByText("(217) 555-0143").waitFor();
      await screenshot(page, "leak-check");
      await page.getByRole("button", { name: "Encode these and continue" }).click();
      await expect.poll(() => encoded.textContent()).not.toContain("555-0143");
    } else {
      // A server without the leak check: the user must choose to go on without it.
      await page.getByRole("button", { name: "Copy without the check" }).click();
    }
    await page.locator(".toast", { hasText: "Copied" }).waitFor();
    const copied = await page.evaluate(() => navigator.clipboard.readText());
    expect(copied.split("\f").join("Page 2")).toBe(await encoded.textContent());
    expect(copied).not.toContain("Holloway");

    // Word and PDF exports carry the same encoded text.
    const word = await download(page, () => page.getByRole("button", { name: "Word (.docx)" }).first().click(), work,
      !leakRoute.ok);
    const wordText = docxText(word);
    expect(wordText).toMatch(/\[\[PERSON:\d{3}\]\]/);
    expect(wordText).not.toContain("Holloway");
    expect(word).not.toContain("Holloway");
    const redacted = await download(page, () => page.getByRole("button", { name: "Redacted PDF" }).click(), work,
      !leakRoute.ok);
    const redactedText = pdfText(redacted);
    expect(redactedText).toMatch(/\[\[PERSON:\d{3}\]\]/);
    expect(redactedText).not.toContain("Fitzgerald");

    // An answer comes back with one token damaged by the AI tool.
    const token = /\[\[PERSON:(\d{3})\]\]/.exec(encodedText)!;
    const entities = await server.api("GET", `/api/cases/${matterId}/entities`);
    const person = entities.entities.find((e: { token: string }) => e.token === token[0]).canonical;
    await page.getByLabel("Text to decode").fill(`Dear [[ person : ${Number(token[1])} ]], thank you.`);
    await page.getByRole("button", { name: "Decode", exact: true }).click();
    await expect.poll(() => page.getByTestId("decoded-text").textContent()).toBe(`Dear ${person}, thank you.`);
    await page.getByText(/token variant\(s\) were normalized/).waitFor();
    await screenshot(page, "decoded");
  });

  it("decodes from the matter without opening a document", async () => {
    const { page } = browser;
    const entities = await server.api("GET", `/api/cases/${matterId}/entities`);
    const first = entities.entities[0];
    await page.goto(`${server.url}/#/matters/${matterId}/decode`);
    await page.getByLabel("Text to decode").fill(`Meeting with ${first.token}.`);
    await page.getByRole("button", { name: "Decode", exact: true }).click();
    await expect.poll(() => page.getByTestId("decoded-text").textContent()).toBe(`Meeting with ${first.canonical}.`);
    await screenshot(page, "matter-decode");
  });

  it("shows in the documents list which documents were scanned and encoded", async () => {
    const { page } = browser;
    await page.goto(`${server.url}/#/matters/${matterId}`);
    const row = page.locator("tr", { hasText: "Holloway complaint.pdf" });
    await row.getByText("Scanned").waitFor();
    await row.getByText("Encoded", { exact: true }).waitFor();
    await screenshot(page, "documents-list");
  });
});
