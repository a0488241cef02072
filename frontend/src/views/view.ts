import type { Route } from "../router";

/** A mounted screen. `dispose` stops its pending work when the user leaves it. */
export interface View {
  el: HTMLElement;
  title: string;
  dispose?: () => void;
}

export type ViewFactory = (route: Route) => View;
