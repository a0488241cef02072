// Consolidation across two documents: a name that ended up with two tokens in two
// stored texts is joined on the Consolidate tab, and both texts then carry one token.

import { beforeAll, describe, expect, it } from "vitest";
import { screenshot, serverAndBrowser, type Browser, type Server } from "./harness";

interface Entity { token: string; canonical: string; aliases?: string[]; status: string }

describe("consolidation", () => {
  const env = serverAndBrowser();
  let server: Server;
  let browser: Browser;
  let matterId: string;
  const docs: Record<string, string> = {};

  beforeAll(async () => {
    ({ server, browser } = env);
    matterId = (await server.api("POST", "/api/cases", { name: "Smith v. Northwind Freight Holdings" })).matter_id;
    for (const value of ["John Smith", "John A. Smith", "Northwind Freight"]) {
      await server.api("POST", `/api/cases/${matterId}/entities/add`,
        { category: value.startsWith("Northwind") ? "ORG" : "PERSON", real_value: value });
    }
    // Stored texts that already carry tokens, as texts encoded earlier would.
    const paste = async (title: string, text: string) =>
      (await server.api("POST", `/api/cases/${matterId}/documents/paste`, { title, text })).document.doc_id;
    docs.letter = await paste("Engagement letter with a long name that has to wrap inside its column on a narrow "
      + "window", "[[PERSON:001]] instructs us against [[ORG:001]].");
    docs.note = await paste("Call note", "[[PERSON:002]] telephoned about [[ORG:001]] again.");
  });

  it("shows the look-alike group with its documents and what applying rewrites", async () => {
    const { page } = browser;
    await page.goto(`${server.url}/#/matters/${matterId}/consolidate`);
    const group = page.locator(".group-card");
    await group.waitFor();
    await expect(group.locator("code.token").allTextContents()).resolves.toEqual(["[[PERSON:001]]", "[[PERSON:002]]"]);
    await expect(group.getByLabel("Value after joining").inputValue()).resolves.toBe("John Smith");
    await expect(group.getByRole("link", { name: "Call note" }).count()).resolves.toBe(1);
    const preview = page.locator(".rewrite-list");
    await expect(preview.textContent()).resolves.toContain("Engagement letter");
    await expect(preview.textContent()).resolves.toContain("→ one code for “John Smith”");
    await screenshot(page, "consolidation-1280");
    await page.setViewportSize({ width: 900, height: 800 });
    await screenshot(page, "consolidation-900");
    await page.setViewportSize({ width: 1280, height: 800 });

    // Keeping the two apart leaves nothing to rewrite; joining them again by hand restores the group.
    await group.getByRole("button", { name: "Keep apart" }).last().click();
    await page.getByText("No stored text has codes to join.").waitFor();
    await page.locator("summary", { hasText: "Values standing alone" }).click();
    const middleRow = page.locator(".standalone tr", { has: page.getByRole("cell", { name: "John A. Smith", exact: true }) });
    await middleRow.getByLabel("Join with…").fill("John Smith ([[PERSON:001]])");
    await middleRow.getByRole("button", { name: "Join" }).click();
    await page.locator(".group-card").waitFor();
    await expect(page.locator(".group-card .badge").textContent()).resolves.toBe("Chosen by you");
  });

  it("applies the plan: one token for both spellings in both texts, the other spelling kept as an alias", async () => {
    const { page } = browser;
    const value = page.locator(".group-card").getByLabel("Value after joining");
    await value.fill("John Smith");
    await page.locator(".group-card").getByLabel("New alias").fill("J. Smith");
    await page.locator(".group-card").getByRole("button", { name: "Add" }).click();
    await page.getByRole("button", { name: "Join these codes" }).click();
    await page.getByRole("dialog").getByRole("button", { name: "Join", exact: true }).click();
    await page.getByText("Codes joined.").waitFor();
    await screenshot(page, "consolidation-applied");

    const { entities } = await server.api<{ entities: Entity[] }>("GET", `/api/cases/${matterId}/entities`);
    const people = entities.filter((e) => e.token.startsWith("[[PERSON:") && e.status === "active");
    expect(people).toHaveLength(1);
    expect(people[0].canonical).toBe("John Smith");
    expect(people[0].aliases).toEqual(expect.arrayContaining(["John A. Smith", "J. Smith"]));
    const text = async (id: string) =>
      (await server.api<{ text: string }>("GET", `/api/cases/${matterId}/documents/${id}/text`)).text;
    const [letter, note] = [await text(docs.letter), await text(docs.note)];
    const token = people[0].token;
    expect(letter).toContain(`${token} instructs us`);
    expect(note).toContain(`${token} telephoned`);
    // After the apply the scan proposes nothing more to join.
    await expect(page.locator(".group-card").count()).resolves.toBe(0);
    await expect(page.getByRole("button", { name: "Join these codes" }).isDisabled()).resolves.toBe(true);
  });
});
