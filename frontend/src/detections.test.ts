import { describe, expect, it } from "vitest";
import { buildAnnotations, defaultSelection, groupDetections, valueKey } from "./detections";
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

  it("selects everything except uncertain values by default", () => {
    const selected = defaultSelection(groups);
    expect(selected.has(valueKey("PERSON", "John Smith"))).toBe(true);
    expect(selected.has(valueKey("PERSON", "Smith"))).toBe(false);
    expect(selected.has(valueKey("ORG", "John Smith"))).toBe(false);
    expect(selected.size).toBe(4);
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
