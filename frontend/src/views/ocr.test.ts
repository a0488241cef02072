import { describe, expect, it } from "vitest";
import type { OcrManifest, OcrPageEntry } from "../types";
import { pagesToReview, reviewLabel } from "./ocr";

const page = (n: number, extra: Partial<OcrPageEntry>): OcrPageEntry => ({ page: n, char_count: 10, requires_ocr: true, ...extra });

describe("OCR review", () => {
  it.each<[string, Partial<OcrPageEntry>, string, boolean]>([
    ["written at upload, needs OCR", {}, "Needs OCR", false],
    ["written at upload, text layer", { requires_ocr: false }, "Text layer", false],
    ["text layer used by the run", { method: "text", review_status: "accepted" }, "Text layer", false],
    ["OCR with low confidence", { method: "ocr", review_status: "review_required" }, "Needs review", true],
    ["OCR with good confidence", { method: "ocr", review_status: "unreviewed" }, "Not reviewed", true],
    ["corrected", { method: "ocr", review_status: "reviewed" }, "Corrected", false],
    ["accepted as is", { method: "ocr", review_status: "accepted_as_is" }, "Accepted", false],
    // Accepting an excluded page leaves it out of the text: it must still read as excluded.
    ["excluded, then accepted", { method: "ocr", review_status: "accepted_as_is", excluded: true }, "Excluded", false],
    ["excluded while still flagged for review", { method: "ocr", review_status: "review_required", excluded: true },
      "Excluded", false],
  ])("%s", (_name, entry, label, toReview) => {
    const p = page(1, entry);
    const manifest: OcrManifest = { total_pages: 1, ocr_required_count: 1, pages: [p] };
    expect(reviewLabel(p)).toBe(label);
    expect(pagesToReview(manifest).length === 1).toBe(toReview);
  });
});
