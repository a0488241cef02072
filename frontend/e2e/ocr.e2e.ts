// A scanned PDF whose text recognition is stopped part-way: the review says which pages
// were never read, offers to resume, and finishing needs an explicit choice.

import { describe, expect, it } from "vitest";
import { scannedPdf, screenshot, serverAndBrowser } from "./harness";

const PAGES = Array.from({ length: 6 }, (_, i) =>
  `EXHIBIT ${i + 1}\n\nWitness statement of Margaret Holloway, page ${i + 1}.\n`
  + "She met Daniel Fitzgerald at the Riverside Depot on a rainy Tuesday morning.\n".repeat(8));

describe("a stopped OCR run", () => {
  const env = serverAndBrowser();

  it("lists the pages never read, offers to resume, and finishes only when told to", async () => {
    const { page } = env.browser;
    const { server } = env;
    const matterId = (await server.api("POST", "/api/cases", { name: "Scans" })).matter_id;
    const upload = await server.upload(matterId, "witness scan.pdf", await scannedPdf(server, PAGES));
    expect(upload.ocr_required).toBe(6);
    const docId = upload.document.doc_id;

    await page.goto(`${server.url}/#/matters/${matterId}`);
    await page.locator("tr", { hasText: "witness scan.pdf" }).getByText("Needs OCR: 6 pages").waitFor();

    await page.goto(`${server.url}/#/matters/${matterId}/documents/${docId}`);
    await page.getByRole("button", { name: "Run OCR" }).click();
    await page.getByText(/read by OCR:/).first().waitFor({ timeout: 120_000 });
    await page.getByRole("button", { name: "Stop" }).click();

    const unread = page.getByTestId("unread-pages");
    await unread.waitFor({ timeout: 60_000 });
    expect(await unread.textContent()).toMatch(/^Pages? [\d–, ]+ of 6 (was|were) never read\.$/);
    await page.getByRole("button", { name: "Resume reading" }).waitFor();
    await screenshot(page, "ocr-stopped");

    // Finishing asks first; cancelling changes nothing.
    await page.getByRole("button", { name: "Finish review and rebuild the text" }).click();
    const dialog = page.getByRole("dialog");
    await dialog.getByText(/never read/).first().waitFor();
    await screenshot(page, "ocr-finish-choice");
    await dialog.getByRole("button", { name: "Cancel" }).click();
    const audit = await server.api("GET", `/api/cases/${matterId}/audit`);
    expect(audit.some((r: { event: string }) => r.event === "ocr.review_finalized")).toBe(false);

    await page.getByRole("button", { name: "Finish review and rebuild the text" }).click();
    await page.getByRole("button", { name: "Finish with pages unread" }).click();
    await page.locator(".toast", { hasText: "left unread" }).waitFor();
    await unread.waitFor();
    const after = await server.api("GET", `/api/cases/${matterId}/audit`);
    expect(after.some((r: { event: string }) => r.event === "ocr.review_finalized")).toBe(true);
  });
});
