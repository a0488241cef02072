// Hash routes: the server answers every path with the entry page, but hash
// routes also work when the page is opened from disk or inside the launcher.

export const MATTER_TABS = ["documents", "entities", "decode", "consolidate", "batches", "outputs", "activity",
  "settings"] as const;
export type MatterTab = (typeof MATTER_TABS)[number];

/** Screens that stand on their own, each at `#/{name}` (the PDF tools at `#/tools/...`). */
const PLAIN_ROUTES: Record<string, "system" | "activity" | "settings" | "pdf_split" | "pdf_merge"> = {
  system: "system", activity: "activity", settings: "settings", "tools/split": "pdf_split", "tools/merge": "pdf_merge",
};

export type Route =
  | { name: "matters" }
  | { name: "matter"; matterId: string; tab: MatterTab }
  | { name: "document"; matterId: string; docId: string }
  | { name: "system" | "activity" | "settings" | "pdf_split" | "pdf_merge" }
  | { name: "not_found" };

export function parseRoute(hash: string): Route {
  const path = hash.replace(/^#/, "").replace(/^\/+|\/+$/g, "");
  if (path === "" || path === "matters") return { name: "matters" };
  if (Object.hasOwn(PLAIN_ROUTES, path)) return { name: PLAIN_ROUTES[path] };
  let parts: string[];
  try {
    parts = path.split("/").map(decodeURIComponent);
  } catch {
    return { name: "not_found" };
  }
  if (parts[0] !== "matters" || !parts[1]) return { name: "not_found" };
  const matterId = parts[1];
  if (parts.length === 2) return { name: "matter", matterId, tab: "documents" };
  if (parts.length === 3 && (MATTER_TABS as readonly string[]).includes(parts[2]))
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
    case "activity":
    case "settings":
    case "pdf_split":
    case "pdf_merge":
      return `#/${Object.keys(PLAIN_ROUTES).find((k) => PLAIN_ROUTES[k] === route.name)}`;
    case "not_found":
      return "#/";
  }
}
