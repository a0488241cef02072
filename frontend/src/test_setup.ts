// The unit tests run without a server: they take the vocabulary the server would give from
// the C++ tables themselves, so that no copy of the category table lives in the front end.

import { readFileSync } from "node:fs";
import { dirname, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { setVocabulary } from "./vocabulary";

const tokens = resolve(dirname(fileURLToPath(import.meta.url)), "../../backend/src/tokens");
const rows = (file: string) => [...readFileSync(resolve(tokens, file), "utf8")
  .matchAll(/\{"([A-Z_]+)", "([^"]+)", "([^"]+)"\}/g)].map((m) => [m[1], m[2], m[3]]);
const labels = new Map(rows("tokens.h").map(([category, label]) => [category, label]));
const categories = rows("category_display.h").map(([category, label, colour]) => ({
  category, label, colour, token_label: labels.get(category) ?? category }));
// The server's grammar as it builds it from the table (tokens.cpp): labels, then three or four digits.
setVocabulary({
  categories,
  token_pattern: `\\[\\[(?:${categories.map((c) => c.token_label).join("|")}):\\d{3,4}\\]\\]`,
  token_example: "[[{label}:001]]",
});
