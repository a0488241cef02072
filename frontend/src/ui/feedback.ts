// Errors, notices, confirmations and progress: the ways the screens talk back.

import { ApiError, isAbort } from "../api";
import { h, replace, type Child } from "./dom";

/** The user-facing text of any failure. Unknown errors are not shown raw. */
export function errorMessage(err: unknown): string {
  if (err instanceof ApiError) return err.message;
  return "Something went wrong in the page. Reload it and try again.";
}

export function errorBox(err: unknown, title = "That did not work"): HTMLElement {
  const issues = err instanceof ApiError && err.issues.length > 1 ? err.issues : [];
  return h("div", { class: "notice notice-error", role: "alert" },
    h("strong", null, title),
    h("p", null, errorMessage(err)),
    issues.length > 0 ? h("ul", null, issues.map((i) => h("li", null, i))) : null,
  );
}

export function notice(kind: "info" | "warning" | "success", ...children: Child[]): HTMLElement {
  return h("div", { class: `notice notice-${kind}`, role: kind === "warning" ? "alert" : "status" }, ...children);
}

/** A slot that shows an error for a failed action, or nothing. */
export class ErrorSlot {
  readonly el = h("div", { class: "error-slot" });

  show(err: unknown, title?: string): void {
    if (isAbort(err)) return;
    if (!(err instanceof ApiError)) console.error("Velmora front end:", err instanceof Error ? err.name : "error");
    replace(this.el, errorBox(err, title));
  }

  clear(): void {
    replace(this.el);
  }

  /** Runs an action, showing its failure here. Returns false when it failed. */
  async run(action: () => Promise<unknown>, title?: string): Promise<boolean> {
    this.clear();
    try {
      await action();
      return true;
    } catch (err) {
      this.show(err, title);
      return false;
    }
  }
}

let toastHost: HTMLElement | null = null;

export function toast(message: string, kind: "success" | "info" | "error" = "success"): void {
  if (!toastHost) {
    toastHost = document.querySelector<HTMLElement>(".toasts");
    if (!toastHost) {
      toastHost = h("div", { class: "toasts", "aria-live": "polite" });
      document.body.appendChild(toastHost);
    }
  }
  // One message at a time, in the free middle of the top bar, so no toast ever lies
  // over a button of the page.
  const t = h("div", { class: `toast toast-${kind}`, title: message }, message);
  toastHost.replaceChildren(t);
  setTimeout(() => t.classList.add("toast-leaving"), 3200);
  setTimeout(() => t.remove(), 3600);
}

interface DialogOptions {
  title: string;
  body?: Child;
  confirmLabel: string;
  danger?: boolean;
  /** Further answers shown between Cancel and the confirm button; choosing one resolves with its value. */
  choices?: { label: string; value: string }[];
}

interface DialogField {
  el: HTMLElement;
  input: HTMLInputElement;
}

/** Resolves with "confirm", "cancel" or the value of one of the further choices. */
function openDialog(options: DialogOptions, field?: DialogField): Promise<string> {
  return new Promise((resolve) => {
    const previousFocus = document.activeElement as HTMLElement | null;
    const close = (result: string | boolean) => {
      overlay.remove();
      document.removeEventListener("keydown", onKey, true);
      previousFocus?.focus?.();
      resolve(result === true ? "confirm" : result === false ? "cancel" : result);
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") {
        e.preventDefault();
        close(false);
      }
    };
    const confirm = h("button", { type: "submit", class: options.danger ? "btn-danger" : "btn-primary" },
      options.confirmLabel);
    const form = h("form", { class: "dialog", role: "dialog", "aria-modal": "true" },
      h("h2", null, options.title),
      options.body !== undefined ? h("div", { class: "dialog-body" }, options.body) : null,
      field?.el ?? null,
      h("div", { class: "dialog-actions" },
        h("button", { type: "button", class: "btn-quiet", onclick: () => close(false) }, "Cancel"),
        (options.choices ?? []).map((c) => h("button", { type: "button", onclick: () => close(c.value) }, c.label)),
        confirm,
      ),
    );
    form.addEventListener("submit", (e) => {
      e.preventDefault();
      if (field && !field.input.checkValidity()) {
        field.input.reportValidity();
        return;
      }
      close(true);
    });
    const overlay = h("div", { class: "overlay", onmousedown: (e: Event) => { if (e.target === overlay) close(false); } },
      form);
    document.body.appendChild(overlay);
    document.addEventListener("keydown", onKey, true);
    if (field) {
      field.input.focus();
      field.input.select();
    } else {
      confirm.focus();
    }
  });
}

export async function confirmDialog(options: DialogOptions): Promise<boolean> {
  return (await openDialog(options)) === "confirm";
}

/** A dialog with several answers: "confirm", "cancel" or the value of a further choice. */
export function choiceDialog(options: DialogOptions): Promise<string> {
  return openDialog(options);
}

export async function promptDialog(
  options: DialogOptions & { label: string; value?: string; maxLength?: number },
): Promise<string | null> {
  const input = h("input", {
    type: "text", value: options.value ?? "", required: true, maxLength: options.maxLength ?? 200,
    "aria-label": options.label,
  });
  const el = h("label", { class: "field" }, h("span", null, options.label), input);
  const ok = (await openDialog(options, { el, input })) === "confirm";
  return ok ? input.value : null;
}

export class ProgressBar {
  readonly el: HTMLElement;
  private readonly fill: HTMLElement;
  private readonly label: HTMLElement;

  constructor() {
    this.fill = h("div", { class: "progress-fill" });
    this.label = h("div", { class: "progress-label" });
    this.el = h("div", { class: "progress" },
      h("div", { class: "progress-track", role: "progressbar", "aria-valuemin": "0", "aria-valuemax": "100" },
        this.fill),
      this.label);
  }

  /** `percent` null shows an indeterminate bar. */
  set(percent: number | null, label: string): void {
    const track = this.fill.parentElement!;
    track.classList.toggle("indeterminate", percent === null);
    if (percent !== null) {
      const p = Math.max(0, Math.min(100, percent));
      this.fill.style.width = `${p}%`;
      track.setAttribute("aria-valuenow", String(Math.round(p)));
    } else {
      track.removeAttribute("aria-valuenow");
    }
    this.label.textContent = label;
  }
}

/** Copies text to the clipboard; falls back to a hidden text area where the API is missing. */
export async function copyText(text: string): Promise<boolean> {
  try {
    if (navigator.clipboard && window.isSecureContext) {
      await navigator.clipboard.writeText(text);
      return true;
    }
  } catch {
    // fall through to the older way
  }
  const area = h("textarea", { value: text, readOnly: true, class: "offscreen" });
  document.body.appendChild(area);
  area.select();
  let ok = false;
  try {
    ok = document.execCommand("copy");
  } catch {
    ok = false;
  }
  area.remove();
  return ok;
}
