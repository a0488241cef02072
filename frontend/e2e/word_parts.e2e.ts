// A Word file reviewed by its parts: the text shows each part of the file (body, tables,
// headers, notes, comments, properties) under its own label, each finding is listed under
// the part it stands in, and choosing it there chooses its row in the findings list.

import { spawnSync } from "node:child_process";
import { readFileSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { beforeAll, describe, expect, it } from "vitest";
import { screenshot, serverAndBrowser, workDirectory, type Browser, type Server } from "./harness";

const TOOL = resolve(dirname(fileURLToPath(import.meta.url)), "../../backend/tests/data/parsers/docx_parts.py");

describe("a Word file by its parts", () => {
  const env = serverAndBrowser();
  const dir = workDirectory("velmora-word-parts-");
  let server: Server;
  let browser: Browser;

  beforeAll(async () => {
    ({ server, browser } = env);
  });

  it("shows the text part by part with each finding under its part", async () => {
    const { page } = browser;
    const file = join(dir.path, "letter.docx");
    const made = spawnSync("/usr/bin/python3", [TOOL, "make", file], { encoding: "utf8" });
    expect(made.status, made.stderr).toBe(0);
    const matterId = (await server.api("POST", "/api/cases", { name: "Whitcombe" })).matter_id;
    const docId = (await server.upload(matterId, "letter.docx", new Uint8Array(readFileSync(file)))).document.doc_id;
    const parts: Array<{ label: string }> = (await server.api("GET",
      `/api/cases/${matterId}/documents/${docId}/parts`)).parts;
    expect(parts.length).toBeGreaterThan(3);

    await page.goto(`${server.url}/#/matters/${matterId}/documents/${docId}`);
    const sections = page.getByTestId("text-part");
    await expect.poll(() => sections.count()).toBeGreaterThanOrEqual(parts.length);
    const labels = await sections.locator(".text-part-label").allTextContents();
    for (const p of parts) expect(labels).toContain(p.label);

    await page.getByRole("button", { name: "Detect personal data" }).click();
    await page.getByText(/^Found \d+ distinct value/).waitFor({ timeout: 120_000 });
    const partOf = (value: string) => sections.filter({ has: page.locator(".chip", { hasText: value }) })
      .locator(".text-part-label").allTextContents();
    for (const [value, label] of [
      ["foot.note@quinlan-law.com", "Footnote 1"],
      ["table.cell@quinlan-law.com", "Table 1"],
      ["header.default@quinlan-law.com", "Header"],
      ["comment.body@quinlan-law.com", "Comment by Cora Commenter"],
    ]) {
      await expect.poll(() => partOf(value), { message: value }).toEqual([label]);
    }

    // Chosen under its part, chosen in the list.
    const row = page.locator("li.finding", { has: page.getByRole("button", { name: "foot.note@quinlan-law.com" }) });
    await sections.filter({ hasText: "Footnote 1" }).locator(".chip", { hasText: "foot.note@quinlan-law.com" }).click();
    await expect.poll(() => row.getAttribute("aria-current")).toBe("true");
    await screenshot(page, "word-parts");
  });
});
