import { describe, expect, it } from "vitest";
import type { OcrManifest, OcrPageEntry } from "../types";
import { pageRanges, pagesToReview, reviewLabel, unreadPages } from "./ocr";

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

describe("pages never read", () => {
  it("lists pages a stopped run never reached and pages counted at upload without a run", () => {
    const stopped = { total_pages: 6, ocr_required_count: 2, pages: [
      { page: 1, char_count: 10, requires_ocr: true, method: "ocr" as const, review_status: "review_required" },
      { page: 2, char_count: 0, requires_ocr: true, method: "ocr" as const, review_status: "review_required" }] };
    expect(unreadPages(stopped)).toEqual([3, 4, 5, 6]);
    expect(pageRanges(unreadPages(stopped))).toBe("3–6");
    const uploaded = { total_pages: 3, ocr_required_count: 2, pages: [
      { page: 1, char_count: 0, requires_ocr: true }, { page: 2, char_count: 400, requires_ocr: false },
      { page: 3, char_count: 0, requires_ocr: true }] };
    expect(pageRanges(unreadPages(uploaded))).toBe("1, 3");
    expect(unreadPages({ total_pages: 2, ocr_required_count: 0, pages: [
      { page: 1, char_count: 9, requires_ocr: false, method: "text" as const },
      { page: 2, char_count: 9, requires_ocr: false, method: "text" as const }] })).toEqual([]);
  });
});
