import { describe, expect, it } from "vitest";
import {
  buildAnnotations, codePointIndex, defaultSelection, groupDetections, highlightRanges, isShortFormOf, manualPlaces,
  mapKey, unitIndex, unselectedCount, valueKey,
} from "./detections";
import type { Detection } from "./types";

function det(text: string, category: string, confidence: number, extra: Partial<Detection> = {}): Detection {
  return { text, category, confidence, ambiguous: false, source: "regex", start: 0, end: text.length, context: "",
    ...extra };
}

describe("groupDetections", () => {
  const detections = [
    det("Springfield", "LOCATION", 0.6),
    det("John Smith", "PERSON", 0.85, { aliases: ["Smith"], role: "Plaintiff" }),
    det("Acme Corp", "ORG", 0.9),
    det("Smith", "PERSON", 0.55, { ambiguous: true }),
    det("John Smith", "PERSON", 0.95, { aliases: ["J. Smith"] }),
    det("John Smith", "ORG", 0.5, { ambiguous: true }),
    det("X-1", "CUSTOM", 0.7),
  ];
  const groups = groupDetections(detections);

  it("orders categories for display and keeps first-seen order within one", () => {
    expect(groups.map((g) => g.category)).toEqual(["PERSON", "ORG", "LOCATION", "CUSTOM"]);
    expect(groups[0].values.map((v) => v.text)).toEqual(["John Smith", "Smith"]);
  });

  it("merges repeats of one value: highest confidence, all aliases and roles, count", () => {
    const john = groups[0].values[0];
    expect(john).toMatchObject({ confidence: 0.95, occurrences: 2, roles: ["Plaintiff"], aliases: ["Smith", "J. Smith"],
      ambiguous: false });
  });

  it("keeps one text found under two categories as two rows", () => {
    expect(groups[1].values.map((v) => v.key)).toEqual([valueKey("ORG", "Acme Corp"), valueKey("ORG", "John Smith")]);
  });

  it("selects certain values and the surname of a selected person, not other uncertain values", () => {
    const selected = defaultSelection(groups);
    expect(selected.has(valueKey("PERSON", "John Smith"))).toBe(true);
    expect(selected.has(valueKey("PERSON", "Smith"))).toBe(true);
    expect(selected.has(valueKey("ORG", "John Smith"))).toBe(false);
    expect(selected.size).toBe(5);
    expect(unselectedCount(groups, selected)).toBe(1);
  });
});

describe("defaultSelection", () => {
  const unsure = (text: string, category = "PERSON") => det(text, category, 0.4, { ambiguous: true });

  it("always selects what the matter's map holds, in any spelling of white space and case", () => {
    const groups = groupDetections([unsure("Brentwood\nLogistics  LLC", "ORG"), unsure("Harbor View", "LOCATION")]);
    const selected = defaultSelection(groups, new Set([mapKey("brentwood logistics llc")]));
    expect([...selected]).toEqual([valueKey("ORG", "Brentwood\nLogistics  LLC")]);
  });

  it("follows the matter: what the map names is selected, what the user rejected and a name of several people are not", () => {
    const groups = groupDetections([
      det("Margaret Whitcombe", "PERSON", 0.9),
      unsure("Mrs Whitcombe"),
      { ...unsure("Whitcombe"), map_candidates: [{ token: "[[PERSON:001]]", canonical: "Margaret Whitcombe" },
        { token: "[[PERSON:002]]", canonical: "Thomas Whitcombe" }] },
      { ...unsure("MRS WHITCOMBE"), map_token: "[[PERSON:001]]" },
      { ...det("Case No.", "PERSON", 0.9), rejected: true },
    ]);
    const selected = defaultSelection(groups);
    const picked = groups[0].values.filter((v) => selected.has(v.key)).map((v) => v.text);
    expect(picked).toEqual(["Margaret Whitcombe", "Mrs Whitcombe", "MRS WHITCOMBE"]);
    expect(groups[0].values.find((v) => v.text === "Whitcombe")?.candidates).toHaveLength(2);
    expect(groups[0].values.find((v) => v.text === "Case No.")?.rejected).toBe(true);
  });

  it("selects title and surname forms of a selected person, and nobody else's", () => {
    const groups = groupDetections([
      det("DANIEL R.\nFITZGERALD", "PERSON", 0.9), unsure("Mr. Fitzgerald"), unsure("Ms. Holloway"),
      unsure("Fitzgerald"), unsure("D. Fitzgerald"), unsure("Ruth Fitzgerald"), unsure("Gerald"),
    ]);
    const selected = defaultSelection(groups, new Set([mapKey("Margaret Holloway")]));
    const picked = groups[0].values.filter((v) => selected.has(v.key)).map((v) => v.text);
    expect(picked).toEqual(["DANIEL R.\nFITZGERALD", "Mr. Fitzgerald", "Fitzgerald", "D. Fitzgerald"]);
  });

  it.each([
    ["Mr. Fitzgerald", "Daniel R. Fitzgerald", true],
    ["Dr Smith", "John Smith", true],
    ["J. Smith", "John Smith", true],
    ["John Smith", "John Smith", false],
    ["Smith", "Smith", false],
    ["Jane Smith", "John Smith", false],
    ["Smithson", "John Smith", false],
    ["Smith John", "John Smith", false],
  ])("isShortFormOf(%j, %j) is %s", (short, full, expected) => {
    expect(isShortFormOf(short, full)).toBe(expected);
  });
});

describe("highlightRanges", () => {
  it("turns code-point offsets into string offsets past characters outside the BMP", () => {
    const text = "😀 Jane Roe met 𝒜cme Corp.";
    const at = codePointIndex(text);
    expect(text.slice(at(2), at(10))).toBe("Jane Roe");
    const ranges = highlightRanges(text, [det("Jane Roe", "PERSON", 0.9, { start: 2, end: 10 }),
      det("𝒜cme Corp", "ORG", 0.9, { start: 15, end: 24 })]);
    expect(ranges.map((r) => text.slice(r.start, r.end))).toEqual(["Jane Roe", "𝒜cme Corp"]);
  });

  it("finds a finding near its offsets when they do not frame it, and drops one that is nowhere near", () => {
    const text = "[PERSON: Jane Roe] wrote to Jane Roe.";
    const shifted = det("Jane Roe", "PERSON", 0.9, { start: 0, end: 8 });
    const lost = det("Acme", "ORG", 0.9, { start: 3, end: 7 });
    expect(highlightRanges(text, [shifted, lost]).map((r) => [r.start, r.end])).toEqual([[9, 17]]);
  });

  it("marks every occurrence of a value added by hand, in any case, and resolves overlaps for the longer", () => {
    const text = "Acme Holdings and ACME HOLDINGS INC and acme";
    const ranges = highlightRanges(text, [det("ACME HOLDINGS INC", "ORG", 0.9, { start: 18, end: 35 })],
      [{ text: "acme holdings", category: "ORG", key: "k" }]);
    expect(ranges.map((r) => [text.slice(r.start, r.end), r.key])).toEqual([
      ["Acme Holdings", "k"], ["ACME HOLDINGS INC", valueKey("ORG", "ACME HOLDINGS INC")]]);
  });
});

describe("buildAnnotations", () => {
  const groups = groupDetections([det("Jane Roe", "PERSON", 0.9), det("555-0100", "PHONE", 0.9)]);

  it("sends the selected values and the ones added by hand, once each", () => {
    const selected = new Set([valueKey("PERSON", "Jane Roe")]);
    const added = [
      { text: "jane roe", category: "PERSON" }, // same value in another case: already sent
      { text: "Roe Holdings", category: "ORG" },
      { text: "   ", category: "ORG" }, // blank: would change nothing
      { text: "Roe Holdings", category: "ORG" },
    ];
    expect(buildAnnotations(groups, selected, added)).toEqual([
      { text: "Jane Roe", category: "PERSON" },
      { text: "Roe Holdings", category: "ORG" },
    ]);
  });

  it("sends nothing when nothing is selected", () => {
    expect(buildAnnotations(groups, new Set())).toEqual([]);
  });
});

describe("values added by hand, placed for the page review", () => {
  it("gives code-point starts and the text as it stands, in any letter case", () => {
    const text = "😀 Ada Byron met ADA BYRON.\fPage two: ada byron";
    const places = manualPlaces(text, [{ text: "Ada Byron", category: "PERSON", key: "k" }]);
    expect(places.map((p) => [p.start, p.text])).toEqual([[2, "Ada Byron"], [16, "ADA BYRON"], [37, "ada byron"]]);
    expect(Array.from(text).slice(37, 46).join("")).toBe("ada byron");
  });

  it("maps UTF-16 offsets back to code points, and clamps", () => {
    const toCp = unitIndex("a😀b");
    expect([0, 1, 2, 3, 4, 9, -1].map(toCp)).toEqual([0, 1, 1, 2, 3, 3, 0]);
    expect(unitIndex("plain")(3)).toBe(3);
  });
});
