// The page's only door to native code: the typed client, its records and its events.
export type { ChannelRef, NativeBridge } from "./bridge";
export { injectedBridge } from "./bridge";
export * from "./client";
export * from "./commands";
export * from "./events";
export type * from "./types";
