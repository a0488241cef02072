// Matters and documents: a new user creates a matter, adds pasted text and opens it.

import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { openBrowser, screenshot, startServer, type Browser, type Server } from "./harness";

describe("matters and documents", () => {
  let server: Server;
  let browser: Browser;

  beforeAll(async () => {
    server = await startServer();
    browser = await openBrowser();
  });
  afterAll(async () => {
    await browser?.close();
    await server?.stop();
  });

  it("creates a matter, adds pasted text and opens it", async () => {
    const { page } = browser;
    await page.goto(server.url + "/");
    await page.getByLabel("Name of the new matter").fill("Holloway v. Brentwood Logistics");
    await page.getByRole("button", { name: "Create matter" }).click();
    await page.getByRole("heading", { level: 1, name: "Holloway v. Brentwood Logistics" }).waitFor();
    await screenshot(page, "matter-empty");

    await page.getByRole("tab", { name: "Paste text" }).click();
    await page.getByLabel("Title").fill("Call note");
    await page.getByLabel("Text to add").fill("Mr. Fitzgerald telephoned Ms. Holloway on 12 March.");
    await page.getByRole("button", { name: "Add text" }).click();
    await page.getByRole("link", { name: "Call note" }).click();
    await page.getByRole("heading", { level: 1, name: "Call note" }).waitFor();
    await expect(page.locator(".text-document").textContent()).resolves.toContain("telephoned Ms. Holloway");
    await screenshot(page, "document-new");

    const matters = await server.api<{ name: string; document_count: number }[]>("GET", "/api/cases");
    expect(matters).toEqual([expect.objectContaining({ name: "Holloway v. Brentwood Logistics", document_count: 1 })]);
  });
});
