import { describe, expect, it } from "vitest";
import { previewLine } from "./profile_panel";

describe("profile preview", () => {
  it("shows what a finding becomes, or that the profile keeps it", () => {
    expect(previewLine({ text: "521-38-4417", category: "SSN", becomes: "XXX-XX-4417" })).toBe("521-38-4417 → XXX-XX-4417");
    expect(previewLine({ text: "Acme LLC", category: "ORG", becomes: "Acme LLC" })).toBe("Acme LLC (kept as written)");
  });
});
