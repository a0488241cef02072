import { describe, expect, it } from "vitest";
import { mayBeSame, rankSuggestions, searchEntities, sortEntities } from "./token_map";
import type { EntityRecord, EntitySuggestion } from "./types";

function entity(type: string, ordinal: number, canonical: string, category = type, aliases: string[] = []):
    EntityRecord {
  return { type, ordinal, canonical, category, status: "active", aliases,
    token: `[[${type}:${String(ordinal).padStart(3, "0")}]]` };
}

describe("token map list", () => {
  const map = [
    entity("ORG", 2, "Brentwood Logistics LLC"), entity("PERSON", 10, "Zoe Adams"),
    entity("PERSON", 2, "margaret holloway", "PERSON", ["M. Holloway"]), entity("CASE_NUM", 1, "2:24-cv-0113", "CASE_NUMBER"),
  ];

  it("sorts by token in the server's type order, by value and by category, either way", () => {
    expect(sortEntities(map, "token").map((e) => e.token)).toEqual(
      ["[[PERSON:002]]", "[[PERSON:010]]", "[[ORG:002]]", "[[CASE_NUM:001]]"]);
    expect(sortEntities(map, "value").map((e) => e.canonical)).toEqual(
      ["2:24-cv-0113", "Brentwood Logistics LLC", "margaret holloway", "Zoe Adams"]);
    expect(sortEntities(map, "value", true)[0].canonical).toBe("Zoe Adams");
    expect(sortEntities(map, "category").map((e) => e.category)).toEqual(["CASE_NUMBER", "ORG", "PERSON", "PERSON"]);
  });

  it("searches tokens, values, other spellings and categories, every word, any case", () => {
    expect(searchEntities(map, "  HOLLOWAY ").map((e) => e.ordinal)).toEqual([2]);
    expect(searchEntities(map, "m. holloway").length).toBe(1);
    expect(searchEntities(map, "person:01").map((e) => e.canonical)).toEqual(["Zoe Adams"]);
    expect(searchEntities(map, "organisations llc").length).toBe(1);
    expect(searchEntities(map, "").length).toBe(4);
    expect(searchEntities(map, "nobody")).toEqual([]);
  });
});

describe("suggestions", () => {
  const s = (category: string, a: string, b: string, similarity: number): EntitySuggestion =>
    ({ category, entity_a: a, entity_b: b, similarity, suggested_keep: a });

  it.each([
    ["PHONE", "(555) 010-1234", "555-010-1235", false],
    ["PHONE", "(555) 010-1234", "555.010.1234", true],
    ["SSN", "123-45-6789", "123-45-6788", false],
    ["ACCOUNT", "GB29 NWBK 6016", "GB29 NWBK 6017", false],
    ["ADDRESS", "12 Elm Street", "14 Elm Street", false],
    ["ADDRESS", "12 Elm Street", "12 Elm St.", true],
    ["PERSON", "Jon Smith", "John Smith", true],
  ])("%s %j and %j may be one value: %s", (category, a, b, expected) => {
    expect(mayBeSame(category, a, b)).toBe(expected);
  });

  it("drops pairs that differ in digits or left the map, ranks the most alike first and caps the list", () => {
    const list = [
      s("PERSON", "Jon Smith", "John Smith", 0.95),
      s("PHONE", "555-0100", "555-0101", 0.99),
      s("ORG", "Acme Inc", "Acme Inc.", 0.97),
      s("PERSON", "John Smith", "Jon Smith", 0.95),
      s("PERSON", "Gone Person", "John Smith", 0.9),
      s("PERSON", "Ann Lee", "Anne Lee", 0.93),
    ];
    const active = new Set(["jon smith", "john smith", "acme inc", "acme inc.", "ann lee", "anne lee", "555-0100",
      "555-0101"]);
    const { shown, more } = rankSuggestions(list, active, 2);
    expect(shown.map((x) => x.entity_a)).toEqual(["Acme Inc", "Jon Smith"]);
    expect(more).toBe(1);
  });
});
