// What every screen may reach: the native client, the frame's session state, the Edge sign-in and the router.
import { createContext } from "preact";
import { useContext } from "preact/hooks";
import type { NativeClient } from "../native";
import type { EdgeAuth } from "./auth";
import type { RouteDef } from "./routes";
import type { Router } from "./router";
import type { Session } from "./session";

export interface AppServices {
  native: NativeClient;
  session: Session;
  /** The person's Edge session (sign-in or pasted token), in memory only. */
  auth: EdgeAuth;
  router: Router;
  routes: readonly RouteDef[];
}

export const AppContext = createContext<AppServices | null>(null);

export function useApp(): AppServices {
  const services = useContext(AppContext);
  if (!services) throw new Error("useApp outside of <App>");
  return services;
}

export const useNative = (): NativeClient => useApp().native;
