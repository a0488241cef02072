// Everything that leaves is recorded: each copy and each download made on a document's page,
// in the decoder and from the files made appears in the matter's activity with what left
// (kind, size, fingerprint, document), and the fingerprint is that of the very bytes saved.

import { createHash } from "node:crypto";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { beforeAll, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { screenshot, serverAndBrowser, workDirectory, type Browser, type Server } from "./harness";

const sha256 = (bytes: Buffer | string) => createHash("sha256").update(bytes).digest("hex");

interface Leaving {
  event: string;
  kind: string;
  doc_id: string | null;
  filename?: string | null;
  size: number;
  sha256: string;
}

describe("a record of everything that leaves", () => {
  const env = serverAndBrowser();
  const dir = workDirectory("velmora-leaving-");
  let server: Server;
  let browser: Browser;
  let matterId: string;
  let docId: string;

  beforeAll(async () => {
    ({ server, browser } = env);
    await browser.context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: server.url });
    matterId = (await server.api("POST", "/api/cases", { name: "Okafor estate" })).matter_id;
    const text = "Letter to Adaeze Okafor at adaeze.okafor@example.com about the estate of Chidi Okafor.\n";
    docId = (await server.upload(matterId, "Okafor letter.txt", new TextEncoder().encode(text))).document.doc_id;
  });

  async function save(page: Page, click: () => Promise<void>): Promise<Buffer> {
    const waiting = page.waitForEvent("download");
    await click();
    const file = await waiting;
    const path = join(dir.path, `${Date.now()}-${file.suggestedFilename()}`);
    await file.saveAs(path);
    return readFileSync(path);
  }

  async function leavings(): Promise<Leaving[]> {
    const log = await server.api<Array<Record<string, unknown>>>("GET", `/api/cases/${matterId}/audit`);
    return log.filter((r) => r.event === "text.copied" || r.event === "file.downloaded") as unknown as Leaving[];
  }

  it("records copies and downloads of the document, its encoded text and a decoded answer", async () => {
    const { page } = browser;
    await page.goto(`${server.url}/#/matters/${matterId}/documents/${docId}`);
    await page.getByRole("heading", { level: 1, name: "Okafor letter.txt" }).waitFor();

    // The document itself, not encoded.
    const original = await save(page, () => page.getByRole("button", { name: "Original file" }).click());
    const asWord = await save(page, () => page.getByRole("button", { name: "Text as Word" }).click());
    const asText = await save(page, () => page.getByRole("button", { name: "Text as .txt" }).click());

    await page.getByRole("button", { name: "Detect personal data" }).click();
    await page.getByText(/^Found \d+ distinct value/).waitFor({ timeout: 120_000 });
    await page.getByRole("button", { name: "Encode", exact: true }).click();
    const encoded = page.getByTestId("encoded-text");
    await encoded.waitFor();
    const encodedText = (await encoded.textContent())!;
    expect(encodedText).not.toContain("Okafor");

    await page.getByRole("button", { name: "Copy", exact: true }).click();
    await page.locator(".toast", { hasText: "noted in the activity" }).waitFor();
    const copied = await page.evaluate(() => navigator.clipboard.readText());
    const encodedTxt = await save(page, () => page.getByRole("button", { name: "Download .txt" }).first().click());
    const encodedWord = await save(page, () => page.getByRole("button", { name: "Word (.docx)" }).first().click());

    // A decoded answer: copied, and saved as text and as Word.
    const token = /\[\[PERSON:\d{3}\]\]/.exec(encodedText)![0];
    await page.getByLabel("Text to decode").fill(`Dear ${token}, we act for you.`);
    await page.getByRole("button", { name: "Decode", exact: true }).click();
    await page.getByTestId("decoded-text").waitFor();
    const decodedText = (await page.getByTestId("decoded-text").textContent())!;
    const output = page.locator(".output", { has: page.getByTestId("decoded-text") });
    await output.getByRole("button", { name: "Copy" }).click();
    await page.locator(".toast", { hasText: "noted in the activity" }).waitFor();
    const decodedTxt = await save(page, () => output.getByRole("button", { name: "Download .txt" }).click());
    const decodedWord = await save(page, () => output.getByRole("button", { name: "Word (.docx)" }).click());

    // Kept in the matter, then downloaded again from the files made.
    await page.getByRole("button", { name: "Keep in matter" }).first().click();
    await page.locator(".toast", { hasText: "Kept" }).waitFor();
    await page.goto(`${server.url}/#/matters/${matterId}/outputs`);
    const kept = await save(page, () => page.getByRole("button", { name: "Download" }).first().click());

    const records = await leavings();
    const expected: Array<[string, string, Buffer]> = [
      ["file.downloaded", "original_file", original],
      ["file.downloaded", "document_word", asWord],
      ["file.downloaded", "document_text", asText],
      ["text.copied", "encoded_text", Buffer.from(copied, "utf8")],
      ["file.downloaded", "encoded_text", encodedTxt],
      ["file.downloaded", "encoded_word", encodedWord],
      ["text.copied", "decoded_text", Buffer.from(decodedText, "utf8")],
      ["file.downloaded", "decoded_text", decodedTxt],
      ["file.downloaded", "decoded_word", decodedWord],
      ["file.downloaded", "kept_encoded_text", kept],
    ];
    expect(records.map((r) => [r.event, r.kind])).toEqual(expected.map(([e, k]) => [e, k]));
    records.forEach((r, i) => {
      const bytes = expected[i][2];
      expect(r.size, r.kind).toBe(bytes.length);
      expect(r.sha256, r.kind).toBe(sha256(bytes));
      expect(r.doc_id, r.kind).toBe(docId);
    });
    expect(copied).toBe(encodedText);
    expect(encodedTxt.toString("utf8")).toBe(encodedText);
    expect(decodedTxt.toString("utf8")).toBe(decodedText);

    // The activity says it in words, with size and the fingerprint's first digits.
    await page.goto(`${server.url}/#/matters/${matterId}/activity`);
    for (const label of ["Original file (not encoded) downloaded", "Encoded text copied", "Encoded Word file downloaded",
      "Decoded text copied", "Decoded Word file downloaded", "Kept encoded text downloaded"]) {
      await page.getByRole("cell", { name: label, exact: true }).first().waitFor();
    }
    const row = page.locator("tr", { has: page.getByRole("cell", { name: "Encoded text copied", exact: true }) });
    await expect(row.textContent()).resolves.toContain(`fingerprint: ${sha256(Buffer.from(copied, "utf8")).slice(0, 12)}`);
    await expect(row.textContent()).resolves.toContain("document: Okafor letter.txt");
    await screenshot(page, "activity-leaving");
  });

  it("leaves one nameless line for a deleted matter", async () => {
    const { page } = browser;
    const doomed = (await server.api("POST", "/api/cases", { name: "Privileged: Nwosu divorce" })).matter_id;
    await server.upload(doomed, "note.txt", new TextEncoder().encode("Ngozi Nwosu"));
    await page.goto(`${server.url}/#/`);
    const row = page.locator("tr", { hasText: "Privileged: Nwosu divorce" });
    await row.getByRole("button", { name: "Delete" }).click();
    await page.getByRole("dialog").getByRole("button", { name: "Delete matter" }).click();
    await expect.poll(async () => (await server.api<unknown[]>("GET", "/api/cases")).length).toBe(1);
    const log = readFileSync(join(server.home, ".velmora", "deleted_matters.log.jsonl"), "utf8");
    const lines = log.trimEnd().split("\n").map((l) => JSON.parse(l));
    expect(lines).toEqual([{ ts: expect.any(String), event: "matter.deleted", matter_id: doomed, document_count: 1 }]);
    expect(log).not.toContain("Nwosu");
  });
});
