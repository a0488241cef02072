// The consolidation tab of a matter: scan every document for look-alike values
// with different tokens, let the user decide which belong together, show what
// the stored texts will look like afterwards, and apply.

import { ApiError, matterPath, request } from "../api";
import { toolsApi, type ScanReply } from "../api_tools";
import {
  addAlias, documentRewrites, dropAlias, findGroup, planChangesNothing, groupAliases, groupLabel, initialPlan, join, joinedGroups,
  planProblems, separate, setValue, toApplyGroups, typeCategory, valueChoices, type Plan, type PlanGroup,
} from "../consolidation_plan";
import { categoryLabel } from "../detections";
import { formatCount, formatPercent, plural } from "../format";
import { href } from "../router";
import { actionButton, h, replace } from "../ui/dom";
import { ErrorSlot, confirmDialog, notice, toast } from "../ui/feedback";

/** Rows of the values standing alone drawn at once; the search reaches the rest. */
const STANDALONE_ROWS = 200;

export function consolidationTab(matterId: string, onCountsChanged: () => void): { el: HTMLElement } {
  const errors = new ErrorSlot();
  const resultHost = h("div", { class: "card-body stack" });
  const groupsHost = h("div", { class: "stack-lg" });
  const previewHost = h("div", { class: "card-body stack" });
  const problemsHost = h("div");
  let scan: ScanReply | null = null;
  let plan: Plan | null = null;
  let datalistCount = 0;

  const applyButton = actionButton("Join these codes", () => apply(), { class: "btn-primary" },
    () => plan !== null && planProblems(plan).length === 0 && !planChangesNothing(plan));
  const previewCard = h("div", { class: "card", hidden: true },
    h("div", { class: "card-header" },
      h("h2", null, "What applying will rewrite"),
      h("p", { class: "muted" }, "Each joined group gets one code. The stored text of every "
        + "document below is rewritten to use it, and the list of codes is replaced by the joined one.")),
    previewHost,
    h("div", { class: "card-body apply-bar" }, problemsHost, applyButton));

  const docName = (docId: string) => scan?.document_names[docId] ?? docId;
  const docLinks = (docIds: string[]) => docIds.length === 0
    ? h("span", { class: "muted" }, "in no stored text")
    : h("span", { class: "doc-chips" }, docIds.map((d) =>
      h("a", { class: "chip", href: href({ name: "document", matterId, docId: d }) }, docName(d))));

  function setPlan(next: Plan, redraw = true) {
    plan = next;
    if (redraw) renderGroups();
    renderPreview();
  }

  async function runScan() {
    errors.clear();
    replace(resultHost);
    try {
      scan = await toolsApi.scanConsolidation(matterId);
    } catch (err) {
      scan = null;
      plan = null;
      replace(groupsHost);
      previewCard.hidden = true;
      if (err instanceof ApiError && err.status === 404) {
        replace(groupsHost, notice("info", err.message === "No documents found for this matter"
          ? "This matter has no documents yet. Joining looks at the codes in the stored texts."
          : "This matter has no list of codes yet. Encode a document first."));
        return;
      }
      errors.show(err, "The documents could not be scanned");
      return;
    }
    setPlan(initialPlan(scan));
    previewCard.hidden = false;
  }

  // --- groups ---------------------------------------------------------------
  function valueInput(p: Plan, g: PlanGroup): HTMLElement {
    const listId = `values-${++datalistCount}`;
    const input = h("input", { type: "text", value: g.canonical, required: true,
      "aria-label": "Value after joining", class: "value-input" });
    input.setAttribute("list", listId);  // a read-only property: only the attribute links the choices
    // The preview follows as the user types; the group list redraws only when the field is left.
    input.addEventListener("input", () => setPlan(setValue(plan!, g.id, input.value), false));
    input.addEventListener("change", () => setPlan(setValue(plan!, g.id, input.value)));
    return h("label", { class: "field" }, h("span", null, "Value after joining"), input,
      h("datalist", { id: listId }, valueChoices(p, g).map((v) => h("option", { value: v }))));
  }

  function aliasEditor(p: Plan, g: PlanGroup): HTMLElement {
    const aliases = groupAliases(p, g);
    const input = h("input", { type: "text", placeholder: "Another way it is written", "aria-label": "New alias" });
    const form = h("form", { class: "inline-form" }, input,
      h("button", { type: "submit", class: "btn-small" }, "Add"));
    form.addEventListener("submit", (e) => {
      e.preventDefault();
      if (input.value.trim() !== "") setPlan(addAlias(plan!, g.id, input.value));
    });
    return h("div", { class: "stack-sm" },
      h("span", { class: "field-label" }, "Also written as (found and encoded with the same code)"),
      aliases.length === 0 ? h("span", { class: "muted small" }, "No other spellings.")
        : h("span", { class: "doc-chips" }, aliases.map((a) => h("span", { class: "chip" }, a,
          h("button", { type: "button", class: "chip-remove", title: `Remove “${a}”`, "aria-label": `Remove ${a}`,
            onclick: () => setPlan(dropAlias(plan!, g.id, a)) }, "×")))),
      form);
  }

  /**
   * A field to name another group of the same kind, to pull it into `g` or push
   * `g` into it. Its suggestions come from one list per kind, shared by every
   * row, so a map of thousands of values stays light.
   */
  function joinChooser(p: Plan, g: PlanGroup, label: string, onPick: (otherId: string) => void): HTMLElement | null {
    if (!p.groups.some((o) => o.type === g.type && o.id !== g.id)) return null;
    const input = h("input", { type: "text", placeholder: label, "aria-label": label, class: "join-input" });
    input.setAttribute("list", typeListId(g.type));
    const problem = h("span", { class: "text-error small", role: "alert" });
    const form = h("form", { class: "inline-form join-form" }, input,
      h("button", { type: "submit", class: "btn-small" }, "Join"), problem);
    form.addEventListener("submit", (e) => {
      e.preventDefault();
      const other = findGroup(plan!, g.type, input.value, g.id);
      if (other) onPick(other.id);
      else problem.textContent = input.value.trim() === "" ? "Type or pick a value." : "No other value of this kind "
        + "is written that way.";
    });
    return form;
  }

  let renderCount = 0;
  const typeListId = (type: string) => `join-${renderCount}-${type}`;

  /** The suggestions of every join field: one list per kind of value. */
  function typeLists(p: Plan): HTMLElement[] {
    const byType = new Map<string, PlanGroup[]>();
    for (const g of p.groups) byType.set(g.type, [...(byType.get(g.type) ?? []), g]);
    return [...byType].map(([type, groups]) => h("datalist", { id: typeListId(type) },
      groups.map((g) => h("option", { value: groupLabel(g) }))));
  }

  function joinedCard(p: Plan, g: PlanGroup): HTMLElement {
    return h("div", { class: "card group-card", "data-group": g.id },
      h("div", { class: "card-header" },
        h("h3", null, `${categoryLabel(typeCategory(g.type))}: ${plural(g.tokens.length, "code")} to join`),
        g.similarity !== null
          ? h("span", { class: "badge badge-confidence", title: "How alike the values are" },
            `${formatPercent(g.similarity)} alike`)
          : h("span", { class: "badge" }, "Chosen by you")),
      h("div", { class: "card-body stack" },
        valueInput(p, g),
        h("table", { class: "table table-compact" },
          h("thead", null, h("tr", null, h("th", null, "Code"), h("th", null, "Value"), h("th", null, "In"),
            h("th", null, h("span", { class: "sr-only" }, "Actions")))),
          h("tbody", null, g.tokens.map((t) => {
            const e = p.entities.get(t);
            return h("tr", null,
              h("td", null, h("code", { class: "token" }, t)),
              h("td", null, e?.canonical ?? "", e && e.aliases.length > 0
                ? h("div", { class: "muted small" }, `also ${e.aliases.join(", ")}`) : null),
              h("td", null, docLinks(e?.documents ?? [])),
              h("td", { class: "actions" }, h("button", { type: "button", class: "btn-small btn-quiet",
                onclick: () => keepApart(g.tokens, t) }, "Keep apart")));
          }))),
        aliasEditor(p, g),
        h("div", { class: "button-row" },
          joinChooser(p, g, "Join another value into this group…", (other) => setPlan(join(plan!, other, g.id))))));
  }

  /** Takes `token` out of its group, and the matter remembers it: the pair is never proposed again. */
  function keepApart(group: readonly string[], token: string) {
    setPlan(separate(plan!, token));
    void (async () => {
      try {
        for (const other of group) {
          if (other !== token) await request("POST", `${matterPath(matterId)}/entities/keep-apart`, { tokens: [token, other] });
        }
      } catch {
        toast("This choice holds for this plan, but the matter could not remember it", "info");
      }
    })();
  }

  function standaloneSection(p: Plan, singles: PlanGroup[]): HTMLElement {
    const filter = h("input", { type: "search", placeholder: "Find a value or code", "aria-label": "Find a value" });
    const body = h("tbody");
    const more = h("p", { class: "muted small" });
    const row = (g: PlanGroup) => h("tr", null,
      h("td", null, h("code", { class: "token" }, g.tokens[0])),
      h("td", { class: "value-cell" }, g.canonical),
      h("td", null, categoryLabel(typeCategory(g.type))),
      h("td", null, docLinks(p.entities.get(g.tokens[0])?.documents ?? [])),
      h("td", { class: "actions" }, joinChooser(p, g, "Join with…", (other) => setPlan(join(plan!, g.id, other)))));
    // A long map would make a table of thousands of rows; the search reaches the others.
    const draw = () => {
      const q = filter.value.trim().toLowerCase();
      const shown = q === "" ? singles
        : singles.filter((g) => `${g.canonical} ${g.tokens[0]}`.toLowerCase().includes(q));
      replace(body, shown.slice(0, STANDALONE_ROWS).map(row));
      more.textContent = shown.length > STANDALONE_ROWS
        ? `Showing ${formatCount(STANDALONE_ROWS)} of ${formatCount(shown.length)}: search to find the others.` : "";
    };
    filter.addEventListener("input", draw);
    draw();
    return h("details", { class: "card standalone" },
      h("summary", { class: "card-header" }, h("h3", null, `Values standing alone (${formatCount(singles.length)})`),
        h("p", { class: "muted" }, "Each keeps a code of its own. Join one to another value of the same kind "
          + "when both mean the same.")),
      h("div", { class: "card-body stack" }, filter,
        h("div", { class: "table-scroll table-scroll-tall" }, h("table", { class: "table table-compact" },
          h("thead", null, h("tr", null, h("th", null, "Code"), h("th", null, "Value"), h("th", null, "Kind"),
            h("th", null, "In"), h("th", null, h("span", { class: "sr-only" }, "Join")))),
          body)),
        more));
  }

  function renderGroups() {
    if (!plan || !scan) return;
    const joined = joinedGroups(plan);
    const singles = plan.groups.filter((g) => g.tokens.length === 1);
    renderCount++;
    replace(groupsHost,
      typeLists(plan),
      h("p", { class: "lead" }, `${plural(scan.entities.length, "code")} in `
        + `${plural(Object.keys(scan.document_names).length, "document")}. `
        + (joined.length === 0 ? "No values look alike. You can still join values by hand below."
          : `${plural(joined.length, "group")} of values that look alike: check each one.`)),
      joined.map((g) => joinedCard(plan!, g)),
      singles.length > 0 ? standaloneSection(plan, singles) : null);
  }

  // --- preview and apply ------------------------------------------------------
  function renderPreview() {
    if (!plan || !scan) return;
    const rewrites = documentRewrites(plan, scan.document_names);
    const problems = planProblems(plan);
    const before = scan.entities.length;
    const after = plan.groups.length;
    replace(previewHost,
      h("p", null, before === after
        ? `The list keeps ${plural(after, "code")}; nothing is joined.`
        : `The list goes from ${plural(before, "code")} to ${plural(after, "code")}.`),
      rewrites.length === 0
        ? h("p", { class: "muted" }, "No stored text has codes to join.")
        : h("ul", { class: "rewrite-list" }, rewrites.map((d) => h("li", null,
          h("a", { class: "strong-link", href: href({ name: "document", matterId, docId: d.docId }) }, d.name),
          h("ul", null, d.joins.map((j) => h("li", null,
            j.tokens.map((t, i) => [i > 0 ? ", " : null, h("code", { class: "token" }, t)]),
            ` → one code for “${j.value}”`)))))));
    const unchanged = planChangesNothing(plan);
    replace(problemsHost, problems.length > 0 ? h("ul", { class: "text-error" }, problems.map((p) => h("li", null, p)))
      : unchanged ? h("p", { class: "muted" }, "Join values, or change one, to have something to apply.") : null);
    applyButton.disabled = problems.length > 0 || unchanged;
  }

  async function apply() {
    if (!plan || !scan) return;
    const groups = toApplyGroups(plan);
    const rewrites = documentRewrites(plan, scan.document_names);
    const ok = await confirmDialog({
      title: "Join these codes?",
      body: [
        h("p", null, `The list of codes is replaced by ${plural(groups.length, "code")}, and the stored `
          + "texts of the matter's documents are rewritten to the new codes"
          + (rewrites.length > 0 ? ` (${plural(rewrites.length, "document")} with joined codes).` : ".")),
        h("p", null, "Encoded text kept or handed out before now still carries the old codes. This cannot be undone."),
      ],
      confirmLabel: "Join",
      danger: true,
    });
    if (!ok) return;
    await errors.run(async () => {
      const reply = await toolsApi.applyConsolidation(matterId, groups);
      toast("Codes joined");
      onCountsChanged();
      await runScan();
      replace(resultHost, notice("success",
        h("strong", null, "Codes joined. "),
        `The list now holds ${plural(reply.entity_count, "code")}; `
        + `${plural(reply.documents_updated, "stored text")} ${reply.documents_updated === 1 ? "was" : "were"} rewritten. `,
        h("a", { href: href({ name: "matter", matterId, tab: "entities" }) }, "Open the list of codes")));
    }, "The consolidation could not be applied");
  }

  void runScan();

  return {
    el: h("div", { class: "stack-lg" },
      h("div", { class: "card" },
        h("div", { class: "card-header" },
          h("h2", null, "Join codes across documents"),
          actionButton("Scan again", () => runScan(), { class: "btn-small" }),
          h("p", { class: "muted" }, "When one person or company ended up with two codes (a name written two ways), "
            + "join them here: every document of the matter then uses one code for them.")),
        resultHost),
      errors.el,
      groupsHost,
      previewCard),
  };
}
