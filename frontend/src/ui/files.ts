// Saving what the server made (text, Word, PDF) as a download in the browser.

import { h } from "./dom";

export function downloadBlob(blob: Blob, filename: string): void {
  const url = URL.createObjectURL(blob);
  const a = h("a", { href: url, download: filename });
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 1000);
}

export function downloadText(text: string, filename: string): void {
  downloadBlob(new Blob([text], { type: "text/plain;charset=utf-8" }), filename);
}

/** A file name without its last extension ("brief.v2.docx" gives "brief.v2"). */
export function baseName(filename: string): string {
  const dot = filename.lastIndexOf(".");
  return dot > 0 ? filename.slice(0, dot) : filename || "document";
}

/** A drop area that also opens the file chooser; calls `onFile` with each file given. */
export function dropZone(label: string, hint: string, accept: string, onFile: (file: File) => void,
                         options: { multiple?: boolean; id?: string } = {}): HTMLElement {
  const input = h("input", { type: "file", accept, class: "sr-only", multiple: options.multiple ?? false,
    id: options.id });
  input.addEventListener("change", () => {
    for (const f of Array.from(input.files ?? [])) onFile(f);
    input.value = "";
  });
  const zone = h("label", { class: "dropzone" }, h("strong", null, label), h("span", { class: "muted" }, hint), input);
  zone.addEventListener("dragover", (e) => {
    e.preventDefault();
    zone.classList.add("dragging");
  });
  zone.addEventListener("dragleave", () => zone.classList.remove("dragging"));
  zone.addEventListener("drop", (e) => {
    e.preventDefault();
    zone.classList.remove("dragging");
    for (const f of Array.from(e.dataTransfer?.files ?? [])) onFile(f);
  });
  return zone;
}
