// What every screen may reach: the native client, the frame's session state and the router.
import { createContext } from "preact";
import { useContext } from "preact/hooks";
import type { NativeClient } from "../native";
import type { RouteDef } from "./routes";
import type { Router } from "./router";
import type { Session } from "./session";

export interface AppServices {
  native: NativeClient;
  session: Session;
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
