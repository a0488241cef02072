// Matters and documents: a new user creates a matter, adds pasted text and opens it;
// long names wrap in a narrow window and messages never lie over a button.

import { describe, expect, it } from "vitest";
import { screenshot, serverAndBrowser } from "./harness";

describe("matters and documents", () => {
  const env = serverAndBrowser();

  it("creates a matter, adds pasted text and opens it", async () => {
    const { page } = env.browser;
    const { server } = env;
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

  it("wraps long names at 900 pixels and keeps messages clear of every button", async () => {
    const { page } = env.browser;
    const { server } = env;
    const name = "Holloway_v_Brentwood_Logistics_and_Associated_Regional_Distribution_Companies_".repeat(2);
    const matterId = (await server.api("POST", "/api/cases", { name })).matter_id;
    const doc = await server.api("POST", `/api/cases/${matterId}/documents/paste`,
      { title: `${name}witness list.txt`, text: "Witness: Margaret Holloway." });
    await page.setViewportSize({ width: 900, height: 800 });
    try {
      for (const path of [`#/matters/${matterId}`, `#/matters/${matterId}/documents/${doc.document.doc_id}`]) {
        await page.goto(`${server.url}/${path}`);
        await page.getByRole("heading", { level: 1 }).getByText(name, { exact: false }).waitFor();
        expect(await page.evaluate(() => document.documentElement.scrollWidth)).toBeLessThanOrEqual(900);
      }
      await screenshot(page, "narrow-long-names");

      // A message while every control of the page is on screen.
      await page.getByRole("button", { name: "Edit text" }).click();
      await page.getByRole("button", { name: "Save as a new version" }).click();
      const toast = page.locator(".toast");
      await toast.waitFor();
      const covered = await toast.evaluate((t) => {
        const box = t.getBoundingClientRect();
        return [...document.querySelectorAll("button, a.btn, input, select, textarea")].filter((b) => {
          const r = b.getBoundingClientRect();
          return r.width > 0 && r.height > 0 && r.left < box.right && box.left < r.right && r.top < box.bottom
            && box.top < r.bottom;
        }).map((b) => b.textContent);
      });
      expect(covered).toEqual([]);
    } finally {
      await page.setViewportSize({ width: 1280, height: 800 });
    }
  });
});
