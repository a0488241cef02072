// Settings: the detection settings for every matter (its own page) and, on a
// matter's settings tab, that matter's own settings and detection overrides.

import { request } from "../api";
import { neuralOcrInUse, optionalComponentsInUse, systemInfoOnce } from "../engines";
import { recogniserLabel } from "./system";
import { toolsApi, type CategoryConfig, type CustomPattern, type DetectionConfig, type DetectionConfigUpdate } from "../api_tools";
import { categoryLabel } from "../detections";
import { href } from "../router";
import type { MatterSettings } from "../types";
import { categoryNames, firstToken } from "../vocabulary";
import { actionButton, h, replace } from "../ui/dom";
import { ErrorSlot, confirmDialog, notice, toast } from "../ui/feedback";
import { cloneConfig, configUpdate, formatWordList, isEmptyUpdate, parseWordList, patternFromExample } from "../settings_form";
import type { View } from "./view";

const NER_LABELS: Record<string, string> = {
  gliner: "Zero-shot recogniser (optional component)",
  spacy: "Language pipeline (optional component)",
  regex_only: "Patterns only (no names of people, organisations or places)",
};
const OCR_LABELS: Record<string, string> = {
  easyocr: "Neural OCR (optional component)",
  paddleocr: "PaddleOCR (optional component)",
  tesseract: "Tesseract (built in)",
};
const NER_PROVIDERS = Object.entries(NER_LABELS);
/** An engine's name in the menu when its component is not installed: short, so the menu shows it whole. */
const notInstalled = (label: string) => `${label.replace(/ \(optional component\)$/, "")} (not installed)`;
const OCR_PROVIDERS = Object.entries(OCR_LABELS);

interface SensitivityProbe {
  categories: Record<string, number | null>;
  samples: Array<{ category: string; shape: string; example: string; lowest_sensitivity: number | null }>;
}
let probe: Promise<SensitivityProbe | null> | null = null;
/** What each sensitivity finds, measured by the server once per page load. */
function sensitivityProbe(): Promise<SensitivityProbe | null> {
  probe ??= request<SensitivityProbe>("GET", "/api/admin/sensitivity").catch(() => {
    probe = null;
    return null;
  });
  return probe;
}
const SENSITIVITIES = [1, 2, 3, 4, 5];

interface PanelOptions {
  load: () => Promise<DetectionConfig>;
  save: (update: DetectionConfigUpdate) => Promise<DetectionConfig>;
  reset?: () => Promise<DetectionConfig>;
  intro: HTMLElement;
}

function select(label: string, options: Array<[string, string]>, value: string | undefined,
                onChange: (v: string) => void): HTMLSelectElement {
  const known = options.some(([v]) => v === value);
  const el = h("select", { "aria-label": label },
    !known && value !== undefined ? h("option", { value }, value) : null,
    options.map(([v, text]) => h("option", { value: v, selected: v === value }, text)));
  el.addEventListener("change", () => onChange(el.value));
  return el;
}

function sensitivitySelect(label: string, value: number | undefined, onChange: (v: number) => void) {
  return select(label, SENSITIVITIES.map((n) => [String(n), n === 1 ? "1 (always)" : n === 5 ? "5 (most)" : String(n)]),
    value === undefined ? undefined : String(value), (v) => onChange(Number(v)));
}

function wordListField(label: string, hint: string, words: string[] | undefined, onChange: (w: string[]) => void) {
  const area = h("textarea", { rows: 6, value: formatWordList(words), "aria-label": label, spellcheck: false });
  area.addEventListener("input", () => onChange(parseWordList(area.value)));
  return h("label", { class: "field" }, h("span", { class: "field-label" }, label),
    h("span", { class: "muted small" }, hint), area);
}

/** The detection settings form over one layer (global or a matter's). */
export function detectionSettingsPanel(options: PanelOptions): { el: HTMLElement } {
  const errors = new ErrorSlot();
  const formHost = h("div", { class: "stack-lg" }, h("p", { class: "muted" }, "Loading the settings…"));
  const dirtyNote = h("span", { class: "muted small", "aria-live": "polite" });
  let loaded: DetectionConfig = {};
  let draft: DetectionConfig = {};

  const saveButton = actionButton("Save settings", () => save(), { class: "btn-primary", disabled: true },
    () => !isEmptyUpdate(configUpdate(loaded, draft)));
  const revertButton = h("button", { type: "button", class: "btn-quiet", disabled: true }, "Undo changes");
  revertButton.addEventListener("click", () => render(loaded));

  function changed() {
    const dirty = !isEmptyUpdate(configUpdate(loaded, draft));
    saveButton.disabled = !dirty;
    revertButton.disabled = !dirty;
    dirtyNote.textContent = dirty ? "Unsaved changes" : "";
  }

  function categoriesCard(): HTMLElement {
    const categories = draft.categories ?? {};
    const known = categoryNames();
    const keys = [...known.filter((c) => c in categories), ...Object.keys(categories).filter((c) => !known.includes(c))];
    return h("section", { class: "card" },
      h("div", { class: "card-header" }, h("h2", null, "What to look for"),
        h("p", { class: "muted" }, "A kind switched off is never looked for. “Found from” is measured: Velmora "
          + "searches sample sentences at each sensitivity and shows the lowest at which each kind was found.")),
      h("div", { class: "card-body" }, h("table", { class: "table table-compact settings-table" },
        h("thead", null, h("tr", null, h("th", null, "On"), h("th", null, "Kind"), h("th", null, "Shown as"),
          h("th", null, "Found from sensitivity"))),
        h("tbody", null, keys.map((key) => {
          const c = categories[key];
          const box = h("input", { type: "checkbox", checked: c.enabled !== false,
            "aria-label": `Look for ${categoryLabel(key)}` });
          box.addEventListener("change", () => {
            c.enabled = box.checked;
            changed();
          });
          return h("tr", null,
            h("td", { class: "check" }, box),
            h("td", null, h("strong", null, categoryLabel(key)),
              c.description ? h("div", { class: "muted small" }, c.description) : null,
              key === "DATE" ? allDatesToggle(c) : null),
            h("td", null, h("code", { class: "token" }, firstToken(c.token_prefix ?? key))),
            h("td", { "data-testid": `found-from-${key}` }, measuredCell(key)));
        })))));
  }

  // Timelines are the substance of legal work: only dates tied to a person are hidden unless
  // the user asks for every date.
  function allDatesToggle(c: CategoryConfig): HTMLElement {
    const box = h("input", { type: "checkbox", checked: c.all_dates === true, "aria-label": "Hide every date" });
    box.addEventListener("change", () => {
      c.all_dates = box.checked;
      changed();
    });
    return h("label", { class: "muted small" }, box, " Every date, not only dates of birth and death");
  }

  /** The measured lowest sensitivity of a kind, with its other sample forms beneath it. */
  function measuredCell(category: string): HTMLElement {
    const cell = h("div", { class: "measured" }, h("span", { class: "muted" }, "measuring…"));
    void sensitivityProbe().then((probe) => {
      if (!probe) {
        replace(cell, h("span", { class: "muted" }, "not measured"));
        return;
      }
      const samples = probe.samples.filter((x) => x.category === category);
      if (samples.length === 0) {
        replace(cell, h("span", { class: "muted", title: "Velmora has no sample sentence of this kind to measure with" },
          "no sample to measure"));
        return;
      }
      const level = (n: number | null) => (n === null ? "not found at any sensitivity" : `from ${n}`);
      replace(cell, h("strong", null, level(samples[0].lowest_sensitivity)),
        samples.slice(1).map((x) => h("div", { class: "muted small" }, `${x.shape}: ${level(x.lowest_sensitivity)}`)));
    });
    return cell;
  }

  function enginesCard(): HTMLElement {
    const engines = (draft.engines ??= {});
    const ner = (engines.ner ??= {});
    const ocr = (engines.ocr ??= {});
    const threshold = h("input", { type: "number", min: "0.05", max: "0.95", step: "0.05",
      value: String(ner.confidence_threshold ?? ""), "aria-label": "Lowest confidence of the name recogniser" });
    threshold.addEventListener("input", () => {
      const v = threshold.valueAsNumber;
      if (!Number.isNaN(v)) ner.confidence_threshold = v;
      changed();
    });
    const dpi = h("input", { type: "number", min: "72", max: "1200", step: "1", value: String(ocr.dpi ?? ""),
      "aria-label": "Resolution for text recognition" });
    dpi.addEventListener("input", () => {
      const v = dpi.valueAsNumber;
      if (Number.isInteger(v)) ocr.dpi = v;
      changed();
    });
    const inUse = h("p", { class: "muted", "data-testid": "engines-in-use" }, "Looking up the engines in use…");
    const nerNote = h("span", { class: "muted small", "data-testid": "ner-note" });
    const ocrNote = h("span", { class: "muted small", "data-testid": "ocr-note" });
    const nerSelect = select("Name recogniser", NER_PROVIDERS, ner.provider, (v) => {
      ner.provider = v;
      changed();
    });
    const ocrSelect = select("Text recognition engine", OCR_PROVIDERS, ocr.provider, (v) => {
      ocr.provider = v;
      changed();
    });
    void systemInfoOnce().then((info) => {
      if (!info) {
        inUse.textContent = "The engines in use could not be read.";
        return;
      }
      const optional = optionalComponentsInUse(info.ner_engine);
      const neural = neuralOcrInUse(info);
      replace(inUse, "Running on this computer now: ", h("strong", null, recogniserLabel(info.ner_engine)),
        " for names, and ", h("strong", null, neural ? "neural OCR" : "Tesseract (built in)"), " for scanned pages.");
      // A choice that is not installed says so, and the line under it says what runs instead.
      for (const o of Array.from(nerSelect.options)) {
        if ((o.value === "gliner" || o.value === "spacy") && !optional) o.textContent = notInstalled(NER_LABELS[o.value]);
      }
      for (const o of Array.from(ocrSelect.options)) {
        if ((o.value === "easyocr" || o.value === "paddleocr") && !neural) o.textContent = notInstalled(OCR_LABELS[o.value]);
      }
      const explain = () => {
        const nerMissing = (nerSelect.value === "gliner" || nerSelect.value === "spacy") && !optional;
        const ocrMissing = (ocrSelect.value === "easyocr" || ocrSelect.value === "paddleocr") && !neural;
        nerNote.textContent = nerMissing ? "Not installed here: the built-in recogniser runs instead." : "";
        ocrNote.textContent = ocrMissing ? "Not installed here: Tesseract runs instead." : "";
      };
      nerSelect.addEventListener("change", explain);
      ocrSelect.addEventListener("change", explain);
      explain();
    });
    return h("section", { class: "card" },
      h("div", { class: "card-header" }, h("h2", null, "Engines"), inUse,
        h("p", { class: "muted" }, "Your choice below is used when its optional component is installed (see ",
          h("a", { href: href({ name: "system" }) }, "System"), ").")),
      h("div", { class: "card-body settings-grid" },
        h("label", { class: "field" }, h("span", { class: "field-label" }, "Name recogniser"), nerSelect, nerNote),
        h("label", { class: "field" }, h("span", { class: "field-label" }, "Lowest confidence (0.05 to 0.95)"),
          threshold),
        h("label", { class: "field" }, h("span", { class: "field-label" }, "Text recognition (OCR)"), ocrSelect, ocrNote),
        h("label", { class: "field" }, h("span", { class: "field-label" }, "Resolution for OCR (dots per inch)"), dpi)));
  }

  function wordsCard(): HTMLElement {
    const skip = (draft.skip_terms ??= {});
    const legal = (draft.legal_term_words ??= {});
    const org = (draft.org_indicators ??= {});
    return h("section", { class: "card" },
      h("div", { class: "card-header" }, h("h2", null, "Words"),
        h("p", { class: "muted" }, "One word or phrase per line.")),
      h("div", { class: "card-body settings-grid" },
        wordListField("Never a person", "Roles and terms that are not names of people.", skip.person, (w) => {
          skip.person = w;
          changed();
        }),
        wordListField("Never an organisation", "Roles and terms that are not names of organisations.",
          skip.organization, (w) => {
            skip.organization = w;
            changed();
          }),
        wordListField("Never personal data", "Terms never detected as anything.", skip.global, (w) => {
          skip.global = w;
          changed();
        }),
        wordListField("Legal terms", "A name holding one of these words is taken for a legal term.", legal.words, (w) => {
          legal.words = w;
          changed();
        }),
        wordListField("Marks of an organisation", "Words that show a name is an organisation (LLC, Bank…).",
          org.words, (w) => {
            org.words = w;
            changed();
          })));
  }

  function patternsCard(): HTMLElement {
    const section = (draft.custom_patterns ??= {});
    const list = h("div", { class: "stack" });
    const renderPatterns = () => {
      const patterns = (section.patterns ??= []);
      replace(list, patterns.length === 0 ? h("p", { class: "muted" }, "No patterns of your own.")
        : patterns.map((p, i) => patternRow(p, () => {
          patterns.splice(i, 1);
          renderPatterns();
          changed();
        })));
    };
    renderPatterns();
    return h("section", { class: "card" },
      h("div", { class: "card-header" }, h("h2", null, "Your own patterns"),
        h("button", { type: "button", class: "btn-small", onclick: () => {
          (section.patterns ??= []).push({ name: "", regex: "", category: "ACCOUNT", min_sensitivity: 3,
            description: "" });
          renderPatterns();
          changed();
        } }, "Add a pattern"),
        h("p", { class: "muted" }, "Numbers or references of your own, such as client numbers: give one example "
          + "(like CLT-123456) and every value of the same shape is found as the kind you choose.")),
      h("div", { class: "card-body" }, list));
  }

  function patternRow(p: CustomPattern, remove: () => void): HTMLElement {
    const text = (key: "name" | "regex" | "description", label: string, attrs: Record<string, unknown> = {}) => {
      const input = h("input", { type: "text", value: String(p[key] ?? ""), "aria-label": label, ...attrs });
      input.addEventListener("input", () => {
        p[key] = input.value;
        changed();
      });
      return { input, field: h("label", { class: "field" }, h("span", { class: "field-label" }, label), input) };
    };
    // The value given by example becomes the expression; experts may write the expression itself.
    const expression = text("regex", "Expression", { class: "mono", placeholder: "\\bCLT-\\d{6}\\b",
      spellcheck: false });
    const example = h("input", { type: "text", "aria-label": "Example of the value", placeholder: "CLT-123456",
      spellcheck: false });
    const keep = h("input", { type: "checkbox", "aria-label": "Letters stay as written" });
    const reading = h("p", { class: "muted small pattern-reading", "aria-live": "polite", "data-testid": "pattern-reading" },
      p.regex ? "Uses the expression below." : "Type one value as it appears in your documents.");
    const fromExample = () => {
      const made = patternFromExample(example.value, keep.checked);
      if (!made) return;
      p.regex = made.regex;
      expression.input.value = made.regex;
      const matches = new RegExp(made.regex).test(example.value.trim());
      replace(reading, "Finds: ", h("strong", null, made.words), matches ? " — matches your example" : "");
      changed();
    };
    example.addEventListener("input", fromExample);
    keep.addEventListener("change", fromExample);
    expression.input.addEventListener("input", () => {
      replace(reading, "Uses the expression below.");
    });
    return h("div", { class: "pattern-row" },
      text("name", "Name", { placeholder: "client_number" }).field,
      h("label", { class: "field" }, h("span", { class: "field-label" }, "Like (one example)"), example),
      h("label", { class: "field field-inline check-line" }, keep, h("span", null, "Letters stay as written")),
      h("label", { class: "field" }, h("span", { class: "field-label" }, "Kind"),
        select("Kind", categoryNames().map((c) => [c, categoryLabel(c)]), String(p.category ?? ""), (v) => {
          p.category = v;
          changed();
        })),
      h("label", { class: "field" }, h("span", { class: "field-label" }, "From sensitivity"),
        sensitivitySelect("From sensitivity", typeof p.min_sensitivity === "number" ? p.min_sensitivity : undefined,
          (v) => {
            p.min_sensitivity = v;
            changed();
          })),
      text("description", "Note").field,
      h("button", { type: "button", class: "btn-small btn-quiet btn-danger-text", onclick: remove,
        "aria-label": `Remove the pattern ${p.name ?? ""}` }, "Remove"),
      reading,
      h("details", { class: "pattern-expert", open: !!p.regex && p.regex !== "" },
        h("summary", null, "For experts: the expression"), expression.field));
  }

  function render(config: DetectionConfig) {
    loaded = config;
    draft = cloneConfig(config);
    replace(formHost, categoriesCard(), enginesCard(), wordsCard(), patternsCard());
    changed();
  }

  async function save() {
    const update = configUpdate(loaded, draft);
    if (isEmptyUpdate(update)) return;
    await errors.run(async () => {
      render(await options.save(update));
      toast("Settings saved");
    }, "The settings were not saved");
  }

  async function reset() {
    if (!options.reset) return;
    const ok = await confirmDialog({
      title: "Restore the built-in settings?",
      body: h("p", null, "Every change made here, including word lists and your own patterns, is replaced by the "
        + "settings Velmora comes with. Settings of single matters stay."),
      confirmLabel: "Restore",
      danger: true,
    });
    if (!ok) return;
    await errors.run(async () => {
      render(await options.reset!());
      toast("Built-in settings restored");
    }, "The settings could not be restored");
  }

  options.load().then(render, (err) => {
    replace(formHost);
    errors.show(err, "The settings could not be loaded");
  });

  return {
    el: h("div", { class: "stack-lg" },
      options.intro,
      formHost,
      h("div", { class: "save-bar" }, errors.el,
        h("div", { class: "button-row" }, saveButton, revertButton, dirtyNote,
          options.reset ? actionButton("Restore built-in settings…", () => reset(),
            { class: "btn-quiet btn-danger-text push-right" }) : null))),
  };
}

/** The detection settings for every matter. */
export function settingsView(): View {
  const panel = detectionSettingsPanel({
    load: toolsApi.detectionConfig,
    save: toolsApi.updateDetectionConfig,
    reset: toolsApi.resetDetectionConfig,
    intro: h("p", { class: "muted" }, "These settings apply to every matter. A matter can change them for itself "
      + "on its Settings tab."),
  });
  return {
    title: "Detection settings",
    el: h("section", { class: "page" },
      h("header", { class: "page-header" }, h("div", null, h("h1", null, "Detection settings"))),
      panel.el),
  };
}

const EXPORT_FORMATS: Array<[string, string]> = [["txt", "Text (.txt)"], ["docx", "Word (.docx)"], ["pdf", "PDF"]];

/** A matter's own settings, then its detection settings over the global ones. */
export function matterSettingsTab(matterId: string): { el: HTMLElement } {
  const errors = new ErrorSlot();
  const host = h("div", { class: "card-body" }, h("p", { class: "muted" }, "Loading…"));

  function renderSettings(s: MatterSettings) {
    const format = select("Usual export format",
      s.default_export_format ? EXPORT_FORMATS : [["", "Not chosen"], ...EXPORT_FORMATS],
      s.default_export_format ?? "", async (v) => {
        if (v === "") return;
        format.disabled = true;
        if (await errors.run(async () => {
          renderSettings(await toolsApi.updateMatterSettings(matterId,
            { default_export_format: v as "txt" | "docx" | "pdf" }));
        }, "The setting was not saved")) toast("Export format saved");
        format.disabled = false;
      });
    const row = (label: string, value: HTMLElement | string) => h("tr", null, h("th", null, label), h("td", null, value));
    replace(host, h("table", { class: "table table-compact" }, h("tbody", null,
      row("Usual export format", format),
      row("Token scheme", `Version ${s.token_scheme_version ?? "1.0"}`),
      row("Vocabulary", `${s.domain_pack ?? "legal"} ${s.domain_pack_version ?? ""}`.trim()))));
  }

  toolsApi.matterSettings(matterId).then(renderSettings, (err) => {
    replace(host);
    errors.show(err, "The matter's settings could not be loaded");
  });

  const detection = detectionSettingsPanel({
    load: () => toolsApi.matterDetectionConfig(matterId),
    save: (update) => toolsApi.updateMatterDetectionConfig(matterId, update),
    intro: notice("info", "Detection settings shown here are the ones this matter uses: the ",
      h("a", { href: href({ name: "settings" }) }, "settings for every matter"),
      " with this matter's own changes over them. What you save here applies to this matter only."),
  });

  return {
    el: h("div", { class: "stack-lg" },
      errors.el,
      h("div", { class: "card" }, h("div", { class: "card-header" }, h("h2", null, "Matter settings")), host),
      h("h2", { class: "section-title" }, "Detection in this matter"),
      detection.el),
  };
}
