// Settings: the detection settings for every matter (with a refused pattern shown
// and then mended, and the built-in settings restored), and a matter's own settings.

import { beforeAll, describe, expect, it } from "vitest";
import { screenshot, serverAndBrowser, type Browser, type Server } from "./harness";

interface Config {
  categories: Record<string, { enabled: boolean; min_sensitivity: number }>;
  skip_terms: { person: string[] };
  custom_patterns: { patterns: { name: string; regex: string; category: string }[] };
}

describe("settings", () => {
  const env = serverAndBrowser();
  let server: Server;
  let browser: Browser;
  let defaults: Config;

  beforeAll(async () => {
    ({ server, browser } = env);
    defaults = await server.api<Config>("GET", "/api/config/detection");
  });

  it("saves only what changed, shows a refused pattern, and restores the built-in settings", async () => {
    const { page } = browser;
    await page.goto(`${server.url}/#/settings`);
    await page.getByLabel("Look for Places").uncheck();
    const person = page.getByLabel("Never a person");
    await person.fill(`${await person.inputValue()}\nmediator\n`);
    await page.getByRole("button", { name: "Add a pattern" }).click();
    const added = page.locator(".pattern-row").last();
    await added.getByLabel("Name", { exact: true }).fill("client_number");
    await added.getByText("For experts: the expression").click();
    await added.getByLabel("Expression", { exact: true }).fill("CL-([0-9");
    await page.getByText("Unsaved changes").waitFor();
    await page.getByRole("button", { name: "Save settings" }).click();
    await page.getByText("Invalid regex in pattern 'client_number'").waitFor();
    await screenshot(page, "settings-refused-1280");
    expect(await server.api<Config>("GET", "/api/config/detection")).toEqual(defaults);

    await added.getByLabel("Expression", { exact: true }).fill("\\bCL-[0-9]{6}\\b");
    await page.getByRole("button", { name: "Save settings" }).click();
    await page.getByText("Settings saved").waitFor();
    const saved = await server.api<Config>("GET", "/api/config/detection");
    expect(saved.categories.LOCATION.enabled).toBe(false);
    expect(saved.categories.ORG).toEqual(defaults.categories.ORG);
    expect(saved.skip_terms.person).toEqual([...defaults.skip_terms.person, "mediator"]);
    expect(saved.custom_patterns.patterns).toEqual([...defaults.custom_patterns.patterns,
      expect.objectContaining({ name: "client_number", regex: "\\bCL-[0-9]{6}\\b", category: "ACCOUNT" })]);
    await expect(page.getByRole("button", { name: "Save settings" }).isDisabled()).resolves.toBe(true);
    await page.setViewportSize({ width: 900, height: 800 });
    await screenshot(page, "settings-900");
    await page.setViewportSize({ width: 1280, height: 800 });

    await page.getByRole("button", { name: "Restore built-in settings…" }).click();
    await page.getByRole("dialog").getByRole("button", { name: "Restore" }).click();
    await page.getByText("Built-in settings restored").waitFor();
    expect(await server.api<Config>("GET", "/api/config/detection")).toEqual(defaults);
    await expect(page.getByLabel("Look for Places").isChecked()).resolves.toBe(true);
  });

  it("keeps a matter's changes to that matter, beside its export format", async () => {
    const { page } = browser;
    const make = async (name: string) => (await server.api("POST", "/api/cases", { name })).matter_id as string;
    const matterId = await make("Okafor estate");
    const other = await make("Lindqvist lease");
    await page.goto(`${server.url}/#/matters/${matterId}/settings`);
    await page.getByLabel("Usual export format").selectOption("docx");
    await page.getByText("Export format saved").waitFor();
    await page.getByLabel("Look for E-mail addresses").uncheck();
    await page.getByRole("button", { name: "Save settings" }).click();
    await page.getByText("Settings saved").waitFor();
    await screenshot(page, "matter-settings-1280");

    const settings = await server.api("GET", `/api/cases/${matterId}/settings`);
    expect(settings.default_export_format).toBe("docx");
    const mine = await server.api<Config>("GET", `/api/config/detection/${matterId}`);
    const theirs = await server.api<Config>("GET", `/api/config/detection/${other}`);
    expect(mine.categories.EMAIL.enabled).toBe(false);
    expect(theirs.categories.EMAIL.enabled).toBe(true);
    expect((await server.api<Config>("GET", "/api/config/detection")).categories.EMAIL.enabled).toBe(true);
    // Reloading shows the matter's choice.
    await page.reload();
    await expect(page.getByLabel("Look for E-mail addresses").isChecked()).resolves.toBe(false);
    await expect(page.getByLabel("Usual export format").inputValue()).resolves.toBe("docx");
  });
});
