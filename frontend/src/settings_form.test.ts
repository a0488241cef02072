import { describe, expect, it } from "vitest";
import type { DetectionConfig } from "./api_tools";
import { cloneConfig, configUpdate, isEmptyUpdate, parseWordList } from "./settings_form";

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
