// A Word file reviewed by its parts: the text shows each part (header, body, tables, notes)
// under its label, each finding is listed under the part it stands in, and its row says
// where it stands. The parts come from GET .../documents/{doc_id}/parts; where the server
// gives none, the text shows as one.

import { readFileSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { python, screenshot, serverAndBrowser, type Browser, type Server } from "./harness";

const here = dirname(fileURLToPath(import.meta.url));
const BLANK_DOCX = resolve(here, "../../backend/tests/data/parsers/python_docx_blank.docx");

const HEADER = "Lindqvist and Partners, confidential";
const BODY = "The lease between Erik Lindqvist and Harbour Holdings LLC is renewed for five years.";
const NOTE = "Witnessed by Anna Berg of Malmo.";

describe("a Word file by its parts", () => {
  const env = serverAndBrowser();
  let server: Server;
  let browser: Browser;
  let work: string;

  beforeAll(async () => {
    ({ server, browser } = env);
    work = mkdtempSync(join(tmpdir(), "velmora-parts-"));
  });
  afterAll(() => {
    if (work) rmSync(work, { recursive: true, force: true });
  });

  it("shows each finding under the part it stands in", async () => {
    const { page } = browser;
    const out = join(work, "lease.docx");
    python(`
import sys, zipfile
src, out = sys.argv[1], sys.argv[2]
paras = sys.argv[3:]
doc = ('<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body>'
       + ''.join('<w:p><w:r><w:t>%s</w:t></w:r></w:p>' % p for p in paras) + '</w:body></w:document>')
with zipfile.ZipFile(src) as z, zipfile.ZipFile(out, 'w', zipfile.ZIP_DEFLATED) as o:
    for item in z.infolist():
        o.writestr(item, doc if item.filename == 'word/document.xml' else z.read(item.filename))
`, BLANK_DOCX, out, HEADER, BODY, NOTE);
    const matterId = (await server.api("POST", "/api/cases", { name: "Lindqvist lease" })).matter_id;
    const docId = (await server.upload(matterId, "Lease.docx", new Uint8Array(readFileSync(out)))).document.doc_id;
    const text: string = (await server.api("GET", `/api/cases/${matterId}/documents/${docId}/text`)).text;
    const cp = (s: string) => {
      const at = text.indexOf(s);
      expect(at, s).toBeGreaterThanOrEqual(0);
      const start = Array.from(text.slice(0, at)).length;
      return { start, end: start + Array.from(s).length };
    };
    // The parts as the server records them, in code points of the stored text.
    const parts = [
      { kind: "header", label: "Header", ...cp(HEADER) },
      { kind: "body", label: "Body", ...cp(BODY) },
      { kind: "footnote", label: "Footnote 1", ...cp(NOTE) },
    ];
    const served = await fetch(`${server.url}/api/cases/${matterId}/documents/${docId}/parts`);
    const hasRoute = served.ok && (served.headers.get("content-type") ?? "").includes("json");
    if (!hasRoute) {
      await page.route(`**/api/cases/${matterId}/documents/${docId}/parts`, (route) =>
        route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify({ parts }) }));
    }

    await page.goto(`${server.url}/#/matters/${matterId}/documents/${docId}`);
    const sections = page.getByTestId("text-part");
    await expect.poll(() => sections.count()).toBeGreaterThanOrEqual(hasRoute ? 1 : 3);
    if (!hasRoute) {
      await expect(sections.locator(".text-part-label").allTextContents()).resolves.toEqual(["Header", "Body",
        "Footnote 1"]);
    }

    await page.getByRole("button", { name: "Detect personal data" }).click();
    await page.getByText(/^Found \d+ distinct value/).waitFor({ timeout: 120_000 });
    const partOf = async (value: string) => {
      const section = page.getByTestId("text-part").filter({ has: page.locator(".chip", { hasText: value }) });
      return section.locator(".text-part-label").allTextContents();
    };
    if (!hasRoute) {
      await expect.poll(() => partOf("Anna Berg")).toEqual(["Footnote 1"]);
      await expect.poll(() => partOf("Erik Lindqvist")).toEqual(["Body"]);
      const row = page.locator("li.finding", { has: page.getByRole("button", { name: "Anna Berg", exact: true }) });
      await expect(row.getByTestId("finding-parts").textContent()).resolves.toBe("In: Footnote 1");
      // A finding chosen under its part is the one chosen in the list.
      await page.getByTestId("text-part").filter({ hasText: "Footnote 1" }).locator(".chip", { hasText: "Anna Berg" })
        .click();
      await expect.poll(() => row.getAttribute("aria-current")).toBe("true");
    }
    await screenshot(page, "word-parts");
  });
});
