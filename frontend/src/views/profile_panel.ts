// The review's view of the output profiles: for a chosen profile (AI workspace, public
// filing, full anonymisation), what each finding will become ("521-38-4417 → XXX-XX-4417"),
// and the mark that makes a person a minor, whose name a public filing writes as initials.

import { matterPath, request } from "../api";
import { h, replace } from "../ui/dom";
import { ErrorSlot } from "../ui/feedback";

export interface ProfileFinding {
  text: string;
  category: string;
}

export interface PreviewItem {
  text: string;
  category: string;
  becomes: string;
  token?: string;
  minor?: boolean;
}

interface PreviewReply {
  profile: string;
  findings: PreviewItem[];
}

export const PROFILES: ReadonlyArray<readonly [string, string]> = [
  ["ai", "AI workspace (codes)"],
  ["public_filing", "Public court filing"],
  ["anonymised", "Full anonymisation"],
];

export const profileApi = {
  preview: (matterId: string, profile: string, criminal: boolean, findings: ProfileFinding[]) =>
    request<PreviewReply>("POST", `${matterPath(matterId)}/profile/preview`, { profile, criminal, findings }),
  settings: (matterId: string) => request<Record<string, unknown>>("GET", `${matterPath(matterId)}/settings`),
  saveSettings: (matterId: string, settings: Record<string, unknown>) =>
    request<Record<string, unknown>>("PATCH", `${matterPath(matterId)}/settings`, settings),
  markMinor: (matterId: string, token: string, minor: boolean) =>
    request<{ token: string; minor: boolean }>("POST", `${matterPath(matterId)}/profile/minor`, { token, minor }),
};

/** "521-38-4417 → XXX-XX-4417", or "kept as written" when the profile leaves the value. */
export function previewLine(item: PreviewItem): string {
  return item.becomes === item.text ? `${item.text} (kept as written)` : `${item.text} → ${item.becomes}`;
}

/** The dates a decode moved back, for a matter that shifts them; nothing when none moved. */
export function movedDatesNote(moved: readonly { from: string; to: string }[] | undefined): HTMLElement | null {
  if (!moved || moved.length === 0) return null;
  return h("details", { class: "notice notice-info" },
    h("summary", null, `${moved.length === 1 ? "1 date" : `${moved.length} dates`} moved back to the true date`),
    h("ul", null, moved.map((m) => h("li", null, `${m.from} → ${m.to}`))));
}

/** A panel under the findings; `findings` gives the values on screen when the user asks. */
export function profilePanel(matterId: string, findings: () => ProfileFinding[]): HTMLElement {
  const errors = new ErrorSlot();
  const choice = h("select", { "aria-label": "Profile", "data-testid": "profile-choice" },
    PROFILES.map(([value, label]) => h("option", { value }, label)));
  const criminal = h("input", { type: "checkbox", "aria-label": "Criminal case" });
  const list = h("ul", { class: "findings", "data-testid": "profile-preview" });
  const show = h("button", { type: "button", class: "btn-small" }, "Show what each finding becomes");

  function row(item: PreviewItem): HTMLElement {
    const line = h("span", { class: "finding-text" }, previewLine(item));
    if (item.category !== "PERSON" || !item.token) return h("li", { class: "finding" }, line);
    const minor = h("input", { type: "checkbox", "aria-label": `${item.text} is a minor` });
    minor.checked = item.minor === true;
    minor.addEventListener("change", () => {
      void errors.run(async () => {
        await profileApi.markMinor(matterId, item.token ?? "", minor.checked);
        await refresh();
      });
    });
    return h("li", { class: "finding" }, line, h("label", { class: "muted small" }, minor, " minor"));
  }

  async function refresh() {
    const reply = await profileApi.preview(matterId, choice.value, criminal.checked, findings());
    replace(list, reply.findings.map(row));
  }

  // The matter's own choice: the profile every encode without one uses, and date shifting.
  const shift = h("input", { type: "checkbox", "aria-label": "Shift dates in the AI workspace" });
  const keep = h("button", { type: "button", class: "btn-small btn-quiet" }, "Use for this matter");
  keep.addEventListener("click", () => void errors.run(async () => {
    await profileApi.saveSettings(matterId, { profile: choice.value, criminal: criminal.checked });
  }));
  shift.addEventListener("change", () => void errors.run(async () => {
    await profileApi.saveSettings(matterId, { shift_dates: shift.checked });
  }));
  let loaded = false;
  async function loadSettings() {
    if (loaded) return;
    loaded = true;
    const settings = await profileApi.settings(matterId);
    if (typeof settings.profile === "string") choice.value = settings.profile;
    criminal.checked = settings.criminal === true;
    shift.checked = settings.shift_dates === true;
  }

  show.addEventListener("click", () => void errors.run(refresh));
  choice.addEventListener("change", () => void errors.run(refresh));
  criminal.addEventListener("change", () => void errors.run(refresh));
  const panel = h("details", { class: "profile-panel" },
    h("summary", null, "Output profile"),
    h("div", { class: "stack" },
      h("div", { class: "inline-form" }, choice, h("label", { class: "muted small" }, criminal, " criminal case"), show,
        keep),
      h("label", { class: "muted small" }, shift, " shift every date by this matter's secret number of weeks (AI workspace)"),
      errors.el, list));
  panel.addEventListener("toggle", () => {
    if (panel.open) void errors.run(loadSettings);
  });
  return panel;
}
