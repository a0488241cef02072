// A tiny element builder. Text always goes in through text nodes, never as
// HTML, so document content can never turn into markup.

export type Child = Node | string | number | null | undefined | false | Child[];

type Handler = (event: Event) => void;
export type Props = Record<string, unknown> & { class?: string; style?: Partial<CSSStyleDeclaration> };

function append(parent: Node, child: Child): void {
  if (child === null || child === undefined || child === false) return;
  if (Array.isArray(child)) {
    for (const c of child) append(parent, c);
    return;
  }
  parent.appendChild(child instanceof Node ? child : document.createTextNode(String(child)));
}

export function h<K extends keyof HTMLElementTagNameMap>(
  tag: K,
  props?: Props | null,
  ...children: Child[]
): HTMLElementTagNameMap[K] {
  const el = document.createElement(tag);
  if (props) {
    for (const [key, value] of Object.entries(props)) {
      if (value === undefined || value === null || value === false) continue;
      if (key === "class") el.className = String(value);
      else if (key === "style") Object.assign(el.style, value);
      else if (key.startsWith("on") && typeof value === "function")
        el.addEventListener(key.slice(2).toLowerCase(), value as Handler);
      else if (key.startsWith("data-") || key.startsWith("aria-") || key === "role" || key === "for")
        el.setAttribute(key, value === true ? "" : String(value));
      else if (key in el) (el as unknown as Record<string, unknown>)[key] = value;
      else el.setAttribute(key, value === true ? "" : String(value));
    }
  }
  append(el, children);
  return el;
}

/** Replaces all children of an element. */
export function replace(el: Element, ...children: Child[]): void {
  el.replaceChildren();
  append(el, children);
}

/**
 * A button that disables itself while its async action runs. `enabledAfter` says
 * whether it may be pressed again once the action has ended (by default it may).
 */
export function actionButton(
  label: string,
  action: () => Promise<unknown> | unknown,
  props: Props = {},
  enabledAfter: () => boolean = () => true,
): HTMLButtonElement {
  const button = h("button", { type: "button", ...props }, label);
  button.addEventListener("click", async () => {
    if (button.disabled) return;
    button.disabled = true;
    button.setAttribute("aria-busy", "true");
    try {
      await action();
    } finally {
      button.disabled = !enabledAfter();
      button.removeAttribute("aria-busy");
    }
  });
  return button;
}

export function icon(name: "doc" | "folder" | "alert" | "check" | "copy"): HTMLSpanElement {
  const glyphs = { doc: "\u{1F5CE}", folder: "\u{1F5C0}", alert: "!", check: "\u2713", copy: "\u2398" };
  return h("span", { class: `icon icon-${name}`, "aria-hidden": "true" }, glyphs[name]);
}
