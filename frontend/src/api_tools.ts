// HTTP calls and reply shapes of the matter tools (consolidation, batches,
// settings, kept files, clearing) and of the stand-alone PDF tools.

import { docPath, matterPath, request, requestFile, streamPost, uploadFile } from "./api";
import type { AuditRecord, MatterSettings } from "./types";

// --- consolidation ----------------------------------------------------------

export interface EntityInfo {
  token: string;
  type: string;
  ordinal: number;
  canonical: string;
  category: string;
  aliases: string[];
  documents: string[];
}

export interface GroupMember {
  token: string;
  canonical: string;
  documents: string[];
}

export interface ConsolidationGroup {
  group_id: string;
  type: string;
  members: GroupMember[];
  similarity: number;
  suggested_canonical: string;
  auto_matched: boolean;
}

export interface ScanReply {
  entities: EntityInfo[];
  groups: ConsolidationGroup[];
  document_names: Record<string, string>;
}

export interface ApplyGroup {
  group_id: string;
  unified_token_type: string;
  unified_canonical: string;
  member_tokens: string[];
  aliases: string[];
}

export interface ApplyReply {
  status: "applied";
  entity_count: number;
  documents_updated: number;
}

// --- batches ----------------------------------------------------------------

export type BatchStatus = "queued" | "running" | "completed" | "partial_failed" | "cancelled";
export type BatchDocStatus = "queued" | "extracting" | "detecting" | "completed" | "failed" | "cancelled";

export interface BatchManifest {
  batch_id: string;
  matter_id: string;
  status: BatchStatus | string;
  created_at: string;
  updated_at: string;
  documents: { doc_id: string; status: BatchDocStatus | string; error: string | null }[];
  total_documents: number;
  completed_documents: number;
  failed_documents: number;
}

// --- detection settings -----------------------------------------------------

export interface CategoryConfig {
  enabled?: boolean;
  label?: string;
  token_prefix?: string;
  min_sensitivity?: number;
  description?: string;
  /** DATE only: every date is detected, not just dates of birth and death and ages. */
  all_dates?: boolean;
  [field: string]: unknown;
}

export interface CustomPattern {
  name?: string;
  regex?: string;
  category?: string;
  min_sensitivity?: number;
  description?: string;
  [field: string]: unknown;
}

/** The merged detection configuration; every part may be missing from a damaged file. */
export interface DetectionConfig {
  engines?: {
    ner?: { provider?: string; model?: string; confidence_threshold?: number; fallback?: string; [k: string]: unknown };
    ocr?: { provider?: string; dpi?: number; languages?: string[]; fallback?: string; [k: string]: unknown };
  };
  categories?: Record<string, CategoryConfig>;
  skip_terms?: { _description?: string; person?: string[]; organization?: string[]; global?: string[];
    [k: string]: unknown };
  legal_term_words?: { _description?: string; words?: string[]; [k: string]: unknown };
  org_indicators?: { _description?: string; words?: string[]; [k: string]: unknown };
  custom_patterns?: { _description?: string; patterns?: CustomPattern[]; [k: string]: unknown };
  [key: string]: unknown;
}

/** The sections an update may carry; each replaces or merges as the server describes. */
export type DetectionConfigUpdate = Partial<Pick<DetectionConfig,
  "engines" | "categories" | "skip_terms" | "legal_term_words" | "org_indicators" | "custom_patterns">>;

// --- activity dashboard -----------------------------------------------------

export interface ActivityDashboard {
  summary: {
    total_matters: number; total_documents: number; total_entities: number; total_detections: number;
    total_encodes: number; total_exports: number; total_ocr_events: number; total_audit_events: number;
  };
  performance: {
    avg_detect_ms: number | null; avg_encode_ms: number | null; avg_ocr_page_sec: number | null;
    detect_samples: number; encode_samples: number; ocr_samples: number;
  };
  matters: { matter_id: string; name: string; document_count: number; entity_count: number; detection_runs: number;
    exports: number; encodes: number; created_at: string }[];
  recent_activity: (AuditRecord & { _matter_id: string; _matter_name: string })[];
}

// --- PDF tools --------------------------------------------------------------

export interface PageInfo {
  page_number: number;
  first_line: string;
  last_line: string;
  word_count: number;
  thumbnail: string;
}

export interface PdfAnalysis {
  page_count: number;
  pages: PageInfo[];
  session_id: string;
  filename: string;
}

export interface SplitFile {
  file_index: number;
  filename: string;
  page_start: number;
  page_end: number;
  page_count: number;
  download_url: string;
}

export interface MergeDocument {
  doc_index: number;
  filename: string;
  page_count: number;
  file_size: number;
  thumbnail: string;
}

export interface MergeSession {
  session_id: string;
  documents: MergeDocument[];
  total_pages: number;
}

export interface MergeResult {
  session_id: string;
  filename: string;
  page_count: number;
  file_size: number;
  doc_count: number;
  download_url: string;
}

// --- calls ------------------------------------------------------------------

const seg = encodeURIComponent;
const PDF = "/api/tools/pdf";

export const toolsApi = {
  scanConsolidation: (m: string) => request<ScanReply>("POST", `${matterPath(m)}/consolidation/scan`),
  applyConsolidation: (m: string, groups: ApplyGroup[]) =>
    request<ApplyReply>("POST", `${matterPath(m)}/consolidation/apply`, { groups }),

  listBatches: (m: string) => request<BatchManifest[]>("GET", `${matterPath(m)}/batch`),
  getBatch: (m: string, b: string) => request<BatchManifest>("GET", `${matterPath(m)}/batch/${seg(b)}`),
  cancelBatch: (m: string, b: string) =>
    request<{ status: "cancelled"; batch_id: string }>("POST", `${matterPath(m)}/batch/${seg(b)}/cancel`),
  /** Imports the files into the matter and runs detection over them, reported as it goes. */
  uploadBatch: <E extends { event: string }>(m: string, files: File[], onEvent: (e: E) => void, signal?: AbortSignal) => {
    const form = new FormData();
    for (const f of files) form.append("files", f, f.name);
    return streamPost<E>(`${matterPath(m)}/batch/upload`, onEvent, signal, form);
  },

  detectionConfig: () => request<DetectionConfig>("GET", "/api/config/detection"),
  updateDetectionConfig: (update: DetectionConfigUpdate) =>
    request<DetectionConfig>("PUT", "/api/config/detection", update),
  resetDetectionConfig: () => request<DetectionConfig>("POST", "/api/config/detection/reset"),
  matterDetectionConfig: (m: string) => request<DetectionConfig>("GET", `/api/config/detection/${seg(m)}`),
  updateMatterDetectionConfig: (m: string, update: DetectionConfigUpdate) =>
    request<DetectionConfig>("PUT", `/api/config/detection/${seg(m)}`, update),

  matterSettings: (m: string) => request<MatterSettings>("GET", `${matterPath(m)}/settings`),
  updateMatterSettings: (m: string, settings: Partial<Pick<MatterSettings, "default_export_format" |
    "token_scheme_version">>) => request<MatterSettings>("PATCH", `${matterPath(m)}/settings`, settings),

  activityDashboard: () => request<ActivityDashboard>("GET", "/api/admin/activity"),
  clearDerived: (m: string) =>
    request<{ status: "ok"; cleared_items: number }>("POST", `/api/admin/matters/${seg(m)}/clear-derived`),
  /** A kept encoded or decoded text, of a document or of the matter itself. */
  keptFile: (m: string, d: string | null, variant: "encoded" | "decoded") =>
    requestFile(`${d === null ? matterPath(m) : docPath(m, d)}/download-derived/${variant}`,
      undefined, `${variant}.txt`),
  /** A file the server made, at the address it gave for it. */
  download: (url: string, fallbackName: string) => requestFile(url, undefined, fallbackName),

  analyzePdf: (file: File, onProgress: (sent: number, total: number) => void) =>
    uploadFile<PdfAnalysis>(`${PDF}/analyze`, file, onProgress, { thumbnails: "true" }),
  splitPdf: (sessionId: string, ranges: { start: number; end: number }[]) =>
    request<{ session_id: string; files: SplitFile[] }>("POST", `${PDF}/split`, { session_id: sessionId, ranges }),
  closeSplit: (sessionId: string) => request<{ status: string }>("DELETE", `${PDF}/split/${seg(sessionId)}`),

  addToMerge: (sessionId: string | null, file: File, onProgress: (sent: number, total: number) => void) =>
    uploadFile<MergeSession>(`${PDF}/merge/add`, file, onProgress, sessionId ? { session_id: sessionId } : {}),
  reorderMerge: (sessionId: string, order: number[]) =>
    request<MergeSession>("POST", `${PDF}/merge/reorder`, { session_id: sessionId, order }),
  removeFromMerge: (sessionId: string, docIndex: number) =>
    request<MergeSession>("POST", `${PDF}/merge/remove`, { session_id: sessionId, doc_index: docIndex }),
  executeMerge: (sessionId: string, outputFilename: string) =>
    request<MergeResult>("POST", `${PDF}/merge/execute`, { session_id: sessionId, output_filename: outputFilename }),
  closeMerge: (sessionId: string) => request<{ status: string }>("DELETE", `${PDF}/merge/${seg(sessionId)}`),
};
