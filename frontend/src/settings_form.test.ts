import { describe, expect, it } from "vitest";
import type { DetectionConfig } from "./api_tools";
import { cloneConfig, configUpdate, isEmptyUpdate, parseWordList, patternFromExample } from "./settings_form";

const base: DetectionConfig = {
  _version: 1,
  engines: { ner: { provider: "gliner", confidence_threshold: 0.4 }, ocr: { provider: "easyocr", dpi: 400 } },
  categories: {
    PERSON: { enabled: true, label: "Person", min_sensitivity: 3 },
    ORG: { enabled: true, label: "Organization", min_sensitivity: 4 },
  },
  skip_terms: { _description: "Terms to NEVER tag", person: ["borrower"], organization: [], global: ["judge"] },
  legal_term_words: { _description: "d", words: ["law"] },
  custom_patterns: { _description: "p", patterns: [] },
};

describe("parseWordList", () => {
  it("takes one entry per line, trimmed, without blanks or repeats in any letter case", () => {
    expect(parseWordList("  Borrower \n\nlender\r\nBORROWER\n escrow items ")).toEqual(["Borrower", "lender",
      "escrow items"]);
    expect(parseWordList("")).toEqual([]);
  });
});

describe("configUpdate", () => {
  it("is empty when nothing changed", () => {
    expect(isEmptyUpdate(configUpdate(base, cloneConfig(base)))).toBe(true);
  });

  it("sends only the changed fields of categories and engines", () => {
    const after = cloneConfig(base);
    after.categories!.PERSON.enabled = false;
    after.engines!.ner!.confidence_threshold = 0.55;
    expect(configUpdate(base, after)).toEqual({
      categories: { PERSON: { enabled: false } },
      engines: { ner: { confidence_threshold: 0.55 } },
    });
  });

  it("sends a changed list section whole, with its description", () => {
    const after = cloneConfig(base);
    after.skip_terms!.person = ["borrower", "lender"];
    after.custom_patterns!.patterns = [{ name: "client_no", regex: "\\bCL-\\d{6}\\b", category: "ACCOUNT",
      min_sensitivity: 2, description: "" }];
    expect(configUpdate(base, after)).toEqual({
      skip_terms: { _description: "Terms to NEVER tag", person: ["borrower", "lender"], organization: [],
        global: ["judge"] },
      custom_patterns: { _description: "p", patterns: [{ name: "client_no", regex: "\\bCL-\\d{6}\\b",
        category: "ACCOUNT", min_sensitivity: 2, description: "" }] },
    });
  });

  it("leaves the loaded configuration untouched when the copy is edited", () => {
    const after = cloneConfig(base);
    after.legal_term_words!.words!.push("deed");
    expect(base.legal_term_words!.words).toEqual(["law"]);
  });
});

describe("a pattern given by example", () => {
  it.each([
    ["CLT-123456", false, "\\b[A-Z]{3}-\\d{6}\\b", "3 capital letters, “-”, 6 digits"],
    ["CLT-123456", true, "\\bCLT-\\d{6}\\b", "“CLT”, “-”, 6 digits"],
    ["  ab 12/3 ", false, "\\b[a-z]{2}\\s+\\d{2}/\\d\\b", "2 small letters, a space, 2 digits, “/”, 1 digit"],
    ["#A1.", false, "#[A-Z]\\d\\.", "“#”, 1 capital letter, 1 digit, “.”"],
    ["(217)", false, "\\(\\d{3}\\)", "“(”, 3 digits, “)”"],
  ])("%s (letters kept: %s)", (example, keep, regex, words) => {
    expect(patternFromExample(example, keep)).toEqual({ regex, words });
  });

  it("finds values of the example's shape and no longer or different ones", () => {
    const { regex } = patternFromExample("CLT-123456")!;
    const re = new RegExp(regex, "g");
    const text = "Refs CLT-123456, ABX-000001 and CLT-1234567, clt-123456, XCLT-123456.";
    expect(text.match(re)).toEqual(["CLT-123456", "ABX-000001"]);
  });

  it("gives nothing for an empty example", () => {
    expect(patternFromExample("   ")).toBeNull();
  });
});
