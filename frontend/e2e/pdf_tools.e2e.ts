// The PDF tools: split a six-page PDF by cutting between pages and download a part;
// merge PDFs after dragging them into another order, and download the result.

import { spawnSync } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { pdfText, screenshot, serverAndBrowser, textPdf, type Browser, type Server } from "./harness";

function pageCount(path: string): number {
  const r = spawnSync("pdfinfo", [path], { encoding: "utf8" });
  if (r.status !== 0) throw new Error(`pdfinfo failed: ${r.stderr}`);
  return Number(/^Pages:\s+(\d+)/m.exec(r.stdout)![1]);
}

async function download(page: Page, click: () => Promise<void>, dir: string): Promise<{ name: string; path: string }> {
  const [dl] = await Promise.all([page.waitForEvent("download"), click()]);
  const path = join(dir, dl.suggestedFilename());
  await dl.saveAs(path);
  return { name: dl.suggestedFilename(), path };
}

describe("PDF tools", () => {
  const env = serverAndBrowser();
  let server: Server;
  let browser: Browser;
  let files: string;

  beforeAll(async () => {
    ({ server, browser } = env);
    files = mkdtempSync(join(tmpdir(), "velmora-pdf-tools-"));
    const six = await textPdf(server, ["one", "two", "three", "four", "five", "six"].map((w) => `Page ${w} of the bundle`));
    writeFileSync(join(files, "Bundle.pdf"), six);
    writeFileSync(join(files, "Alpha exhibit with a rather long file name that must wrap on its card.pdf"),
      await textPdf(server, ["Alpha first", "Alpha second"]));
    writeFileSync(join(files, "Beta.pdf"), await textPdf(server, ["Beta only"]));
    writeFileSync(join(files, "Gamma.pdf"), await textPdf(server, ["Gamma only"]));
    writeFileSync(join(files, "notes.txt"), "not a PDF");
  });
  afterAll(() => {
    if (files) rmSync(files, { recursive: true, force: true });
  });

  it("splits by cutting after page 3, refuses ranges past the end, and downloads the parts", async () => {
    const { page } = browser;
    await page.goto(`${server.url}/#/tools/split`);
    await page.getByLabel("Choose a PDF to split").setInputFiles(join(files, "Bundle.pdf"));
    await page.locator(".page-card").nth(5).waitFor();
    await expect(page.locator(".page-card").count()).resolves.toBe(6);
    await expect(page.getByLabel("Page ranges").inputValue()).resolves.toBe("1-6");

    await page.locator(".page-card[data-page='3']").getByRole("button", { name: /Cut after/ }).click();
    await expect(page.getByLabel("Page ranges").inputValue()).resolves.toBe("1-3, 4-6");
    await expect(page.locator(".page-card[data-page='4'] .part-badge").textContent()).resolves.toBe("File 2");
    await screenshot(page, "pdf-split-1280");
    await page.setViewportSize({ width: 900, height: 800 });
    await screenshot(page, "pdf-split-900");
    await page.setViewportSize({ width: 1280, height: 800 });

    await page.getByLabel("Page ranges").fill("2-7");
    await page.getByText("“2-7”: the PDF has 6 pages.").waitFor();
    await expect(page.getByRole("button", { name: "Split", exact: true }).isDisabled()).resolves.toBe(true);

    await page.getByLabel("Page ranges").fill("1-3, 4-6");
    await page.getByRole("button", { name: "Split", exact: true }).click();
    await page.getByText("2 files ready").waitFor();
    // Each part keeps the source's name.
    const first = await download(page, () => page.locator(".finding", { hasText: "Bundle, pages 1-3.pdf" })
      .getByRole("button", { name: "Download" }).click(), files);
    expect(first.name).toBe("Bundle, pages 1-3.pdf");
    expect(pageCount(first.path)).toBe(3);
    expect(pdfText(first.path)).toContain("Page three of the bundle");
    expect(pdfText(first.path)).not.toContain("Page four");
  });

  it("merges after a drag puts Beta first, without the removed PDF", async () => {
    const { page } = browser;
    await page.goto(`${server.url}/#/tools/merge`);
    const alpha = "Alpha exhibit with a rather long file name that must wrap on its card.pdf";
    await page.getByLabel("Add PDFs").setInputFiles([join(files, alpha), join(files, "Beta.pdf"),
      join(files, "Gamma.pdf"), join(files, "notes.txt")]);
    await page.getByText("“notes.txt” is not a PDF file.").waitFor();
    await page.locator(".merge-card").nth(2).waitFor();
    const names = () => page.locator(".merge-card .merge-name").allTextContents();
    await expect(names()).resolves.toEqual([alpha, "Beta.pdf", "Gamma.pdf"]);

    await page.locator(".merge-card").nth(1).dragTo(page.locator(".merge-card").nth(0));
    await expect.poll(names).toEqual(["Beta.pdf", alpha, "Gamma.pdf"]);
    await page.getByRole("button", { name: "Remove Gamma.pdf" }).click();
    await expect.poll(names).toEqual(["Beta.pdf", alpha]);
    await page.getByText("2 PDFs · 3 pages in all").waitFor();
    await screenshot(page, "pdf-merge-1280");
    await page.setViewportSize({ width: 900, height: 800 });
    await screenshot(page, "pdf-merge-900");
    await page.setViewportSize({ width: 1280, height: 800 });

    await page.getByLabel("Name of the merged file").fill("Exhibits");
    await page.getByRole("button", { name: "Merge", exact: true }).click();
    await page.locator(".result-line").waitFor();
    const merged = await download(page, () => page.locator(".result-line").getByRole("button", { name: "Download" })
      .click(), files);
    expect(merged.name).toBe("Exhibits.pdf");
    expect(pageCount(merged.path)).toBe(3);
    const text = pdfText(merged.path);
    expect(text.indexOf("Beta only")).toBeGreaterThanOrEqual(0);
    expect(text.indexOf("Beta only")).toBeLessThan(text.indexOf("Alpha first"));
    expect(text).not.toContain("Gamma");
  });
});
