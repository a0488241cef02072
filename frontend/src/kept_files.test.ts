import { describe, expect, it } from "vitest";
import { keptFiles } from "./kept_files";
import type { AuditRecord } from "./types";

const rec = (ts: string, event: string, fields: Record<string, unknown> = {}): AuditRecord => ({ ts, event, ...fields });

describe("keptFiles", () => {
  it("keeps the newest export of each kind per document and for the matter, newest first", () => {
    const files = keptFiles([
      rec("1", "export_encoded", { source: "document", doc_id: "a", size: 10, sha256: "x" }),
      rec("2", "export_decoded", { source: "matter", size: 5, sha256: "y" }),
      rec("3", "export_encoded", { source: "document", doc_id: "a", size: 12, sha256: "z" }),
      rec("4", "export_redacted_pdf", { source: "document", doc_id: "a", size: 900 }),
      rec("5", "export_encoded", { source: "document", doc_id: "b", size: 7 }),
    ]);
    expect(files).toEqual([
      { docId: "b", variant: "encoded", keptAt: "5", size: 7 },
      { docId: "a", variant: "encoded", keptAt: "3", size: 12 },
      { docId: null, variant: "decoded", keptAt: "2", size: 5 },
    ]);
  });

  it("forgets the documents' files when outputs are cleared or the document is deleted, not the matter's", () => {
    const files = keptFiles([
      rec("1", "export_encoded", { source: "document", doc_id: "a", size: 1 }),
      rec("2", "export_encoded", { source: "matter", size: 2 }),
      rec("3", "admin.clear_derived", { cleared_items: 1, cleared_types: ["1_derived_dirs"] }),
      rec("4", "export_decoded", { source: "document", doc_id: "b", size: 3 }),
      rec("5", "export_decoded", { source: "document", doc_id: "c", size: 4 }),
      rec("6", "document.deleted", { doc_id: "b" }),
    ]);
    expect(files.map((f) => [f.docId, f.variant])).toEqual([["c", "decoded"], [null, "encoded"]]);
  });
});
