// Kept files of a matter downloaded again and cleared; the activity over every
// matter; the system page with its engines.

import { readFileSync } from "node:fs";
import { join } from "node:path";
import { beforeAll, describe, expect, it } from "vitest";
import { screenshot, serverAndBrowser, type Browser, type Server } from "./harness";

describe("kept files, activity and system", () => {
  const env = serverAndBrowser();
  let server: Server;
  let browser: Browser;
  let matterId: string;

  beforeAll(async () => {
    ({ server, browser } = env);
    matterId = (await server.api("POST", "/api/cases", { name: "Acme v. Doe" })).matter_id;
    const doc = (await server.api("POST", `/api/cases/${matterId}/documents/paste`,
      { title: "Demand letter", text: "Jane Doe owes Acme." })).document.doc_id;
    await server.api("POST", `/api/cases/${matterId}/documents/${doc}/export-derived`,
      { text: "[[PERSON:001]] owes [[ORG:001]].", variant: "encoded" });
    await server.api("POST", `/api/cases/${matterId}/export-derived`, { text: "Jane Doe answered.", variant: "decoded" });
  });

  it("downloads a kept text again, then clears the documents' outputs and keeps the matter's", async () => {
    const { page } = browser;
    await page.goto(`${server.url}/#/matters/${matterId}/outputs`);
    const rows = page.locator("tbody tr");
    await expect.poll(() => rows.count()).toBe(2);
    await screenshot(page, "kept-files-1280");
    const encoded = rows.filter({ hasText: "Demand letter" });
    const [dl] = await Promise.all([page.waitForEvent("download"),
      encoded.getByRole("button", { name: "Download" }).click()]);
    const path = join(browser.downloads, "kept.txt");
    await dl.saveAs(path);
    expect(dl.suggestedFilename()).toMatch(/^document-\d{2}-encoded\.txt$/);
    expect(readFileSync(path, "utf8")).toBe("[[PERSON:001]] owes [[ORG:001]].");

    await page.getByRole("button", { name: "Clear outputs…" }).click();
    await page.getByRole("dialog").getByRole("button", { name: "Clear outputs" }).click();
    await page.getByText("Outputs of 1 document cleared").waitFor();
    await expect.poll(() => rows.count()).toBe(1);
    await expect(rows.first().textContent()).resolves.toContain("The matter (no single document)");
  });

  it("shows the activity of every matter and the engines in use", async () => {
    const { page } = browser;
    await page.goto(`${server.url}/#/activity`);
    await page.getByRole("heading", { name: "Latest activity" }).waitFor();
    await expect(page.locator(".tile", { hasText: "matters" }).locator(".tile-value").textContent()).resolves.toBe("1");
    await page.getByRole("cell", { name: "Files made were cleared" }).waitFor();
    await page.setViewportSize({ width: 900, height: 800 });
    await screenshot(page, "activity-900");
    await page.setViewportSize({ width: 1280, height: 800 });

    await page.goto(`${server.url}/#/system`);
    await page.getByRole("heading", { name: "Engines in use" }).waitFor();
    await page.getByText("Velmora is using its built-in engines.").waitFor();
    // Outside the desktop window there is no installer to start.
    await expect(page.getByRole("button", { name: "Install the optional components" }).count()).resolves.toBe(0);
    // The desktop window gives its page this bridge before the page's own scripts run.
    await page.addInitScript(() => {
      (window as unknown as { velmora: unknown }).velmora = {
        api: { install_components: async () => ({ started: true }) },
      };
    });
    await page.reload();
    await page.getByRole("button", { name: "Install the optional components" }).click();
    await page.getByText("The installation runs in its own window.").waitFor();
    await page.evaluate(() => window.dispatchEvent(new CustomEvent("velmora:components",
      { detail: { result: "not_installed" } })));
    await page.getByText("The optional components were not installed.").waitFor();
    await screenshot(page, "system-1280");
  });
});
