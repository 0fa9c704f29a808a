import { describe, expect, it } from "vitest";

import { matchRoute, routePath } from "./router";

describe("routePath", () => {
  it.each([
    ["/index.html", "/"],
    ["", "/"],
    ["/", "/"],
    ["/edge/local", "/edge/local"],
    ["/index.htm", "/index.htm"],
  ])("maps %j to %j", (input, expected) => {
    expect(routePath(input)).toBe(expected);
  });

  it("lets the start document match the start route", () => {
    const routes = [{ path: "/" }, { path: "/edge/local" }];
    expect(matchRoute(routes, routePath("/index.html"))?.route.path).toBe("/");
  });
});
