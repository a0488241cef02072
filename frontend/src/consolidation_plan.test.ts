import { describe, expect, it } from "vitest";
import type { EntityInfo, ScanReply } from "./api_tools";
import {
  addAlias, documentRewrites, dropAlias, findGroup, planChangesNothing, groupAliases, groupLabel, initialPlan, join, planProblems, separate,
  setValue, toApplyGroups, valueChoices, valueKey,
} from "./consolidation_plan";

function entity(token: string, canonical: string, documents: string[], aliases: string[] = []): EntityInfo {
  const [, type, ordinal] = /^\[\[([A-Z_]+):(\d+)\]\]$/.exec(token)!;
  return { token, type, ordinal: Number(ordinal), canonical, category: type, aliases, documents };
}

// John Smith and Jon Smith look alike; J. Smith stands alone; one address.
function scan(): ScanReply {
  const entities = [
    entity("[[PERSON:001]]", "John Smith", ["d1", "d2"], ["Mr. Smith"]),
    entity("[[PERSON:002]]", "J. Smith", ["d2"]),
    entity("[[PERSON:003]]", "Jon Smith", ["d2"], ["JOHN SMITH "]),
    entity("[[ADDRESS:001]]", "1 Main St", ["d1"]),
  ];
  const member = (e: EntityInfo) => ({ token: e.token, canonical: e.canonical, documents: e.documents });
  return {
    entities,
    groups: [
      { group_id: "g1", type: "ADDRESS", members: [member(entities[3])], similarity: 1, suggested_canonical: "1 Main St",
        auto_matched: false },
      { group_id: "g2", type: "PERSON", members: [member(entities[0]), member(entities[2])], similarity: 0.9474,
        suggested_canonical: "John Smith", auto_matched: true },
      { group_id: "g3", type: "PERSON", members: [member(entities[1])], similarity: 1, suggested_canonical: "J. Smith",
        auto_matched: false },
    ],
    document_names: { d1: "Complaint.pdf", d2: "Letter.docx", d3: "Empty.txt" },
  };
}

describe("valueKey", () => {
  it.each([
    ["  John Smith ", "john smith"],
    ["DANIEL R.\nFITZGERALD", "daniel r. fitzgerald"],
    ["a\t\t b", "a b"],
  ])("folds %j", (value, key) => expect(valueKey(value)).toBe(key));
});

describe("the plan from a scan", () => {
  it("keeps every entity in exactly one group, and the apply names each token once", () => {
    const groups = toApplyGroups(initialPlan(scan()));
    const tokens = groups.flatMap((g) => g.member_tokens).sort();
    expect(tokens).toEqual(["[[ADDRESS:001]]", "[[PERSON:001]]", "[[PERSON:002]]", "[[PERSON:003]]"]);
    expect(groups.map((g) => g.group_id)).toEqual(["g1", "g2", "g3"]);
  });

  it("keeps the other spellings of joined members as aliases, each once and never the value itself", () => {
    const plan = initialPlan(scan());
    const g2 = plan.groups[1];
    // "JOHN SMITH " is the value itself apart from case and blanks.
    expect(groupAliases(plan, g2)).toEqual(["Mr. Smith", "Jon Smith"]);
    expect(toApplyGroups(plan)[1]).toEqual({
      group_id: "g2", unified_token_type: "PERSON", unified_canonical: "John Smith",
      member_tokens: ["[[PERSON:001]]", "[[PERSON:003]]"], aliases: ["Mr. Smith", "Jon Smith"],
    });
    expect(valueChoices(plan, g2)).toEqual(["John Smith", "Mr. Smith", "Jon Smith"]);
  });

  it("describes the rewrite per document: joined tokens only, documents without them left out", () => {
    const rewrites = documentRewrites(initialPlan(scan()), scan().document_names);
    expect(rewrites).toEqual([
      { docId: "d1", name: "Complaint.pdf", joins: [{ groupId: "g2", tokens: ["[[PERSON:001]]"], value: "John Smith" }] },
      { docId: "d2", name: "Letter.docx",
        joins: [{ groupId: "g2", tokens: ["[[PERSON:001]]", "[[PERSON:003]]"], value: "John Smith" }] },
    ]);
  });
});

describe("editing the plan", () => {
  it("separating a member gives it a group of its own right after, and nothing is joined any more", () => {
    const plan = separate(initialPlan(scan()), "[[PERSON:003]]");
    expect(plan.groups.map((g) => [g.id, g.tokens])).toEqual([
      ["g1", ["[[ADDRESS:001]]"]], ["g2", ["[[PERSON:001]]"]], ["n1", ["[[PERSON:003]]"]], ["g3", ["[[PERSON:002]]"]],
    ]);
    expect(plan.groups[2].canonical).toBe("Jon Smith");
    expect(documentRewrites(plan, scan().document_names)).toEqual([]);
    // Ordered by label, then by the lowest number of the members.
    expect(toApplyGroups(plan).map((g) => g.member_tokens[0]))
      .toEqual(["[[ADDRESS:001]]", "[[PERSON:001]]", "[[PERSON:002]]", "[[PERSON:003]]"]);
  });

  it("separating the member whose value was chosen falls back to the new leader's value", () => {
    let plan = setValue(initialPlan(scan()), "g2", "Jon Smith");
    plan = separate(plan, "[[PERSON:003]]");
    expect(plan.groups[1].canonical).toBe("John Smith");
  });

  it("joining moves all members, drops the emptied group and refuses other types", () => {
    let plan = join(initialPlan(scan()), "g3", "g2");
    expect(plan.groups.map((g) => g.id)).toEqual(["g1", "g2"]);
    expect(plan.groups[1].tokens).toEqual(["[[PERSON:001]]", "[[PERSON:003]]", "[[PERSON:002]]"]);
    expect(plan.groups[1].similarity).toBeNull();  // the scan's score no longer describes the group
    const before = plan;
    plan = join(plan, "g1", "g2");
    expect(plan).toBe(before);
  });

  it("aliases added by hand stay; struck-out ones stay out until added again", () => {
    let plan = addAlias(initialPlan(scan()), "g2", "  Johnny Smith ");
    plan = dropAlias(plan, "g2", "mr. smith");
    expect(groupAliases(plan, plan.groups[1])).toEqual(["Jon Smith", "Johnny Smith"]);
    plan = addAlias(plan, "g2", "Mr. Smith");
    expect(groupAliases(plan, plan.groups[1])).toEqual(["Mr. Smith", "Jon Smith", "Johnny Smith"]);
  });

  it("a group without a value is a problem to fix before applying", () => {
    expect(planProblems(initialPlan(scan()))).toEqual([]);
    expect(planProblems(setValue(initialPlan(scan()), "g3", "  "))).toHaveLength(1);
  });
});

describe("findGroup", () => {
  it("finds the group the user typed or picked, of the same type, never the group itself", () => {
    const plan = initialPlan(scan());
    expect(groupLabel(plan.groups[1])).toBe("John Smith ([[PERSON:001]], [[PERSON:003]])");
    expect(findGroup(plan, "PERSON", "John Smith ([[PERSON:001]], [[PERSON:003]])", "g3")?.id).toBe("g2");
    expect(findGroup(plan, "PERSON", " j. SMITH ", "g2")?.id).toBe("g3");
    expect(findGroup(plan, "PERSON", "[[PERSON:002]]", "g2")?.id).toBe("g3");
    expect(findGroup(plan, "PERSON", "J. Smith", "g3")).toBeNull();
    expect(findGroup(plan, "ADDRESS", "John Smith", "g1")).toBeNull();
    expect(findGroup(plan, "PERSON", "Nobody", "g2")).toBeNull();
  });
});

describe("planChangesNothing", () => {
  it("holds for a plan of lone values as they are, and not once a value, a spelling or a group changes", () => {
    const alone = separate(initialPlan(scan()), "[[PERSON:003]]");
    expect(planChangesNothing(initialPlan(scan()))).toBe(false);
    expect(planChangesNothing(alone)).toBe(true);
    expect(planChangesNothing(setValue(alone, "g3", "J Smith"))).toBe(false);
    expect(planChangesNothing(addAlias(alone, "g3", "Jay Smith"))).toBe(false);
  });
});
