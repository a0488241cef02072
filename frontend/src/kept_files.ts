// Which kept texts a matter holds, read from its audit log: every export of an
// encoded or decoded text replaces the file of its kind, and clearing the
// derived outputs empties every document's files (the matter's own stay).

import type { AuditRecord } from "./types";

export interface KeptFile {
  /** Null for a text kept for the matter itself, without a document. */
  docId: string | null;
  variant: "encoded" | "decoded";
  keptAt: string;
  size: number | null;
}

export function keptFiles(records: readonly AuditRecord[]): KeptFile[] {
  const files = new Map<string, KeptFile>();
  for (const r of records) {
    if (r.event === "admin.clear_derived") {
      for (const [key, f] of files) if (f.docId !== null) files.delete(key);
      continue;
    }
    if (r.event === "document.deleted" && typeof r.doc_id === "string") {
      for (const [key, f] of files) if (f.docId === r.doc_id) files.delete(key);
      continue;
    }
    if (r.event !== "export_encoded" && r.event !== "export_decoded") continue;
    const variant = r.event === "export_encoded" ? "encoded" : "decoded";
    const docId = r.source === "document" && typeof r.doc_id === "string" ? r.doc_id : null;
    const key = `${docId ?? ""}\u0000${variant}`;
    files.delete(key);  // the newest export of a kind comes last
    files.set(key, { docId, variant, keptAt: r.ts, size: typeof r.size === "number" ? r.size : null });
  }
  return [...files.values()].reverse();
}
