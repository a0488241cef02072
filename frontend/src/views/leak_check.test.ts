import { describe, expect, it } from "vitest";
import type { Detection } from "../types";
import { leakAnnotations, tokenCategory } from "./leak_check";

describe("leak check fix", () => {
  it("reads the category from the token, case numbers included", () => {
    expect(["[[PERSON:001]]", "[[CASE_NUM:0042]]", "[[ORG:010]]", "not a token"].map(tokenCategory))
      .toEqual(["PERSON", "CASE_NUMBER", "ORG", "PERSON"]);
  });

  it("encodes each value once, known values with their own category first", () => {
    const possible = (text: string, category: string) => ({ text, category } as Detection);
    expect(leakAnnotations({
      clean: false,
      known_values: [
        { value: "Holloway", token: "[[PERSON:002]]", start: 0, end: 8 },
        { value: "holloway", token: "[[PERSON:002]]", start: 20, end: 28 },
        { value: "2:24-cv-0113", token: "[[CASE_NUM:001]]", start: 40, end: 52 },
      ],
      possible: [possible("HOLLOWAY", "ORG"), possible("Harbor  View", "LOCATION")],
    })).toEqual([
      { text: "Holloway", category: "PERSON" },
      { text: "2:24-cv-0113", category: "CASE_NUMBER" },
      { text: "Harbor  View", category: "LOCATION" },
    ]);
  });
});
