// Detection of the document's personal data: the sensitivity, the button, and the run's
// live progress stage by stage until its findings arrive.

import { ApiError, api, isAbort } from "../../api";
import { mapKey } from "../../detections";
import type { Detection, DetectStreamEvent } from "../../types";
import { h, replace } from "../../ui/dom";
import { ErrorSlot, ProgressBar, notice } from "../../ui/feedback";

const SENSITIVITY_LABELS = ["1 — fewest findings", "2", "3 — balanced", "4", "5 — most findings"];

export interface DetectionHooks {
  matterId: string;
  docId: string;
  /** The stored text is empty: there is nothing to search, and no search is run. */
  isEmptyText(): boolean;
  onEmpty(): void;
  /** A run starts: the findings of the last run are taken off the screen. */
  onStart(): void;
  /** The run's findings, with the values and aliases the matter's map already holds (in `mapKey` form). */
  onFound(found: Detection[], known: Set<string>): void;
}

export interface DetectionControls {
  /** The sensitivity and the button, on one line. */
  controls: HTMLElement;
  errors: HTMLElement;
  progress: HTMLElement;
  dispose(): void;
}

function stageList(labels: Map<number, string>, current: number, total: number, done: boolean): HTMLElement {
  const items: HTMLElement[] = [];
  for (let i = 1; i <= total; i++) {
    const state = done || i < current ? "done" : i === current ? "active" : "pending";
    items.push(h("li", { class: `stage stage-${state}` },
      h("span", { class: "stage-mark", "aria-hidden": "true" }, state === "done" ? "✓" : String(i)),
      labels.get(i) ?? "Waiting"));
  }
  return h("ol", { class: "stages" }, items);
}

/** Values and aliases the matter's map already holds, in `mapKey` form. */
async function loadKnown(matterId: string): Promise<Set<string>> {
  try {
    const reply = await api.entities(matterId);
    const keys = new Set<string>();
    for (const e of reply.entities) {
      keys.add(mapKey(e.canonical));
      for (const a of e.aliases ?? []) keys.add(mapKey(a));
    }
    return keys;
  } catch {
    return new Set();  // a matter without a map yet knows no values
  }
}

export function detectionControls(hooks: DetectionHooks): DetectionControls {
  const { matterId, docId } = hooks;
  const detectErrors = new ErrorSlot();
  const sensitivity = h("select", { "aria-label": "Sensitivity" },
    SENSITIVITY_LABELS.map((label, i) => h("option", { value: String(i + 1), selected: i === 2 }, label)));
  const detectButton = h("button", { type: "button", class: "btn-primary" }, "Detect personal data");
  const progressHost = h("div");
  let detecting: AbortController | null = null;
  detectButton.addEventListener("click", detect);

  async function detect() {
    if (detecting) return;
    if (hooks.isEmptyText()) {
      hooks.onEmpty();
      return;
    }
    detecting = new AbortController();
    detectButton.disabled = true;
    detectErrors.clear();
    hooks.onStart();
    const bar = new ProgressBar();
    const labels = new Map<number, string>();
    let stage = 0;
    let total = 3;
    const stagesHost = h("div");
    const warningsHost = h("div");
    bar.set(0, "Starting…");
    replace(progressHost, h("div", { class: "stack" }, stagesHost, bar.el, warningsHost));
    let result: Extract<DetectStreamEvent, { event: "complete" }> | null = null;
    let failure: string | null = null;

    const onEvent = (e: DetectStreamEvent) => {
      switch (e.event) {
        case "stage_changed":
          stage = e.stage_num;
          total = e.stage_total;
          labels.set(e.stage_num, e.stage_label);
          replace(stagesHost, stageList(labels, stage, total, false));
          break;
        case "progress":
          // The first stage does most of the work at 0%: a moving bar shows that it is busy.
          bar.set(e.percent === 0 ? null : e.percent,
            e.stage === "complete" ? "Finishing…" : `${labels.get(stage) ?? "Working"}…`);
          replace(warningsHost, e.warnings.map((w) => notice("warning", w)));
          break;
        case "error":
          failure = e.message;
          break;
        case "complete":
          result = e;
          break;
      }
    };
    try {
      const [, knownKeys] = await Promise.all([
        api.detectStream(matterId, docId, Number(sensitivity.value), onEvent, detecting.signal), loadKnown(matterId)]);
      if (failure !== null) throw new ApiError(200, failure);
      if (result === null) throw new ApiError(0, "Detection stopped before it finished. Please try again.");
      const done: Extract<DetectStreamEvent, { event: "complete" }> = result;
      replace(stagesHost, stageList(labels, total, total, true));
      bar.set(100, "Done");
      hooks.onFound(done.structured_detections, knownKeys);
      replace(progressHost, done.warnings.map((w) => notice("warning", w)));
    } catch (err) {
      replace(progressHost);
      if (!isAbort(err)) detectErrors.show(err, "Detection did not finish");
    } finally {
      detecting = null;
      detectButton.disabled = false;
    }
  }

  return {
    controls: h("div", { class: "inline-form" },
      h("label", { class: "field field-inline" }, h("span", null, "Sensitivity"), sensitivity),
      detectButton),
    errors: detectErrors.el,
    progress: progressHost,
    dispose: () => detecting?.abort(),
  };
}
