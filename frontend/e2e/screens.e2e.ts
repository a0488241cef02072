// Every screen, at 1280x800 and at 900x700: nothing runs out of the window, out of its card
// or out of its dialog, and no message is cut short. With E2E_SCREENSHOTS set, each screen is
// saved at both sizes for a person to look at.

import { readFileSync } from "node:fs";
import { dirname, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { beforeAll, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { screenshot, serverAndBrowser, textPdf, type Browser, type Server } from "./harness";

const here = dirname(fileURLToPath(import.meta.url));
const LETTER_DOCX = resolve(here, "../../backend/tests/data/parsers/libreoffice_letter.docx");

const SIZES = [{ width: 1280, height: 800 }, { width: 900, height: 700 }];

const MEMO = "SETTLEMENT MEMORANDUM\n\nThe claimant Margaret Holloway-Fitzwilliam lives at 1428 Elm Street, "
  + "Springfield, IL 62704. Her claim against Brentwood Logistics International Holdings LLC was filed as case "
  + "2:24-cv-01234. Reach her at margaret.holloway-fitzwilliam@example-lawfirm-associates.com or (217) 555-0143.\n"
  + "Her social security number is 123-45-6789 and her account 000123456789 at First Springfield Savings Bank.";

/**
 * What does not fit where it stands: the page wider than the window, and elements that run
 * past the card, dialog, toast or picker holding them (outside any scrolling box, which
 * scrolls its content on purpose), or whose own text is clipped with an ellipsis.
 */
async function misfits(page: Page): Promise<string[]> {
  return page.evaluate(() => {
    const out: string[] = [];
    const root = document.documentElement;
    if (root.scrollWidth > root.clientWidth + 1) out.push(`page is ${root.scrollWidth}px wide in ${root.clientWidth}px`);
    const name = (el: Element) => {
      const text = (el.textContent ?? "").replace(/\s+/g, " ").trim().slice(0, 50);
      return `${el.tagName.toLowerCase()}${el.className && typeof el.className === "string"
        ? "." + el.className.trim().split(/\s+/).join(".") : ""} “${text}”`;
    };
    for (const t of document.querySelectorAll(".toast, .selection-picker:not([hidden]), [role=dialog]")) {
      const r = t.getBoundingClientRect();
      if (r.top < 0 || r.left < 0 || r.bottom > innerHeight + 1 || r.right > innerWidth + 1) {
        out.push(`${name(t)} is not wholly inside the window`);
      }
    }
    const holders = ".card, [role=dialog], dialog, .toast, .selection-picker, .modal";
    const reported = new Set<Element>();
    for (const el of document.querySelectorAll<HTMLElement>("body *")) {
      const rect = el.getBoundingClientRect();
      // Only the outermost element that does not fit is named; what it holds goes with it.
      if (el.parentElement && reported.has(el.parentElement)) {
        reported.add(el);
        continue;
      }
      if (rect.width <= 1 || rect.height <= 1 || el.closest(".sr-only")) continue;
      // The folded content of a closed <details> keeps boxes of its own but is not shown.
      const folded = el.closest("details:not([open])");
      if (folded && !el.closest("summary")) continue;
      const style = getComputedStyle(el);
      if (style.visibility === "hidden") continue;
      if (style.textOverflow === "ellipsis" && el.scrollWidth > el.clientWidth + 1 && el.title === "") {
        out.push(`${name(el)} is cut short without its full text in a tooltip`);
        reported.add(el);
        continue;
      }
      // A box that scrolls sideways hides part of what it holds; only tables, the page list and
      // text boxes do so on purpose.
      if ((style.overflowX === "auto" || style.overflowX === "scroll" || style.overflowX === "hidden")
          && el.scrollWidth > el.clientWidth + 1
          && !el.matches(".table-scroll, .page-thumbs, .page-canvas, textarea, pre, .text-box, .tabs, select, input")) {
        out.push(`${name(el)} hides ${el.scrollWidth - el.clientWidth}px of its content sideways`);
        reported.add(el);
        continue;
      }
      const holder = el.parentElement?.closest<HTMLElement>(holders);
      if (!holder) continue;
      let scrolled = false;
      for (let a = el.parentElement; a && a !== holder; a = a.parentElement) {
        const s = getComputedStyle(a);
        if (s.overflowX !== "visible" || s.overflowY !== "visible") scrolled = true;
      }
      if (scrolled) continue;
      const box = holder.getBoundingClientRect();
      if (rect.right > box.right + 1 || rect.left < box.left - 1 || rect.bottom > box.bottom + 1) {
        out.push(`${name(el)} runs out of ${name(holder).slice(0, 60)}`);
        reported.add(el);
      }
    }
    return out;
  });
}

/**
 * With E2E_SCREENSHOTS set, the screen as the window shows it, then each further window's
 * height of it as it scrolls (at most four), so that each picture is seen at its real size.
 */
async function windowShots(page: Page, name: string): Promise<void> {
  if (!process.env.E2E_SCREENSHOTS) return;
  const { height } = page.viewportSize()!;
  const total = await page.evaluate(() => document.documentElement.scrollHeight);
  for (let i = 0; i < 4 && i * height < total; i++) {
    await page.evaluate((y) => window.scrollTo(0, y), i * height);
    await screenshot(page, `${name}-${i + 1}`, { fullPage: false });
  }
  await page.evaluate(() => window.scrollTo(0, 0));
}

/** Waits for a screen to be drawn: no "Loading…" left and the page's network quiet. */
async function settled(page: Page): Promise<void> {
  await page.waitForLoadState("networkidle").catch(() => undefined);
  await expect.poll(() => page.getByText("Loading…", { exact: true }).count(), { timeout: 30_000 }).toBe(0);
  await page.evaluate(() => document.fonts.ready);
}

describe("every screen fits the window", () => {
  const env = serverAndBrowser();
  let server: Server;
  let browser: Browser;
  let matterId: string;
  const screens: Array<{ name: string; open: (page: Page) => Promise<void> }> = [];
  const docs: Record<string, string> = {};

  beforeAll(async () => {
    ({ server, browser } = env);
    matterId = (await server.api("POST", "/api/cases", {
      name: "Holloway-Fitzwilliam v. Brentwood Logistics International Holdings (settlement, second round)",
    })).matter_id;
    docs.text = (await server.upload(matterId, "Settlement memorandum for the claimant, final draft (revised).txt",
      new TextEncoder().encode(MEMO))).document.doc_id;
    docs.pdf = (await server.upload(matterId, "Settlement memo.pdf", await textPdf(server, [MEMO, "Page two.\n\n"
      + "Margaret Holloway-Fitzwilliam called Brentwood Logistics International Holdings LLC on March 14."])))
      .document.doc_id;
    docs.word = (await server.upload(matterId, "Letter.docx", new Uint8Array(readFileSync(LETTER_DOCX))))
      .document.doc_id;
    const goto = (hash: string) => async (page: Page) => {
      await page.goto(`${server.url}/${hash}`);
    };
    screens.push(
      { name: "matters", open: goto("#/matters") },
      ...["documents", "entities", "decode", "consolidate", "batches", "outputs", "activity", "settings"].map((tab) => ({
        name: `matter-${tab}`, open: goto(`#/matters/${matterId}/${tab}`) })),
      { name: "document-text", open: goto(`#/matters/${matterId}/documents/${docs.text}`) },
      { name: "document-text-found", open: async (page) => {
        await page.goto(`${server.url}/#/matters/${matterId}/documents/${docs.text}`);
        await page.getByRole("button", { name: "Detect personal data" }).click();
        await page.getByText(/^Found \d+ distinct value/).waitFor({ timeout: 120_000 });
      } },
      { name: "document-encoded", open: async (page) => {
        await page.goto(`${server.url}/#/matters/${matterId}/documents/${docs.text}`);
        await page.getByRole("button", { name: "Detect personal data" }).click();
        await page.getByText(/^Found \d+ distinct value/).waitFor({ timeout: 120_000 });
        await page.getByRole("button", { name: "Encode", exact: true }).click();
        await page.getByTestId("encoded-text").waitFor();
      } },
      { name: "document-pdf-pages", open: async (page) => {
        await page.goto(`${server.url}/#/matters/${matterId}/documents/${docs.pdf}`);
        await page.getByTestId("page-review").waitFor();
        await page.getByRole("button", { name: "Detect personal data" }).click();
        await page.getByText(/^Found \d+ distinct value/).waitFor({ timeout: 120_000 });
      } },
      { name: "document-word-parts", open: async (page) => {
        await page.goto(`${server.url}/#/matters/${matterId}/documents/${docs.word}`);
        await page.getByRole("button", { name: "Detect personal data" }).click();
        await page.getByText(/^Found \d+ distinct value|^No personal data/).first().waitFor({ timeout: 120_000 });
      } },
      { name: "dialog-edit-code", open: async (page) => {
        await page.goto(`${server.url}/#/matters/${matterId}/entities`);
        await page.getByRole("button", { name: "Edit", exact: true }).first().click();
        await page.getByRole("dialog").waitFor();
      } },
      { name: "picker-and-toast", open: async (page) => {
        await page.goto(`${server.url}/#/matters/${matterId}/documents/${docs.text}`);
        await page.getByRole("textbox", { name: "Value" }).fill("Settlement memorandum for the claimant, final draft");
        await page.locator("form.inline-form").getByRole("button", { name: "Add", exact: true }).click();
        // Text selected in the document offers to add it as a finding.
        await page.getByTestId("document-text").evaluate((box) => {
          const text = [...box.querySelectorAll("*"), box].flatMap((e) => [...e.childNodes])
            .find((n) => n.nodeType === Node.TEXT_NODE && (n.textContent ?? "").includes("First Springfield"))!;
          const at = text.textContent!.indexOf("First Springfield");
          const range = document.createRange();
          range.setStart(text, at);
          range.setEnd(text, at + "First Springfield Savings Bank".length);
          getSelection()!.removeAllRanges();
          getSelection()!.addRange(range);
          box.dispatchEvent(new MouseEvent("mouseup", { bubbles: true }));
        });
        await page.getByRole("dialog", { name: "Add as finding" }).waitFor();
      } },
      { name: "system", open: goto("#/system") },
      { name: "activity", open: goto("#/activity") },
      { name: "settings", open: goto("#/settings") },
      { name: "tools-split", open: goto("#/tools/split") },
      { name: "tools-merge", open: goto("#/tools/merge") },
      { name: "not-found", open: goto("#/no-such-screen") },
    );
  });

  for (const size of SIZES) {
    it(`holds every screen at ${size.width}x${size.height}`, async () => {
      const { page } = browser;
      await page.setViewportSize(size);
      const found: string[] = [];
      try {
        for (const screen of screens) {
          await screen.open(page);
          await settled(page);
          await windowShots(page, `screen-${screen.name}-${size.width}`);
          for (const m of await misfits(page)) found.push(`${screen.name}: ${m}`);
          await page.keyboard.press("Escape");  // a dialog left open would cover the next screen
        }
      } finally {
        await page.setViewportSize({ width: 1280, height: 800 });
      }
      expect(found).toEqual([]);
    }, 600_000);
  }
});
