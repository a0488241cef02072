// Which engines really run on this computer, as the server reports them, so that no screen
// names an engine that is not there or shows a figure an engine did not measure.

import { api } from "./api";
import { formatPercent } from "./format";
import type { SystemInfo } from "./types";

let info: Promise<SystemInfo | null> | null = null;

/** The system view, asked once per page load; null when it cannot be had. */
export function systemInfoOnce(): Promise<SystemInfo | null> {
  info ??= api.systemInfo().catch(() => {
    info = null;  // ask again next time
    return null;
  });
  return info;
}

/** True when the optional recogniser components (and with them neural OCR) are in use. */
export function optionalComponentsInUse(engine: SystemInfo["ner_engine"]): boolean {
  return engine.provider === "gliner" || engine.provider === "spacy";
}

/** True when pages are read by the neural OCR engine, which measures its own confidence. */
export function neuralOcrInUse(system: SystemInfo | null): boolean {
  if (!system) return false;
  if (system.ocr_engine) return system.ocr_engine.provider === "easyocr" || system.ocr_engine.provider === "paddleocr";
  return optionalComponentsInUse(system.ner_engine);
}

/** An OCR page's confidence as the engine that read it measured it; text-layer pages are exact. */
export function ocrConfidenceText(confidence: number | undefined, method: string | undefined): string {
  if (confidence === undefined || method === undefined) return "—";
  if (method !== "ocr") return "exact";
  return formatPercent(confidence);
}

export const CONFIDENCE_HINT = "How sure text recognition was of the words it read on this page; check a page of low "
  + "confidence against its picture.";
