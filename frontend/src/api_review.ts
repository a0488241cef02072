// HTTP calls of the review workflow beyond the basic ones in api.ts: the leak check,
// encoded originals and decoded files, aliases, variants and text edits, Word exports.

import {
  ApiError, UNREACHABLE_MESSAGE, docPath, errorFromReply, filenameFromDisposition, matterPath, request, type Annotation,
} from "./api";
import type { Detection, DocumentRecord } from "./types";

export interface KnownValueHit {
  value: string;
  token: string;
  start: number;
  end: number;
}

export interface LeakCheckReply {
  clean: boolean;
  known_values: KnownValueHit[];
  possible: Detection[];
}

/** A file the server sent, with the name it offers and the headers that describe it. */
export interface FileReply {
  blob: Blob;
  filename: string;
  headers: Headers;
}

async function fileReply(path: string, init: RequestInit, fallbackName: string): Promise<FileReply> {
  let res: Response;
  try {
    res = await fetch(path, init);
  } catch {
    throw new ApiError(0, UNREACHABLE_MESSAGE);
  }
  if (!res.ok) {
    let body = "";
    try {
      body = await res.text();
    } catch {
      // the status alone will do
    }
    throw errorFromReply(res.status, body, res.headers.get("content-type"));
  }
  // A route this server lacks falls through to the front end's own page.
  if ((res.headers.get("content-type") ?? "").startsWith("text/html")) {
    throw errorFromReply(405, "", null);
  }
  let blob: Blob;
  try {
    blob = await res.blob();
  } catch {
    throw new ApiError(res.status, UNREACHABLE_MESSAGE);
  }
  return { blob, filename: filenameFromDisposition(res.headers.get("content-disposition"), fallbackName),
    headers: res.headers };
}

/** A whole number from a reply header, or null when absent or unreadable. */
export function headerCount(headers: Headers, name: string): number | null {
  const raw = headers.get(name);
  if (raw === null || !/^\s*\d+\s*$/.test(raw)) return null;
  return Number(raw);
}

export const reviewApi = {
  /** Looks for known values and likely personal data left in text about to leave the machine. */
  leakCheck: (m: string, text: string) => request<LeakCheckReply>("POST", `${matterPath(m)}/leak-check`, { text }),

  /**
   * The document's own file (Word, PDF or text) with every known value replaced by its
   * token. `annotations` null encodes with the map as it stands.
   */
  encodeOriginal: (m: string, d: string, annotations: Annotation[] | null) =>
    fileReply(`${docPath(m, d)}/encode-original`, {
      method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ annotations }),
    }, "encoded"),

  /** Decodes a returned Word, PDF or text file into the same kind of file (a PDF comes back as Word). */
  decodeFile: (m: string, file: File) => {
    const form = new FormData();
    form.append("file", file, file.name);
    return fileReply(`${matterPath(m)}/decode-file`, { method: "POST", body: form }, "decoded");
  },

  /** Plain text as a Word file, made by the server's text export. */
  textAsWord: (text: string, filename: string) =>
    fileReply("/api/export/docx", {
      method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ text, filename }),
    }, `${filename}.docx`),

  addAlias: (m: string, token: string, alias: string) =>
    request<{ status: string; token: string; alias: string }>("POST", `${matterPath(m)}/entities/alias`,
      { token, alias }),

  saveVariant: (m: string, parentDocId: string, text: string, variantLabel: string) =>
    request<{ document: DocumentRecord }>("POST", `${matterPath(m)}/documents/variant`,
      { text, parent_doc_id: parentDocId, variant_label: variantLabel }),

  updateText: (m: string, d: string, text: string) =>
    request<{ status: string; char_count: number; document: DocumentRecord }>("PATCH", `${docPath(m, d)}/text`,
      { text }),
};
