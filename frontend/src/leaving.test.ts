import { createHash } from "node:crypto";
import { describe, expect, it } from "vitest";
import { sha256Fallback, sha256Hex } from "./leaving";

describe("the fingerprint of what leaves", () => {
  // Lengths around the 55/56/64-byte padding edges, where a hand-written digest goes wrong.
  const lengths = [0, 1, 3, 55, 56, 57, 63, 64, 65, 119, 120, 1000];
  it.each(lengths)("matches node's SHA-256 for %i bytes", async (n) => {
    const bytes = new Uint8Array(n);
    for (let i = 0; i < n; i++) bytes[i] = (i * 37 + 11) & 0xff;
    const expected = createHash("sha256").update(bytes).digest("hex");
    expect(sha256Fallback(bytes)).toBe(expected);
    expect(await sha256Hex(bytes)).toBe(expected);
  });
  it("fingerprints UTF-8 text as its bytes", () => {
    const text = "Ärger [[PERSON:001]] \u{1F600}";
    expect(sha256Fallback(new TextEncoder().encode(text))).toBe(createHash("sha256").update(text, "utf8").digest("hex"));
  });
});
