// Shapes of the HTTP API's replies, as far as the front end reads them.

export interface MatterSettings {
  token_scheme_version?: string;
  domain_pack?: string;
  domain_pack_version?: string;
  default_export_format?: "txt" | "docx" | "pdf";
}

export interface Matter {
  matter_id: string;
  name: string;
  created_at: string;
  updated_at: string;
  settings: MatterSettings;
  document_count: number;
  entity_count: number;
}

export interface DocumentRecord {
  doc_id: string;
  matter_id: string;
  filename: string;
  source_type: string;
  hash_sha256: string;
  status: string;
  page_count: number;
  char_count: number;
  created_at: string;
  updated_at: string;
  parent_doc_id: string | null;
  variant_label: string | null;
  source_operation: string | null;
}

export interface UploadReply {
  document: DocumentRecord;
  warning: string | null;
  ocr_required: number;
}

export interface AuditRecord {
  ts: string;
  event: string;
  [field: string]: unknown;
}


export interface Detection {
  text: string;
  category: string;
  confidence: number;
  ambiguous: boolean;
  source: string;
  start: number;
  end: number;
  context: string;
  aliases?: string[];
  role?: string | null;
  /** The token the matter's map gives this value (it has it, or it is a form of that entity). */
  map_token?: string;
  map_value?: string;
  /** How the map's entity was chosen, when a title chose among several people. */
  map_note?: string;
  /** The entities this value could be, when it could be several: the user chooses. */
  map_candidates?: { token: string; canonical: string }[];
  /** The user rejected this value earlier in the matter. */
  rejected?: boolean;
}

export interface CategorySummary {
  category: string;
  type_code: string;
  values: string[];
  count: number;
}

export interface DetectionResult {
  doc_id: string;
  detections: CategorySummary[];
  structured_detections: Detection[];
  total_entities: number;
  ambiguous_count: number;
  high_confidence_count: number;
}

export type DetectStreamEvent =
  | { event: "stage_changed"; ts: string; stage: string; stage_label: string; stage_num: number; stage_total: number }
  | { event: "progress"; ts: string; percent: number; stage: string; warnings: string[] }
  | { event: "error"; ts: string; message: string }
  | ({ event: "complete"; ts: string; warnings: string[] } & DetectionResult);

export interface EntityRecord {
  type: string;
  ordinal: number;
  canonical: string;
  category: string;
  status: string;
  aliases?: string[];
  token: string;
}

export interface EncodeReply {
  encoded_text: string;
  entities: EntityRecord[];
  entity_count: number;
  elapsed_ms: number;
}

export interface VerifyReply {
  missed_count: number;
  missed: CategorySummary[];
  improved_text: string | null;
  entities: EntityRecord[];
}

export interface DecodeReply {
  decoded_text: string;
  tokens_found: number;
  tokens_resolved: number;
  tokens_unresolved: string[];
  warnings: string[];
  /** For a matter that shifts dates: each date of the text moved back to the true one. */
  dates_moved?: { from: string; to: string }[];
}

export interface EntitiesReply {
  entities: EntityRecord[];
  summary: Record<string, number>;
  total: number;
  /** Entities merged into others; their tokens still decode, and a merge can be undone. */
  merged?: { token: string; canonical: string; merged_into: string }[];
}

export interface OcrPageEntry {
  page: number;
  char_count: number;
  requires_ocr: boolean;
  method?: "text" | "ocr";
  confidence?: number;
  review_status?: string;
  excluded?: boolean;
}

export interface OcrManifest {
  total_pages: number;
  ocr_required_count: number;
  pages: OcrPageEntry[];
}

export type OcrStreamEvent =
  | { event: "progress"; page: number; total: number; status: "processing" }
  | { event: "progress"; page: number; total: number; status: "done"; chars: number; method: "text" | "ocr";
      confidence?: number; elapsed_sec: number }
  | { event: "partial_ready"; pages_done: number; total: number; char_count: number }
  | { event: "complete"; document: DocumentRecord; char_count: number; page_count: number };

export interface ReprocessReply {
  document: DocumentRecord;
  char_count: number;
  page_count: number;
}

export interface PageTextReply {
  text: string;
  source: "reviewed" | "ocr";
}

export interface FinalizeReply {
  status: "finalized";
  document: DocumentRecord | Record<string, never>;
  char_count: number;
  page_count: number;
}

export interface ExportReply {
  path: string;
  size: number;
  sha256: string;
  source: "document" | "matter";
}

export interface EntitySuggestion {
  category: string;
  entity_a: string;
  entity_b: string;
  similarity: number;
  suggested_keep: string;
  token_a?: string;
  token_b?: string;
}

export interface SuggestionsReply {
  suggestions: EntitySuggestion[];
}

export interface AmbiguityDecision {
  detection_text: string;
  category: string;
  decision: "encode" | "leave" | "defer";
  start: number;
  end: number;
}

export interface AmbiguityStatus {
  total: number;
  resolved: number;
  deferred: number;
  all_reviewed: boolean;
  decisions: { text: string; category: string; decision: string; start: number; end: number; decided_at: string }[];
}

export interface MatterSummary {
  matter_name: string;
  matter_id: string;
  created_at: string;
  document_count: number;
  total_entities: number;
  entity_counts_by_type: Record<string, number>;
  detection_runs: number;
  ocr_events: number;
  ambiguity_decisions: number;
  exports: number;
  total_audit_events: number;
}

export interface SystemInfo {
  app_version: string;
  runtime_version: string;
  platform: string;
  ner_engine: { provider: string; model: string; status: string };
  /** Reported by servers that know which OCR engine they use. */
  ocr_engine?: { provider: string; status?: string };
  storage_path: string;
  total_storage_bytes: number;
  matter_storage: { matter_id: string; name: string; document_count: number; size_bytes: number }[];
}

/** Events of a batch run, each with `event`, `ts` and `batch_id`. */
export type BatchEvent = { ts: string; batch_id: string } & (
  | { event: "batch.started"; total_documents: number; uploaded_doc_ids?: string[] }
  | { event: "batch.cancelled"; completed_before_cancel: number }
  | { event: "document.started"; doc_id: string; filename: string }
  | { event: "document.stage_changed"; doc_id: string; stage: string; stage_label: string }
  | { event: "document.completed"; doc_id: string; entities_found: number; ambiguous_count: number }
  | { event: "document.failed"; doc_id: string; error: string; recoverable: boolean }
  | { event: "batch.progress"; total_documents: number; completed_documents: number; failed_documents: number;
      percent: number }
  | { event: "batch.completed"; total_documents: number; completed_documents: number; failed_documents: number }
  | { event: "batch.partial_failed"; total_documents: number; completed_documents: number; failed_documents: number;
      failed_document_ids: string[]; error_summaries?: string[] });
