// The user's consolidation plan: groups of tokens that should become one entity,
// edited on screen, sent to the server as the apply request, and described
// beforehand as the rewrites it causes in the stored texts.

import type { ApplyGroup, EntityInfo, ScanReply } from "./api_tools";
import { valueKey } from "./format";
import { categoryOfTokenLabel } from "./vocabulary";

export interface PlanGroup {
  /** Stable on screen: the scan's group id, or one made up for a group split off by the user. */
  id: string;
  type: string;
  /** Member tokens; the first is the one whose value the group proposes. */
  tokens: string[];
  canonical: string;
  /** Spellings the user added by hand, kept whatever members come and go. */
  extraAliases: string[];
  /** Value keys of spellings the user struck out. */
  droppedAliases: string[];
  /** The scan's score for groups it proposed as they were; null once the user changed the members. */
  similarity: number | null;
}

export interface Plan {
  groups: PlanGroup[];
  entities: ReadonlyMap<string, EntityInfo>;
  /** Counter for the ids of groups the user creates. */
  nextId: number;
}

/** Values compare as the token map compares them (the server's value key). */
export { valueKey };

/** The token label's category ("CASE_NUM" stands for case numbers, "ID" for identity numbers). */
export function typeCategory(type: string): string {
  return categoryOfTokenLabel(type);
}

export function initialPlan(scan: ScanReply): Plan {
  const entities = new Map(scan.entities.map((e) => [e.token, e]));
  const groups = scan.groups.map((g): PlanGroup => ({
    id: g.group_id,
    type: g.type,
    tokens: g.members.map((m) => m.token),
    canonical: g.suggested_canonical,
    extraAliases: [],
    droppedAliases: [],
    similarity: g.members.length > 1 ? g.similarity : null,
  }));
  return { groups, entities, nextId: 1 };
}

/** Every spelling the members bring (their values and aliases), each once, in member order. */
function memberValues(plan: Plan, group: PlanGroup): string[] {
  const out: string[] = [];
  for (const token of group.tokens) {
    const e = plan.entities.get(token);
    if (!e) continue;
    out.push(e.canonical, ...e.aliases);
  }
  return out;
}

/**
 * The aliases the joined entity keeps: every other spelling of its members and
 * those added by hand, without the chosen value and those struck out. Keeping
 * them means each spelling still encodes to the joined token later.
 */
export function groupAliases(plan: Plan, group: PlanGroup): string[] {
  const seen = new Set([valueKey(group.canonical), ...group.droppedAliases]);
  const out: string[] = [];
  for (const value of [...memberValues(plan, group), ...group.extraAliases]) {
    const key = valueKey(value);
    if (key === "" || seen.has(key)) continue;
    seen.add(key);
    out.push(value);
  }
  return out;
}

/** The distinct values the group's members stand for, as choices for its value. */
export function valueChoices(plan: Plan, group: PlanGroup): string[] {
  const seen = new Set<string>();
  const out: string[] = [];
  for (const value of memberValues(plan, group)) {
    const key = valueKey(value);
    if (key === "" || seen.has(key)) continue;
    seen.add(key);
    out.push(value);
  }
  return out;
}

function update(plan: Plan, groups: PlanGroup[], nextId = plan.nextId): Plan {
  return { ...plan, groups: groups.filter((g) => g.tokens.length > 0), nextId };
}

function leaderValue(plan: Plan, token: string): string {
  return plan.entities.get(token)?.canonical ?? token;
}

/** A group whose chosen value left with a member falls back to its new leader's value. */
function keepValue(plan: Plan, group: PlanGroup, tokens: string[]): PlanGroup {
  const stillThere = valueChoices(plan, { ...group, tokens }).some((v) => valueKey(v) === valueKey(group.canonical))
    || group.extraAliases.some((v) => valueKey(v) === valueKey(group.canonical));
  const canonical = stillThere || tokens.length === 0 ? group.canonical : leaderValue(plan, tokens[0]);
  return { ...group, tokens, canonical };
}

/** Takes a token out of its group into a group of its own, placed right after. */
export function separate(plan: Plan, token: string): Plan {
  const out: PlanGroup[] = [];
  let nextId = plan.nextId;
  for (const g of plan.groups) {
    if (!g.tokens.includes(token) || g.tokens.length === 1) {
      out.push(g);
      continue;
    }
    out.push({ ...keepValue(plan, g, g.tokens.filter((t) => t !== token)), similarity: null });
    out.push({ id: `n${nextId++}`, type: g.type, tokens: [token], canonical: leaderValue(plan, token),
      extraAliases: [], droppedAliases: [], similarity: null });
  }
  return update(plan, out, nextId);
}

/** Moves every member of group `fromId` into group `intoId`; both must be of one type. */
export function join(plan: Plan, fromId: string, intoId: string): Plan {
  const from = plan.groups.find((g) => g.id === fromId);
  const into = plan.groups.find((g) => g.id === intoId);
  if (!from || !into || from === into || from.type !== into.type) return plan;
  return update(plan, plan.groups.map((g) => {
    if (g === from) return { ...g, tokens: [] };
    if (g === into) return { ...g, tokens: [...g.tokens, ...from.tokens], similarity: null,
      extraAliases: [...g.extraAliases, ...from.extraAliases] };
    return g;
  }));
}

export function setValue(plan: Plan, id: string, canonical: string): Plan {
  return update(plan, plan.groups.map((g) => (g.id === id ? { ...g, canonical } : g)));
}

export function addAlias(plan: Plan, id: string, alias: string): Plan {
  const key = valueKey(alias);
  if (key === "") return plan;
  return update(plan, plan.groups.map((g) => (g.id !== id ? g : {
    ...g,
    extraAliases: g.extraAliases.some((a) => valueKey(a) === key) ? g.extraAliases : [...g.extraAliases, alias.trim()],
    droppedAliases: g.droppedAliases.filter((k) => k !== key),
  })));
}

export function dropAlias(plan: Plan, id: string, alias: string): Plan {
  const key = valueKey(alias);
  return update(plan, plan.groups.map((g) => (g.id !== id ? g : {
    ...g,
    extraAliases: g.extraAliases.filter((a) => valueKey(a) !== key),
    droppedAliases: g.droppedAliases.includes(key) ? g.droppedAliases : [...g.droppedAliases, key],
  })));
}

/** What keeps the plan from being applied, as sentences; empty when it can be applied. */
export function planProblems(plan: Plan): string[] {
  const out: string[] = [];
  for (const g of plan.groups) {
    if (g.canonical.trim() === "") out.push(`The group of ${g.tokens.join(", ")} has no value.`);
  }
  return out;
}

function ordinalOf(plan: Plan, token: string): number {
  return plan.entities.get(token)?.ordinal ?? Number.MAX_SAFE_INTEGER;
}

/**
 * The apply request. Groups go by token label and then by their lowest current
 * number, so that joined tokens take the place of their earliest member.
 */
export function toApplyGroups(plan: Plan): ApplyGroup[] {
  const typeOrder = new Map<string, number>();
  for (const g of plan.groups) if (!typeOrder.has(g.type)) typeOrder.set(g.type, typeOrder.size);
  const lowest = (g: PlanGroup) => Math.min(...g.tokens.map((t) => ordinalOf(plan, t)));
  return [...plan.groups]
    .sort((a, b) => typeOrder.get(a.type)! - typeOrder.get(b.type)! || lowest(a) - lowest(b))
    .map((g) => ({
      group_id: g.id,
      unified_token_type: g.type,
      unified_canonical: g.canonical,
      member_tokens: [...g.tokens],
      aliases: groupAliases(plan, g),
    }));
}

/** Groups that join two or more tokens: the only ones that change what a text says. */
export function joinedGroups(plan: Plan): PlanGroup[] {
  return plan.groups.filter((g) => g.tokens.length > 1);
}

export interface DocumentRewrite {
  docId: string;
  name: string;
  /** Per joined group present in the document: its tokens found there and the value they will share. */
  joins: { groupId: string; tokens: string[]; value: string }[];
}

/**
 * The stored texts whose tokens are joined, in the order of `documentNames`,
 * each with the joined tokens it holds. Documents without any are left out.
 */
export function documentRewrites(plan: Plan, documentNames: Record<string, string>): DocumentRewrite[] {
  const byDoc = new Map<string, DocumentRewrite>();
  for (const [docId, name] of Object.entries(documentNames)) byDoc.set(docId, { docId, name, joins: [] });
  for (const g of joinedGroups(plan)) {
    const perDoc = new Map<string, string[]>();
    for (const token of g.tokens) {
      for (const docId of plan.entities.get(token)?.documents ?? []) {
        if (!perDoc.has(docId)) perDoc.set(docId, []);
        perDoc.get(docId)!.push(token);
      }
    }
    for (const [docId, tokens] of perDoc) {
      if (!byDoc.has(docId)) byDoc.set(docId, { docId, name: docId, joins: [] });
      byDoc.get(docId)!.joins.push({ groupId: g.id, tokens, value: g.canonical });
    }
  }
  return [...byDoc.values()].filter((d) => d.joins.length > 0);
}

/** How a group is named where the user picks one: its value and its tokens. */
export function groupLabel(group: PlanGroup): string {
  return `${group.canonical} (${group.tokens.join(", ")})`;
}

/**
 * The group of `type` (other than `exceptId`) that the user means by `text`: its
 * label as offered, else the one group whose value or token it is.
 */
export function findGroup(plan: Plan, type: string, text: string, exceptId: string): PlanGroup | null {
  const candidates = plan.groups.filter((g) => g.type === type && g.id !== exceptId);
  const wanted = text.trim();
  const byLabel = candidates.find((g) => groupLabel(g) === wanted);
  if (byLabel) return byLabel;
  const key = valueKey(wanted);
  const matches = candidates.filter((g) => valueKey(g.canonical) === key || g.tokens.includes(wanted));
  return matches.length === 1 ? matches[0] : null;
}

/** True when applying would give every entity back as it is: nothing joined, no value or spelling changed. */
export function planChangesNothing(plan: Plan): boolean {
  return plan.groups.every((g) => {
    const e = plan.entities.get(g.tokens[0]);
    return g.tokens.length === 1 && e !== undefined && g.canonical === e.canonical
      && JSON.stringify(groupAliases(plan, g)) === JSON.stringify(e.aliases);
  });
}
