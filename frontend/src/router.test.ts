import { describe, expect, it } from "vitest";
import { href, parseRoute, type Route } from "./router";

describe("routes", () => {
  it.each<[string, Route]>([
    ["", { name: "matters" }],
    ["#/", { name: "matters" }],
    ["#/matters", { name: "matters" }],
    ["#/matters/abc", { name: "matter", matterId: "abc", tab: "documents" }],
    ["#/matters/abc/entities", { name: "matter", matterId: "abc", tab: "entities" }],
    ["#/matters/abc/activity/", { name: "matter", matterId: "abc", tab: "activity" }],
    ["#/matters/abc/documents/d%2F1", { name: "document", matterId: "abc", docId: "d/1" }],
    ["#/matters/abc/other", { name: "not_found" }],
    ["#/system", { name: "system" }],
    ["#/activity", { name: "activity" }],
    ["#/tools/split", { name: "pdf_split" }],
    ["#/tools/merge/", { name: "pdf_merge" }],
    ["#/matters/abc/consolidate", { name: "matter", matterId: "abc", tab: "consolidate" }],
    ["#/constructor", { name: "not_found" }],
    ["#/elsewhere", { name: "not_found" }],
    ["#/matters/%E0%A4%A", { name: "not_found" }],
  ])("parses %j", (hash, route) => {
    expect(parseRoute(hash)).toEqual(route);
  });

  it.each<Route>([
    { name: "matters" },
    { name: "matter", matterId: "a b", tab: "documents" },
    { name: "matter", matterId: "m", tab: "activity" },
    { name: "document", matterId: "m", docId: "x/y?z" },
    { name: "system" },
    { name: "settings" },
    { name: "pdf_merge" },
    { name: "matter", matterId: "m", tab: "settings" },
  ])("links back to the same route: %j", (route) => {
    expect(parseRoute(href(route))).toEqual(route);
  });
});
