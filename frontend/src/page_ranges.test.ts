import { describe, expect, it } from "vitest";
import {
  cutsFromRanges, formatRanges, moveItem, parseRanges, partOfPage, rangesBySize, rangesFromCuts,
} from "./page_ranges";

describe("parseRanges", () => {
  it.each([
    ["1-3, 4-6", [{ start: 1, end: 3 }, { start: 4, end: 6 }]],
    [" 2 ;5\u20137, 6 to 6 ,", [{ start: 2, end: 2 }, { start: 5, end: 7 }, { start: 6, end: 6 }]],
    ["7-8, 1-2", [{ start: 7, end: 8 }, { start: 1, end: 2 }]],
  ])("reads %j", (text, ranges) => {
    expect(parseRanges(text, 8)).toEqual({ ranges, problems: [] });
  });

  it.each([
    ["", "Give at least one page range."],
    ["3-1", "“3-1”: the first page comes after the last."],
    ["9", "“9”: the PDF has 8 pages."],
    ["0-2", "“0-2”: pages are counted from 1."],
    ["1-", "“1-” is not a page or a range such as 3-7."],
    ["a", "“a” is not a page or a range such as 3-7."],
  ])("refuses %j", (text, problem) => {
    expect(parseRanges(text, 8).problems).toEqual([problem]);
  });

  it("keeps the good parts beside the problems", () => {
    expect(parseRanges("1-2, 99", 1)).toEqual({ ranges: [], problems: ["“1-2”: the PDF has 1 page.",
      "“99”: the PDF has 1 page."] });
  });
});

describe("cuts and ranges", () => {
  it("cuts after pages 3 and 6 of 8 give three parts, and back", () => {
    const ranges = rangesFromCuts(new Set([6, 3]), 8);
    expect(formatRanges(ranges)).toBe("1-3, 4-6, 7-8");
    expect([...cutsFromRanges(ranges, 8)!].sort()).toEqual([3, 6]);
  });

  it("no cut is the whole PDF; a cut after the last page changes nothing", () => {
    expect(rangesFromCuts(new Set(), 5)).toEqual([{ start: 1, end: 5 }]);
    expect(rangesFromCuts(new Set([5]), 5)).toEqual([{ start: 1, end: 5 }]);
  });

  it.each([
    [[{ start: 2, end: 8 }]],
    [[{ start: 1, end: 3 }, { start: 5, end: 8 }]],
    [[{ start: 4, end: 8 }, { start: 1, end: 3 }]],
    [[{ start: 1, end: 7 }]],
  ])("ranges that are not consecutive parts of the whole have no cuts: %j", (ranges) => {
    expect(cutsFromRanges(ranges, 8)).toBeNull();
  });

  it("parts by size and the part of a page", () => {
    expect(formatRanges(rangesBySize(7, 3))).toBe("1-3, 4-6, 7");
    expect(formatRanges(rangesBySize(2, 1))).toBe("1, 2");
    const ranges = rangesBySize(7, 3);
    expect([1, 4, 7, 8].map((p) => partOfPage(ranges, p))).toEqual([0, 1, 2, -1]);
  });
});

describe("moveItem", () => {
  it.each([
    [0, 2, ["b", "c", "a", "d"]],
    [3, 0, ["d", "a", "b", "c"]],
    [1, 1, ["a", "b", "c", "d"]],
    [2, 99, ["a", "b", "d", "c"]],
  ])("moves from %i to %i", (from, to, expected) => {
    expect(moveItem(["a", "b", "c", "d"], from, to)).toEqual(expected);
  });
});
