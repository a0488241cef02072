// Hash routes: the server answers every path with the entry page, but hash
// routes also work when the page is opened from disk or inside the launcher.

export type Route =
  | { name: "matters" }
  | { name: "matter"; matterId: string; tab: MatterTab }
  | { name: "document"; matterId: string; docId: string }
  | { name: "system" }
  | { name: "not_found" };

export type MatterTab = "documents" | "entities" | "decode" | "activity";
const MATTER_TABS = new Set(["documents", "entities", "decode", "activity"]);

export function parseRoute(hash: string): Route {
  const path = hash.replace(/^#/, "").replace(/^\/+|\/+$/g, "");
  if (path === "" || path === "matters") return { name: "matters" };
  if (path === "system") return { name: "system" };
  let parts: string[];
  try {
    parts = path.split("/").map(decodeURIComponent);
  } catch {
    return { name: "not_found" };
  }
  if (parts[0] !== "matters" || !parts[1]) return { name: "not_found" };
  const matterId = parts[1];
  if (parts.length === 2) return { name: "matter", matterId, tab: "documents" };
  if (parts.length === 3 && MATTER_TABS.has(parts[2]))
    return { name: "matter", matterId, tab: parts[2] as MatterTab };
  if (parts.length === 4 && parts[2] === "documents" && parts[3]) return { name: "document", matterId, docId: parts[3] };
  return { name: "not_found" };
}

export function href(route: Route): string {
  const e = encodeURIComponent;
  switch (route.name) {
    case "matters":
      return "#/";
    case "matter":
      return route.tab === "documents" ? `#/matters/${e(route.matterId)}` : `#/matters/${e(route.matterId)}/${route.tab}`;
    case "document":
      return `#/matters/${e(route.matterId)}/documents/${e(route.docId)}`;
    case "system":
      return "#/system";
    case "not_found":
      return "#/";
  }
}
