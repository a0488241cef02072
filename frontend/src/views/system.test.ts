import { describe, expect, it } from "vitest";
import { recogniserLabel } from "./system";

describe("recogniserLabel", () => {
  it.each([
    [{ provider: "builtin", model: "velmora-ner-en 1.0", status: "loaded" },
      "Built-in recogniser (works offline, no download) · velmora-ner-en 1.0"],
    [{ provider: "regex_only", model: "N/A", status: "ready" },
      "Patterns only: names of people, organisations and places are not found"],
    [{ provider: "unknown", model: "unknown", status: "not loaded" }, "Unknown"],
    [{ provider: "other", model: "", status: "loaded" }, "other"],
  ])("names %j", (engine, expected) => {
    expect(recogniserLabel(engine)).toBe(expected);
  });
});
