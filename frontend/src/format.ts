// Small display helpers shared by the screens.

export function formatCount(n: number): string {
  return n.toLocaleString("en-US");
}

export function plural(n: number, one: string, many = `${one}s`): string {
  return `${formatCount(n)} ${n === 1 ? one : many}`;
}

export function formatPercent(fraction: number): string {
  return `${Math.round(fraction * 100)}%`;
}

export function formatBytes(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} KB`;
  return `${(bytes / (1024 * 1024)).toFixed(1)} MB`;
}

/** A server timestamp in the user's local time, e.g. "15 Dec 2026, 09:14". */
export function formatDateTime(iso: string): string {
  const d = new Date(iso);
  if (Number.isNaN(d.getTime())) return iso;
  return d.toLocaleString("en-GB", {
    day: "numeric", month: "short", year: "numeric", hour: "2-digit", minute: "2-digit",
  });
}

const STATUS_LABELS: Record<string, string> = {
  imported: "Imported",
  ocr_complete: "Text recognised",
  ready_for_detection: "Reviewed",
  ocr_incomplete: "Incomplete: pages unread",
};

export function documentStatusLabel(status: string): string {
  return STATUS_LABELS[status] ?? status;
}

const SOURCE_LABELS: Record<string, string> = {
  pdf: "PDF", docx: "Word", doc: "Word", txt: "Text", paste: "Pasted text", variant: "Edited copy",
};

export function sourceTypeLabel(type: string): string {
  return SOURCE_LABELS[type] ?? type.toUpperCase();
}

/**
 * What to say when the server refused a file it could not read (damaged, truncated, not what
 * its name says). The server's own detail follows as the reason; a failure of the server
 * itself (500) on such a file is said the same way, never as an internal error.
 */
export function uploadErrorMessage(fileName: string, status: number, detail: string): string {
  const dot = fileName.lastIndexOf(".");
  const ext = dot === -1 ? "" : fileName.slice(dot + 1).toLowerCase();
  const kind = ext === "pdf" ? "PDF" : ext === "docx" || ext === "doc" ? "Word" : "";
  if (!kind || (status !== 400 && status !== 500)) return detail;
  if (/password/i.test(detail)) return detail;
  const lead = `This file could not be read: it may be damaged or not really a ${kind} file.`;
  return status === 400 && detail && detail !== "The request was refused." ? `${lead} (${detail})` : lead;
}

// Case folds that differ from the lower case (the server folds with both).
const FOLD_AFTER_LOWER: Record<string, string> = {
  "ς": "σ", "ϐ": "β", "ϑ": "θ", "ϕ": "φ", "ϖ": "π", "ϰ": "κ", "ϱ": "ρ", "ϵ": "ε",
  "ſ": "s", "µ": "μ", "ẛ": "ṡ", "ι": "ι", "ͅ": "ι",
};

function foldKeyChar(ch: string): string {
  // Capitals erase the dot of Turkish i ("NAZLI"), so dotless and dotted I join i.
  if (ch === "ı" || ch === "İ") return "i";
  const lower = ch.toLowerCase();
  const one = [...lower].length === 1 ? lower : ch;
  return FOLD_AFTER_LOWER[one] ?? one;
}

/**
 * The one form in which values are compared, as the server's value keys: trimmed, white
 * space runs folded to one blank, a word hyphenated at a line end joined ("Rappahan-\nnock"
 * is "rappahannock"; before a capital the hyphen stays), soft hyphens dropped, each
 * character case-folded with ı and İ joined to i.
 */
export function valueKey(value: string): string {
  const joined = value
    .replace(/\u00ad/g, "")
    .replace(/(\p{L})[-\u2010][ \t\f\v]*[\r\n\u2028\u2029\u0085][\s]*(\p{L})/gu,
      (_m, a: string, b: string) => (b.toLowerCase() === b && b.toUpperCase() !== b ? a + b : `${a}-${b}`));
  let out = "";
  for (const ch of joined.replace(/\s+/g, " ").trim()) out += foldKeyChar(ch);
  return out;
}
