// The unit tests run without a server: they take the vocabulary the server would give from
// the C++ tables themselves, so that no copy of the category table lives in the front end.

import { readFileSync } from "node:fs";
import { dirname, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { setVocabulary } from "./vocabulary";

// Rows of util/categories.h: category, token label, prose word, title, colour, display rank.
const table = resolve(dirname(fileURLToPath(import.meta.url)), "../../backend/src/util/categories.h");
const categories = [...readFileSync(table, "utf8")
  .matchAll(/\{"([A-Z_]+)", "([^"]+)", "[^"]+", "([^"]+)", "(#[0-9a-f]{6})", \d+\}/g)]
  .map((m) => ({ category: m[1], label: m[3], colour: m[4], token_label: m[2] }));
// The server's grammar as it builds it from the table (tokens.cpp): labels, then three or four digits.
setVocabulary({
  categories,
  token_pattern: `\\[\\[(?:${categories.map((c) => c.token_label).join("|")}):\\d{3,4}\\]\\]`,
  token_example: "[[{label}:001]]",
});
