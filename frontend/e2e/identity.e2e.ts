// One person, one token, and no token losing its meaning, as the lawyer meets it on screen:
// merging several entities with a confirmation and undoing it, changing a finding's
// category in the review, and decoding an answer whose tokens came back written loosely.

import { describe, expect, it } from "vitest";
import { screenshot, serverAndBrowser } from "./harness";

describe("identity of entities", () => {
  const env = serverAndBrowser();

  async function decode(matterId: string, text: string): Promise<string> {
    return (await env.server.api("POST", `/api/cases/${matterId}/decode`, { text })).decoded_text;
  }

  it("merges several entities after a confirmation showing their values, and undoes the merge", async () => {
    const { page } = env.browser;
    const { server } = env;
    const matterId = (await server.api("POST", "/api/cases", { name: "Merge matter" })).matter_id;
    for (const value of ["Margaret Whitcombe", "Peggy Whitcombe", "Meg Whitcombe"]) {
      await server.api("POST", `/api/cases/${matterId}/entities/add`, { category: "PERSON", real_value: value });
    }
    await page.goto(`${server.url}/#/matters/${matterId}/entities`);
    for (const token of ["[[PERSON:001]]", "[[PERSON:002]]", "[[PERSON:003]]"]) {
      await page.getByRole("checkbox", { name: `Choose ${token}` }).check();
    }
    await page.getByRole("button", { name: "Join the 3 chosen" }).click();
    // Nothing is merged before the lawyer confirms, and the dialog names every value.
    const dialog = page.getByRole("dialog");
    for (const value of ["Margaret Whitcombe", "Peggy Whitcombe", "Meg Whitcombe"]) {
      await dialog.getByTestId("merge-values").getByText(value).waitFor();
    }
    expect((await server.api("GET", `/api/cases/${matterId}/entities`)).total).toBe(3);
    await screenshot(page, "merge-confirm");
    await dialog.getByRole("button", { name: "Keep “Margaret Whitcombe”" }).click();
    await page.locator(".toast", { hasText: "3 values joined" }).waitFor();
    expect((await server.api("GET", `/api/cases/${matterId}/entities`)).total).toBe(1);
    // The merged tokens still mean someone: the person kept.
    expect(await decode(matterId, "[[PERSON:002]] / [[PERSON:003]]")).toBe("Margaret Whitcombe / Margaret Whitcombe");

    const merged = page.getByTestId("merged-tokens");
    await merged.getByText("Joined codes (2)").click();
    await merged.locator("li", { hasText: "[[PERSON:002]]" }).getByRole("button", { name: "Undo" }).click();
    await page.locator(".toast", { hasText: "[[PERSON:002]] is “Peggy Whitcombe” again" }).waitFor();
    expect(await decode(matterId, "[[PERSON:002]] / [[PERSON:003]]")).toBe("Peggy Whitcombe / Margaret Whitcombe");
    await page.getByRole("checkbox", { name: "Choose [[PERSON:002]]" }).waitFor();
    await screenshot(page, "merge-undone");
  });

  it("keeps the category the lawyer sets on a finding, and the old token still decodes", async () => {
    const { page } = env.browser;
    const { server } = env;
    const matterId = (await server.api("POST", "/api/cases", { name: "Category matter" })).matter_id;
    // Earlier, the trust company went into the map as an organisation.
    await server.api("POST", `/api/cases/${matterId}/encode`, {
      text: "Hudson Valley Trust Company", annotations: [{ text: "Hudson Valley Trust Company", category: "ORG" }] });
    const text = "Call (217) 555-0143 about the deed held at Hudson Valley Trust Company.";
    const doc = (await server.api("POST", `/api/cases/${matterId}/documents/paste`, { text, title: "note" })).document;
    await page.goto(`${server.url}/#/matters/${matterId}/documents/${doc.doc_id}`);
    await page.getByRole("button", { name: "Detect personal data" }).click();
    await page.getByText(/^Found \d+ distinct value/).waitFor({ timeout: 120_000 });

    // The number found as a telephone number is an account number in truth.
    await page.getByLabel("Category of (217) 555-0143").selectOption("ACCOUNT");
    // And the trust company is re-added as a place.
    const form = page.locator("form.inline-form", { has: page.getByPlaceholder("A value detection missed") });
    await form.getByLabel("Category").selectOption("LOCATION");
    await form.getByPlaceholder("A value detection missed").fill("Hudson Valley Trust Company");
    await form.getByRole("button", { name: "Add" }).click();
    await page.getByRole("button", { name: "Encode", exact: true }).click();
    const encoded = page.getByTestId("encoded-text");
    await expect.poll(() => encoded.textContent()).toMatch(/\[\[ACCOUNT:001\]\]/);
    const out = (await encoded.textContent())!;
    expect(out).toContain("[[LOCATION:001]]");
    expect(out).not.toContain("[[ORG:001]]");
    await screenshot(page, "category-changed");
    expect(await decode(matterId, "[[ORG:001]] is [[LOCATION:001]]"))
      .toBe("Hudson Valley Trust Company is Hudson Valley Trust Company");
  });

  it("repairs loosely written tokens and names those it cannot read", async () => {
    const { page } = env.browser;
    const { server } = env;
    const matterId = (await server.api("POST", "/api/cases", { name: "Decode matter" })).matter_id;
    await server.api("POST", `/api/cases/${matterId}/entities/add`, { category: "PERSON", real_value: "Mrs Whitcombe" });
    await page.goto(`${server.url}/#/matters/${matterId}/decode`);
    await page.getByLabel("Text to decode")
      .fill("Dear Mrs [PERSON:001], (PERSON 1) agreed; [[PERSON 1]] signed. See [[PERSN:001]].");
    await page.getByRole("button", { name: "Decode", exact: true }).click();
    await expect.poll(() => page.getByTestId("decoded-text").textContent())
      .toBe("Dear Mrs Whitcombe, Mrs Whitcombe agreed; Mrs Whitcombe signed. See [[PERSN:001]].");
    await page.getByText(/look like tokens but could not be read: \[\[PERSN:001\]\]/).waitFor();
    await page.getByText(/3 token variant\(s\) were normalized/).waitFor();
    await screenshot(page, "decode-repaired");
  });
});
