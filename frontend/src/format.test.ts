import { describe, expect, it } from "vitest";
import { uploadErrorMessage, valueKey } from "./format";

describe("uploadErrorMessage", () => {
  const lead = (kind: string) => `This file could not be read: it may be damaged or not really a ${kind} file.`;
  it.each([
    ["brief.pdf", 400, "The file could not be read as a PDF: no pages", `${lead("PDF")} (The file could not be read as a PDF: no pages)`],
    ["letter.DOCX", 400, "letter.DOCX is not a Word (.docx) document", `${lead("Word")} (letter.DOCX is not a Word (.docx) document)`],
    ["old.doc", 500, "The server ran into an internal error.", lead("Word")],
    ["scan.pdf", 400, "The PDF is password-protected", "The PDF is password-protected"],
    ["notes.txt", 400, "Unsupported file", "Unsupported file"],
    ["big.pdf", 413, "The file is too large.", "The file is too large."],
  ])("%s answered %i", (name, status, detail, expected) => {
    expect(uploadErrorMessage(name, status, detail)).toBe(expected);
  });
});

describe("valueKey", () => {
  it.each([
    ["Rappahan-\nnock", "Rappahannock", true],
    ["F.\nLaden", "F. Laden", true],
    ["Smith-\nJones", "smith-jones", true],
    ["Nazlı Kaya", "NAZLI KAYA", true],
    ["İzmir", "izmir", true],
    ["Gölcüklü", "Golcuklu", false],
    ["Sta\u00adtion", "station", true],
    ["ΟΔΟΣ", "οδος", true],
    ["  John   SMITH ", "john smith", true],
  ])("%j and %j", (a, b, same) => expect(valueKey(a) === valueKey(b)).toBe(same));
});
