// The screens of the program. A new screen adds one entry here; navigation and the overview follow.
import type { ComponentType } from "preact";
import { EdgeConnectionPage } from "../pages/EdgeConnectionPage";
import { OverviewPage } from "../pages/OverviewPage";

export interface RouteDef {
  /** Exact path; segments starting with ":" match any one segment (handed to the screen as params). */
  path: string;
  title: string;
  /** Navigation group; groups appear in the order of their first route. */
  section: string;
  /** One line for the overview. */
  description: string;
  component: ComponentType<{ params: Record<string, string> }>;
  /** Listed in the navigation. */
  nav: boolean;
}

export const ROUTES: readonly RouteDef[] = [
  {
    path: "/",
    title: "Overview",
    section: "Site",
    description: "Bluetooth state and the areas of the program.",
    component: OverviewPage,
    nav: true,
  },
  {
    path: "/edge/local",
    title: "Local Edge connection",
    section: "Edge server",
    description: "The Edge stack on this computer: its addresses, public key and this computer's LAN addresses.",
    component: EdgeConnectionPage,
    nav: true,
  },
];

/** Where the tray's "Edge server settings" item leads. */
export const EDGE_SETTINGS_PATH = "/edge/local";
