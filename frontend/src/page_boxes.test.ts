import { describe, expect, it } from "vitest";
import type { PageWord } from "./api_pages";
import { findWordRuns, normalizeWord, occurrencesByPage, runRects } from "./page_boxes";

const line = (y: number, ...texts: string[]): PageWord[] => {
  let x = 10;
  return texts.map((text) => {
    const w: PageWord = { text, box: [x, y, x + text.length * 6, y + 12] };
    x += text.length * 6 + 4;
    return w;
  });
};

describe("a finding's words on its page", () => {
  const words = [
    ...line(100, "Plaintiff", "Margaret", "Holloway,", "of"),
    ...line(120, "Tel:(217)", "555-0143;", "write", "margaret.holloway@example.com."),
    ...line(140, "Ms.", "Holloway", "again", "MARGARET"),
    ...line(160, "HOLLOWAY"),
  ];

  it.each([
    ["Margaret Holloway", [[1, 2], [11, 12]]],
    ["Holloway", [[2], [9], [12]]],
    ["(217) 555-0143", [[4, 5]]],
    ["margaret.holloway@example.com", [[7]]],
    ["Nobody Here", []],
    ["  ", []],
  ])("%s", (text, runs) => {
    expect(findWordRuns(words, text)).toEqual(runs);
  });

  it("draws one rectangle per line a value spans", () => {
    const [first, wrapped] = findWordRuns(words, "Margaret Holloway");
    expect(runRects(words, first)).toEqual([{ x0: 68, y0: 100, x1: 68 + 8 * 6 + 4 + 9 * 6, y1: 112 }]);
    expect(runRects(words, wrapped)).toHaveLength(2);
  });

  it("ignores case and edge punctuation only", () => {
    expect(normalizeWord("“Holloway,”")).toBe("holloway");
    expect(normalizeWord("555-0143;")).toBe("555-0143");
    expect(normalizeWord("—")).toBe("");
  });
});

describe("occurrences by page", () => {
  it("counts pages from form feeds in code points and numbers repeats on a page", () => {
    const text = "\u{1F600} Ann Lee met Ann Lee\fAnn Lee\fnothing";
    const start = (s: string, from = 0) => Array.from(text).join("").indexOf(s, from);
    const cp = (unit: number) => Array.from(text.slice(0, unit)).length;
    const findings = [
      { key: "b", category: "PERSON", text: "Ann Lee", start: cp(start("Ann Lee", 10)) },
      { key: "a", category: "PERSON", text: "Ann Lee", start: cp(start("Ann Lee")) },
      { key: "c", category: "PERSON", text: "ann  lee", start: cp(text.indexOf("\f") + 1) },
    ];
    expect(occurrencesByPage(text, findings).map((o) => [o.key, o.page, o.nth])).toEqual([
      ["a", 1, 0], ["b", 1, 1], ["c", 2, 0]]);
  });
});
