// Batches: detection over documents of a matter and over files added on the spot,
// per-document results that open the document, and the past batches.

import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { scannedPdf, screenshot, serverAndBrowser, type Browser, type Server } from "./harness";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

describe("batches", () => {
  const env = serverAndBrowser();
  let server: Server;
  let browser: Browser;
  let matterId: string;
  let files: string;

  beforeAll(async () => {
    ({ server, browser } = env);
    files = mkdtempSync(join(tmpdir(), "velmora-batch-"));
    matterId = (await server.api("POST", "/api/cases", { name: "Reyes v. Calloway" })).matter_id;
    for (const [title, text] of [
      ["Witness statement", "Maria Reyes lives at 42 Harbor Lane, Springfield. Call 555-201-3344."],
      ["Email to counsel", "Please ask Daniel Calloway (daniel.calloway@example.com) about case 2024-CA-001234."],
    ]) await server.api("POST", `/api/cases/${matterId}/documents/paste`, { title, text });
    writeFileSync(join(files, "Intake form.txt"), "Client: Maria Reyes, SSN 123-45-6789.");
    writeFileSync(join(files, "Scanned receipt.pdf"), await scannedPdf(server, ["Receipt for Maria Reyes"]));
  });
  afterAll(() => {
    if (files) rmSync(files, { recursive: true, force: true });
  });

  it("runs over the matter's documents and opens a result", async () => {
    const { page } = browser;
    await page.goto(`${server.url}/#/matters/${matterId}/batches`);
    await page.getByRole("button", { name: "Run detection on 2 documents" }).click();
    await page.getByText("All 2 documents scanned.").waitFor();
    const rows = page.locator(".batch-doc");
    await expect(rows.count()).resolves.toBe(2);
    await expect(page.locator(".batch-doc-completed").count()).resolves.toBe(2);
    await expect(rows.first().textContent()).resolves.toMatch(/\d+ values? found/);
    await page.locator("table").getByText("Done", { exact: true }).first().waitFor();
    await screenshot(page, "batches-1280");
    await page.locator(".batch-doc", { hasText: "Email to counsel" }).getByRole("link", { name: "Open and review" })
      .click();
    await page.getByRole("heading", { level: 1, name: "Email to counsel" }).waitFor();
  });

  it("adds files and runs over them; a scan without text fails on its own", async () => {
    const { page } = browser;
    await page.goto(`${server.url}/#/matters/${matterId}/batches`);
    await page.getByRole("tab", { name: "Add files" }).click();
    await page.locator("#batches input[type=file]").setInputFiles([join(files, "Intake form.txt"),
      join(files, "Scanned receipt.pdf")]);
    await page.getByRole("button", { name: "Add 2 files and run detection" }).click();
    await page.getByText("1 scanned, 1 document could not be scanned.").waitFor();
    await expect(page.locator(".batch-doc-failed").textContent()).resolves.toContain("Document has no extractable text");
    await page.setViewportSize({ width: 900, height: 800 });
    await screenshot(page, "batches-900");
    await page.setViewportSize({ width: 1280, height: 800 });

    const past = page.locator("table").last().locator("tbody > tr:not(.detail-row)");
    await expect.poll(() => past.count()).toBe(2);
    await past.first().getByRole("button", { name: "Show documents" }).click();
    await page.locator(".detail-row:not([hidden])").getByText("Scanned receipt.pdf").waitFor();
    const batches = await server.api<{ status: string }[]>("GET", `/api/cases/${matterId}/batch`);
    expect(batches.map((b) => b.status)).toEqual(["partial_failed", "completed"]);
  });

  it("cancels a batch whose window went away while it ran", async () => {
    // What a batch leaves on disk when its window closes mid-run: "running", one document
    // still being read and one waiting.
    const docs = await server.api<{ doc_id: string }[]>("GET", `/api/cases/${matterId}/documents`);
    const now = new Date().toISOString().replace("Z", "+00:00");
    const batchId = "0f5e9a4c-1b2d-4c3e-8f7a-9b8c7d6e5f40";
    const dir = join(server.home, ".velmora", "cases", matterId, "batches");
    mkdirSync(dir, { recursive: true });
    writeFileSync(join(dir, `${batchId}.json`), JSON.stringify({
      batch_id: batchId, matter_id: matterId, status: "running", created_at: now, updated_at: now,
      documents: [{ doc_id: docs[0].doc_id, status: "extracting", error: null },
        { doc_id: docs[1].doc_id, status: "queued", error: null }],
      total_documents: 2, completed_documents: 0, failed_documents: 0,
    }, null, 2));

    const { page } = browser;
    await page.goto(`${server.url}/#/matters/${matterId}/batches`);
    await page.reload();  // the same address as before: only a reload lists the batches again
    const row = page.locator("table").last().locator("tbody > tr:not(.detail-row)").first();
    await row.getByText("Running").waitFor();
    await row.getByRole("button", { name: "Cancel" }).click();
    await page.getByText("Batch cancelled").waitFor();
    await row.getByText("Cancelled").waitFor();
    const cancelled = await server.api<{ status: string; documents: { status: string }[] }>("GET",
      `/api/cases/${matterId}/batch/${batchId}`);
    expect(cancelled.status).toBe("cancelled");
    expect(cancelled.documents.map((d) => d.status)).toEqual(["extracting", "cancelled"]);
  });
});
