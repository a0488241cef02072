// The check that runs before encoded text leaves the machine (copy, download, export):
// known values of the matter or likely personal data still in clear are shown, with one
// click to encode them too.

import { api, type Annotation } from "../api";
import { reviewApi, type LeakCheckReply } from "../api_review";
import { categoryLabel } from "../detections";
import { tokenCategory as categoryOfToken } from "../vocabulary";
import { plural, valueKey } from "../format";
import { h } from "../ui/dom";
import { choiceDialog, errorMessage, toast } from "../ui/feedback";

/** The category of a token's entity, read from the token itself ("[[CASE_NUM:004]]" gives CASE_NUMBER). */
export function tokenCategory(token: string): string {
  return categoryOfToken(token) ?? "PERSON";
}

/** What the one-click fix sends to encoding: each value once, known values first. */
export function leakAnnotations(reply: LeakCheckReply): Annotation[] {
  const out: Annotation[] = [];
  const seen = new Set<string>();
  const push = (text: string, category: string) => {
    const k = valueKey(text);
    if (k === "" || seen.has(k)) return;
    seen.add(k);
    out.push({ text, category });
  };
  for (const k of reply.known_values) push(k.value, tokenCategory(k.token));
  // A span across lines is shown for the user to judge, never made an entity in one click.
  for (const p of reply.possible) if (!/[\n\r\f]/.test(p.text)) push(p.text, p.category);
  return out;
}

function findingList(reply: LeakCheckReply): HTMLElement {
  const known = new Map<string, string>();
  for (const k of reply.known_values) known.set(k.value, k.token);
  const possible = new Map<string, string>();
  for (const p of reply.possible) if (!known.has(p.text)) possible.set(p.text, p.category);
  return h("div", { class: "leak-findings" },
    known.size > 0 ? [
      h("p", null, h("strong", null, `${plural(known.size, "value")} of this matter still in clear`)),
      h("ul", null, [...known].map(([value, token]) => h("li", null, h("span", { class: "finding-text" }, value), " → ",
        h("code", { class: "token" }, token)))),
    ] : null,
    possible.size > 0 ? [
      h("p", null, h("strong", null, `${plural(possible.size, "possible piece")} of personal data`)),
      h("ul", null, [...possible].map(([value, category]) => h("li", null, h("span", { class: "finding-text" }, value),
        " ", h("span", { class: "badge" }, categoryLabel(category))))),
    ] : null);
}

/**
 * Runs the leak check on encoded `text` and returns the text to hand out, or null when
 * the user stopped. When the user chose to encode the findings, the returned text has
 * them encoded and `annotations` says what was sent.
 */
export async function checkBeforeLeaving(matterId: string, text: string, what: string):
    Promise<{ text: string; annotations: Annotation[] } | null> {
  let reply: LeakCheckReply;
  try {
    reply = await reviewApi.leakCheck(matterId, text);
  } catch (err) {
    const answer = await choiceDialog({
      title: "The leak check could not run",
      body: [h("p", null, errorMessage(err)),
        h("p", null, `Nothing confirms that the text is free of known values. ${what} anyway?`)],
      confirmLabel: `${what} without the check`,
      danger: true,
    });
    return answer === "confirm" ? { text, annotations: [] } : null;
  }
  if (reply.clean) return { text, annotations: [] };
  const answer = await choiceDialog({
    title: "Personal data is still in the text",
    body: [findingList(reply), h("p", null, "Encode them now, so they leave as tokens?")],
    confirmLabel: "Encode these and continue",
    choices: [{ label: `${what} as it is`, value: "as-is" }],
  });
  if (answer === "cancel") return null;
  if (answer === "as-is") return { text, annotations: [] };
  const annotations = leakAnnotations(reply);
  try {
    const fixed = await api.encode(matterId, text, annotations);
    toast(`${plural(annotations.length, "more value")} encoded`);
    return { text: fixed.encoded_text, annotations };
  } catch (err) {
    toast(`Encoding failed: ${errorMessage(err)}`, "error");
    return null;
  }
}
