import { describe, expect, it } from "vitest";
import { headerList, partAt, partLabelsByKey, partsInUnits, type TextPart } from "./text_parts";

const parts: TextPart[] = [
  { kind: "body", label: "Body", start: 0, end: 10 },
  { kind: "table", label: "Table 1", start: 12, end: 20 },
  { kind: "comment", label: "Comment by A, B", start: 22, end: 30 },
];

describe("partAt", () => {
  it("finds the part holding an offset, and none in the blank lines between", () => {
    expect(partAt(parts, 0)?.label).toBe("Body");
    expect(partAt(parts, 9)?.label).toBe("Body");
    expect(partAt(parts, 10)).toBeNull();
    expect(partAt(parts, 12)?.label).toBe("Table 1");
    expect(partAt(parts, 29)?.label).toBe("Comment by A, B");
    expect(partAt(parts, 30)).toBeNull();
    expect(partAt([], 0)).toBeNull();
  });
});

describe("partLabelsByKey", () => {
  it("lists each value's parts once, in text order", () => {
    const labels = partLabelsByKey(parts, [
      { start: 25, key: "p" }, { start: 3, key: "p" }, { start: 5, key: "p" }, { start: 14, key: "e" },
    ]);
    expect(labels.get("p")).toEqual(["Body", "Comment by A, B"]);
    expect(labels.get("e")).toEqual(["Table 1"]);
  });

  it("labels nothing in a text of one part", () => {
    expect(partLabelsByKey(parts.slice(0, 1), [{ start: 1, key: "p" }]).size).toBe(0);
  });
});

describe("headerList", () => {
  it("decodes percent-encoded items apart by commas", () => {
    const headers = new Headers({ "X-List": "Header,Comment by A%2C B,Z%C3%BCrich" });
    expect(headerList(headers, "X-List")).toEqual(["Header", "Comment by A, B", "Zürich"]);
    expect(headerList(new Headers({ "X-List": "" }), "X-List")).toEqual([]);
    expect(headerList(new Headers(), "X-List")).toEqual([]);
  });
});

describe("partsInUnits", () => {
  it("turns code points into UTF-16 offsets", () => {
    const text = "\u{1F600}ab\n\ncd";
    expect(partsInUnits(text, [{ kind: "body", label: "Body", start: 0, end: 3 }, { kind: "table", label: "Table 1",
      start: 5, end: 7 }]).map((p) => [p.start, p.end])).toEqual([[0, 4], [6, 8]]);
  });
});
