// The one place that talks HTTP to the Velmora server. Every failure becomes an
// ApiError whose message can be shown to the user as it is.

import { readEventStream } from "./sse";
import type {
  AmbiguityDecision, AmbiguityStatus, AuditRecord, BatchEvent, DecodeReply, ExportReply, MatterSummary, SuggestionsReply,
  SystemInfo, DetectStreamEvent, DocumentRecord, EncodeReply, EntitiesReply, Matter,
  OcrManifest, OcrStreamEvent, PageTextReply, FinalizeReply, ReprocessReply, UploadReply, VerifyReply,
} from "./types";

export class ApiError extends Error {
  /** HTTP status, or 0 when no reply arrived at all. */
  readonly status: number;
  /** One line per problem for replies that list several (validation errors). */
  readonly issues: string[];

  constructor(status: number, message: string, issues: string[] = []) {
    super(message);
    this.name = "ApiError";
    this.status = status;
    this.issues = issues;
  }
}

export const UNREACHABLE_MESSAGE = "Cannot reach the Velmora server. Check that the application is still running.";
const UNREADABLE_MESSAGE = "The server sent a reply that could not be read.";
const NOT_AVAILABLE_MESSAGE = "This function is not available in this version of the server.";

const STATUS_MESSAGES: Record<number, string> = {
  400: "The request was refused.",
  404: "Not found.",
  405: NOT_AVAILABLE_MESSAGE,
  413: "The file is too large.",
  422: "Some of the information sent was not accepted.",
  500: "The server ran into an internal error. Your data was not changed by this request.",
};

function statusMessage(status: number): string {
  return STATUS_MESSAGES[status] ?? `The request failed (status ${status}).`;
}

const LOCATION_PREFIXES = new Set(["body", "query", "path", "header"]);

/** Turns one entry of a 422 list into "field: message". */
function describeIssue(issue: unknown): string {
  if (typeof issue !== "object" || issue === null) return String(issue);
  const { loc, msg } = issue as { loc?: unknown; msg?: unknown };
  const message = typeof msg === "string" ? msg : "Invalid value";
  if (!Array.isArray(loc)) return message;
  const parts = loc.filter((p, i) => !(i === 0 && typeof p === "string" && LOCATION_PREFIXES.has(p)));
  return parts.length > 0 ? `${parts.map(String).join(".")}: ${message}` : message;
}

function isJsonType(contentType: string | null): boolean {
  return contentType !== null && /\bjson\b/i.test(contentType);
}

/**
 * Builds the error for a reply with a non-2xx status from its body text. The
 * body is the server's own message; request bodies (which may hold document
 * text) never enter an error message.
 */
export function errorFromReply(status: number, bodyText: string, contentType: string | null): ApiError {
  // A route this server version lacks; the framework's own wording means nothing to the user.
  if (status === 405) return new ApiError(status, NOT_AVAILABLE_MESSAGE);
  let body: unknown = undefined;
  if (isJsonType(contentType) || /^\s*[{[]/.test(bodyText)) {
    try {
      body = JSON.parse(bodyText);
    } catch {
      body = undefined;
    }
  }
  if (typeof body === "object" && body !== null && !Array.isArray(body)) {
    const { detail, error } = body as { detail?: unknown; error?: unknown };
    if (typeof detail === "string" && detail !== "") return new ApiError(status, detail);
    if (Array.isArray(detail)) {
      const issues = detail.map(describeIssue);
      const message = issues.length === 1 ? issues[0] : `${statusMessage(422)} (${issues.length} problems)`;
      return new ApiError(status, message, issues);
    }
    if (typeof error === "string" && error !== "") return new ApiError(status, error);
  }
  return new ApiError(status, statusMessage(status));
}

/** Reads a 2xx reply that must be JSON. */
export function parseJsonReply<T>(status: number, bodyText: string, contentType: string | null): T {
  // A route missing from this server version falls through to the front end's
  // own page, which arrives as HTML with status 200.
  if (!isJsonType(contentType)) throw new ApiError(status, NOT_AVAILABLE_MESSAGE);
  try {
    return JSON.parse(bodyText) as T;
  } catch {
    throw new ApiError(status, UNREADABLE_MESSAGE);
  }
}

function isAbort(err: unknown): boolean {
  return typeof err === "object" && err !== null && (err as { name?: unknown }).name === "AbortError";
}

async function send(path: string, init: RequestInit): Promise<Response> {
  try {
    return await fetch(path, init);
  } catch (err) {
    if (isAbort(err)) throw err;
    throw new ApiError(0, UNREACHABLE_MESSAGE);
  }
}

async function readText(res: Response): Promise<string> {
  try {
    return await res.text();
  } catch (err) {
    if (isAbort(err)) throw err;
    throw new ApiError(res.status, UNREACHABLE_MESSAGE);
  }
}

async function failure(res: Response): Promise<ApiError> {
  return errorFromReply(res.status, await readText(res), res.headers.get("content-type"));
}

export type Method = "GET" | "POST" | "PATCH" | "PUT" | "DELETE";

export async function request<T>(method: Method, path: string, body?: unknown, signal?: AbortSignal): Promise<T> {
  const init: RequestInit = { method, headers: { Accept: "application/json" }, signal };
  if (body !== undefined) {
    init.headers = { ...init.headers, "Content-Type": "application/json" };
    init.body = JSON.stringify(body);
  }
  const res = await send(path, init);
  if (!res.ok) throw await failure(res);
  return parseJsonReply<T>(res.status, await readText(res), res.headers.get("content-type"));
}

/**
 * The file name a download reply offers: RFC 5987 `filename*=utf-8''…` when
 * present, else the quoted or bare `filename=`; `fallback` without either.
 */
export function filenameFromDisposition(header: string | null, fallback: string): string {
  if (!header) return fallback;
  const extended = /filename\*\s*=\s*(?:utf-8|UTF-8)''([^;]+)/.exec(header);
  if (extended) {
    try {
      return decodeURIComponent(extended[1].trim());
    } catch {
      // fall through to the plain form
    }
  }
  const plain = /filename\s*=\s*(?:"([^"]*)"|([^;]+))/.exec(header);
  const name = plain ? (plain[1] ?? plain[2] ?? "").trim() : "";
  return name || fallback;
}

/**
 * Receives a file (for example a PDF) with the name the server offers: a POST of
 * JSON when `body` is given, else a GET.
 */
export async function requestFile(path: string, body: unknown, fallbackName: string):
    Promise<{ blob: Blob; filename: string }> {
  const res = await send(path, body === undefined ? { method: "GET" } : {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify(body),
  });
  if (!res.ok) throw await failure(res);
  let blob: Blob;
  try {
    blob = await res.blob();
  } catch {
    throw new ApiError(res.status, UNREACHABLE_MESSAGE);
  }
  return { blob, filename: filenameFromDisposition(res.headers.get("content-disposition"), fallbackName) };
}

export type StreamOutcome<R> = { kind: "stream" } | { kind: "json"; body: R };

/**
 * POSTs and reads the reply as a stream of progress events. Refusals (non-2xx)
 * arrive before any event and become an ApiError. Some routes answer some
 * inputs with plain JSON instead of a stream; that reply is returned.
 */
export async function streamPost<E extends { event: string }, R = never>(
  path: string,
  onEvent: (event: E) => void,
  signal?: AbortSignal,
  body?: unknown,
): Promise<StreamOutcome<R>> {
  const init: RequestInit = { method: "POST", headers: { Accept: "text/event-stream" }, signal };
  if (body instanceof FormData) {
    init.body = body;  // the browser writes the multipart header with its boundary
  } else if (body !== undefined) {
    init.headers = { ...init.headers, "Content-Type": "application/json" };
    init.body = JSON.stringify(body);
  }
  const res = await send(path, init);
  if (!res.ok) throw await failure(res);
  const type = res.headers.get("content-type") ?? "";
  if (type.startsWith("text/event-stream")) {
    if (!res.body) throw new ApiError(res.status, UNREADABLE_MESSAGE);
    try {
      await readEventStream<E>(res.body, onEvent);
    } catch (err) {
      if (isAbort(err) || err instanceof ApiError) throw err;
      if (err instanceof Error && err.name === "StreamFormatError") throw new ApiError(res.status, err.message);
      if (err instanceof TypeError) throw new ApiError(0, "The connection to the server was lost during processing.");
      throw err;
    }
    return { kind: "stream" };
  }
  return { kind: "json", body: parseJsonReply<R>(res.status, await readText(res), type) };
}

/** Upload with progress: fetch cannot report upload progress, XMLHttpRequest can. */
export function uploadFile<T>(
  path: string,
  file: File,
  onProgress: (sentBytes: number, totalBytes: number) => void,
  fields: Record<string, string> = {},
): { promise: Promise<T>; abort: () => void } {
  const xhr = new XMLHttpRequest();
  const promise = new Promise<T>((resolve, reject) => {
    xhr.open("POST", path);
    xhr.setRequestHeader("Accept", "application/json");
    xhr.upload.onprogress = (e) => onProgress(e.loaded, e.lengthComputable ? e.total : file.size);
    xhr.onerror = () => reject(new ApiError(0, UNREACHABLE_MESSAGE));
    xhr.onabort = () => reject(new DOMException("Upload cancelled", "AbortError"));
    xhr.onload = () => {
      const type = xhr.getResponseHeader("content-type");
      if (xhr.status < 200 || xhr.status >= 300) {
        reject(errorFromReply(xhr.status, xhr.responseText, type));
        return;
      }
      try {
        resolve(parseJsonReply<T>(xhr.status, xhr.responseText, type));
      } catch (err) {
        reject(err);
      }
    };
    const form = new FormData();
    for (const [name, value] of Object.entries(fields)) form.append(name, value);
    form.append("file", file, file.name);
    xhr.send(form);
  });
  return { promise, abort: () => xhr.abort() };
}

const seg = encodeURIComponent;
export const matterPath = (m: string) => `/api/cases/${seg(m)}`;
export const docPath = (m: string, d: string) => `${matterPath(m)}/documents/${seg(d)}`;

export interface Annotation {
  text: string;
  category: string;
  /** The map's entity this value is a form of (the user's choice among several). */
  token?: string;
  /** The user set the category: a value the map holds under another one moves to it. */
  category_chosen?: boolean;
}

export const api = {
  health: () => request<{ status: string; product: string; version: string }>("GET", "/api/health"),

  listMatters: () => request<Matter[]>("GET", "/api/cases"),
  createMatter: (name: string) => request<Matter>("POST", "/api/cases", { name }),
  getMatter: (m: string) => request<Matter>("GET", matterPath(m)),
  renameMatter: (m: string, name: string) => request<Matter>("PATCH", matterPath(m), { name }),
  deleteMatter: (m: string) => request<{ status: string }>("DELETE", matterPath(m)),
  auditLog: (m: string) => request<AuditRecord[]>("GET", `${matterPath(m)}/audit`),

  listDocuments: (m: string) => request<DocumentRecord[]>("GET", `${matterPath(m)}/documents`),
  getDocument: (m: string, d: string) => request<DocumentRecord>("GET", docPath(m, d)),
  getDocumentText: (m: string, d: string) => request<{ text: string }>("GET", `${docPath(m, d)}/text`),
  pasteText: (m: string, title: string, text: string) =>
    request<{ document: DocumentRecord }>("POST", `${matterPath(m)}/documents/paste`, { text, title }),
  deleteDocument: (m: string, d: string) => request<{ status: string }>("DELETE", docPath(m, d)),
  uploadDocument: (m: string, file: File, onProgress: (sent: number, total: number) => void) =>
    uploadFile<UploadReply>(`${matterPath(m)}/documents`, file, onProgress),
  documentFileUrl: (m: string, d: string) => `${docPath(m, d)}/file`,
  documentExportUrl: (m: string, d: string, format: "txt" | "docx") => `${docPath(m, d)}/export?format=${format}`,

  detectStream: (m: string, d: string, sensitivity: number, onEvent: (e: DetectStreamEvent) => void,
                 signal?: AbortSignal) =>
    streamPost<DetectStreamEvent>(
      `${matterPath(m)}/detect-stream?doc_id=${seg(d)}&sensitivity=${seg(String(sensitivity))}`, onEvent, signal),
  encode: (m: string, text: string, annotations: Annotation[], rejected: Annotation[] = []) =>
    request<EncodeReply>("POST", `${matterPath(m)}/encode`,
      rejected.length > 0 ? { text, annotations, rejected } : { text, annotations }),
  verify: (m: string, text: string, sensitivity = 5) =>
    request<VerifyReply>("POST", `${matterPath(m)}/verify`, { text, sensitivity }),
  decode: (m: string, text: string) => request<DecodeReply>("POST", `${matterPath(m)}/decode`, { text }),

  ocrManifest: (m: string, d: string) => request<OcrManifest>("GET", `${docPath(m, d)}/ocr/manifest`),
  reprocess: (m: string, d: string, onEvent: (e: OcrStreamEvent) => void, signal?: AbortSignal) =>
    streamPost<OcrStreamEvent, ReprocessReply>(`${docPath(m, d)}/reprocess`, onEvent, signal),
  ocrPageImageUrl: (m: string, d: string, page: number) => `${docPath(m, d)}/ocr/pages/${page}/image`,
  ocrPageText: (m: string, d: string, page: number) =>
    request<PageTextReply>("GET", `${docPath(m, d)}/ocr/pages/${page}/text`),
  reviewOcrPage: (m: string, d: string, page: number, action: "correct" | "accept" | "exclude", text?: string) =>
    request<{ status: string; page: number; review_status: string }>(
      "PATCH", `${docPath(m, d)}/ocr/pages/${page}/review`, text === undefined ? { action } : { action, text }),
  finalizeOcr: (m: string, d: string) => request<FinalizeReply>("POST", `${docPath(m, d)}/ocr/finalize`),

  entities: (m: string) => request<EntitiesReply>("GET", `${matterPath(m)}/entities`),
  addEntity: (m: string, category: string, realValue: string) =>
    request<{ status: string; token: string }>("POST", `${matterPath(m)}/entities/add`,
      { category, real_value: realValue }),
  removeEntity: (m: string, category: string, realValue: string) =>
    request<{ status: string }>("DELETE", `${matterPath(m)}/entities/remove`, { category, real_value: realValue }),
  updateEntity: (m: string, token: string, canonicalValue: string) =>
    request<{ status: string }>("PATCH", `${matterPath(m)}/entities/update`,
      { token, canonical_value: canonicalValue }),
  entitySuggestions: (m: string) => request<SuggestionsReply>("GET", `${matterPath(m)}/entities/suggestions`),
  mergeEntities: (m: string, category: string, canonical: string, variant: string) =>
    request<{ status: string; canonical: string; token: string }>("POST", `${matterPath(m)}/entities/merge`,
      { category, canonical, variant }),

  /** Keeps encoded or decoded text as a derived file of the document (or of the matter without one). */
  exportDerived: (m: string, d: string | null, text: string, variant: "encoded" | "decoded") =>
    request<ExportReply>("POST", `${d === null ? matterPath(m) : docPath(m, d)}/export-derived`, { text, variant }),
  derivedDownloadUrl: (m: string, d: string | null, variant: "encoded" | "decoded") =>
    `${d === null ? matterPath(m) : docPath(m, d)}/download-derived/${variant}`,
  redactedPdf: (m: string, d: string, text: string) =>
    requestFile(`${docPath(m, d)}/export-redacted-pdf`, { text }, "redacted.pdf"),

  decideAmbiguity: (m: string, d: string, decision: AmbiguityDecision) =>
    request<{ status: string; decision: string; total: number; resolved: number }>(
      "POST", `${docPath(m, d)}/ambiguity/decide`, decision),
  ambiguityStatus: (m: string, d: string) => request<AmbiguityStatus>("GET", `${docPath(m, d)}/ambiguity/status`),

  /** Detection over several documents, one after another, reported as it goes. */
  runBatch: (m: string, docIds: string[], onEvent: (e: BatchEvent) => void, signal?: AbortSignal) =>
    streamPost<BatchEvent>(`${matterPath(m)}/batch`, onEvent, signal, { doc_ids: docIds }),

  matterSummary: (m: string) => request<MatterSummary>("GET", `${matterPath(m)}/summary`),
  systemInfo: () => request<SystemInfo>("GET", "/api/admin/system"),
};

export { isAbort };
