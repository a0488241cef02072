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
