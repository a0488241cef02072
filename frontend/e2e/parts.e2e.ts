// A Word file whose personal data sits in every part of it (tables, headers, notes,
// comments, properties): the review says where each finding stands.

import { spawnSync } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { screenshot, serverAndBrowser, type Browser, type Server } from "./harness";

const TOOL = resolve(dirname(fileURLToPath(import.meta.url)), "../../backend/tests/data/parsers/docx_parts.py");

describe("findings under the part of the file they stand in", () => {
  const env = serverAndBrowser();
  let server: Server;
  let browser: Browser;
  let work: string;
  let matterId: string;

  beforeAll(async () => {
    ({ server, browser } = env);
    work = mkdtempSync(join(tmpdir(), "velmora-parts-"));
    matterId = (await server.api("POST", "/api/cases", { name: "Parts" })).matter_id;
  });
  afterAll(() => {
    if (work) rmSync(work, { recursive: true, force: true });
  });

  it("labels each finding with its part", async () => {
    const { page } = browser;
    const file = join(work, "letter.docx");
    const made = spawnSync("/usr/bin/python3", [TOOL, "make", file], { encoding: "utf8" });
    expect(made.status, made.stderr).toBe(0);

    await page.goto(`${server.url}/#/matters/${matterId}`);
    await page.locator("#file-input").setInputFiles(file);
    await page.getByRole("link", { name: "Open document" }).click();
    await page.getByRole("heading", { level: 1, name: "letter.docx" }).waitFor();
    await page.getByRole("button", { name: "Detect personal data" }).click();
    await page.getByText(/^Found \d+ distinct value/).waitFor({ timeout: 120_000 });

    const row = (value: string) => page.locator("li.finding", { has: page.getByRole("button", { name: value }) });
    for (const [value, label] of [
      ["foot.note@quinlan-law.com", "Footnote 1"],
      ["table.cell@quinlan-law.com", "Table 1"],
      ["header.default@quinlan-law.com", "Header"],
      ["comment.body@quinlan-law.com", "Comment by Cora Commenter"],
      ["deleted.text@quinlan-law.com", "Deleted text"],
      ["custom.prop@quinlan-law.com", "Document properties"],
    ]) {
      await expect.poll(() => row(value).locator(".badge-part").allTextContents(), { message: value })
        .toEqual([label]);
    }
    await screenshot(page, "review-parts");
  });
});
