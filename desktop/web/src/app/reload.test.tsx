import { act, fireEvent, screen, waitFor } from "@testing-library/preact";
import { describe, expect, it } from "vitest";
import { renderApp, testSession } from "../test/harness";
import { markPageLoaded } from "./reload";

const RELOAD_WORDS = /the page was loaded again/;

/** Every place where the page says what became of the session: the badge's words and title, and the screen. */
function sessionWords(): string {
  const badge = document.querySelector(".session-badge") as HTMLAnchorElement;
  return [badge.textContent, badge.title, document.querySelector("main")!.textContent].join(" | ");
}

describe("the mark of a page loaded before", () => {
  it("is unset on the first load and set on every load after it, in the window's session storage", () => {
    sessionStorage.clear();
    expect(markPageLoaded()).toBe(false);
    expect(markPageLoaded()).toBe(true);
    expect(markPageLoaded()).toBe(true);
    // Only that the page has loaded: no token or anything of the session.
    expect(Object.keys(sessionStorage)).toEqual(["halvora.page-loaded"]);
    expect(sessionStorage.getItem("halvora.page-loaded")).toBe("1");
    sessionStorage.clear();
  });

  it("counts a storage that cannot be read or written as a first load", () => {
    const throwing = {
      getItem: () => {
        throw new DOMException("denied", "SecurityError");
      },
      setItem: () => {
        throw new DOMException("full", "QuotaExceededError");
      },
    };
    expect(markPageLoaded(throwing)).toBe(false);
    expect(markPageLoaded(null)).toBe(false);
  });
});

describe("a page loaded again", () => {
  it.each([
    ["/", "Overview"],
    ["/edge/sign-in", "the sign-in's session line"],
    ["/sensors", "a screen whose work needs a session"],
  ])("says at %s (%s) that the reload ended the session", async (path) => {
    renderApp({ path, loadedAgain: true });
    await waitFor(() => expect(document.querySelector("main")!.textContent).toMatch(RELOAD_WORDS));
    const badge = document.querySelector(".session-badge") as HTMLAnchorElement;
    expect(badge.title).toBe("Signed out: the page was loaded again, which ends its session. Sign in again.");
    expect(badge.textContent).toBe("Signed out: sign in");
  });

  it("says nothing of a reload on a first load", async () => {
    for (const path of ["/", "/edge/sign-in", "/sensors"]) {
      const { unmount } = renderApp({ path });
      await screen.findByRole("heading", { level: 1 });
      expect(sessionWords()).not.toMatch(RELOAD_WORDS);
      expect(screen.getByRole("link", { name: "Not signed in" })).toBeTruthy();
      unmount();
    }
  });

  it("stops saying so once the person has signed in, also after signing out again", async () => {
    const { services } = renderApp({ path: "/edge/sign-in", loadedAgain: true });
    await waitFor(() => expect(sessionWords()).toMatch(RELOAD_WORDS));
    act(() => services.auth.signIn(testSession()));
    await waitFor(() => expect(sessionWords()).not.toMatch(RELOAD_WORDS));
    fireEvent.click(screen.getByRole("button", { name: "Sign out" }));
    await waitFor(() => expect(screen.getByText("You are not signed in.")).toBeTruthy());
    expect(sessionWords()).not.toMatch(RELOAD_WORDS);
  });

  it("tells how long a session lasts with the reload among its ends", async () => {
    renderApp({ path: "/sensors" });
    await waitFor(() => expect(document.querySelector("main")!.textContent).toMatch(/the session lasts until Halvora Desktop closes or its page is loaded again\./));
  });
});

describe("the Overview", () => {
  it("offers only the destinations of sensor readings that exist", () => {
    renderApp({ path: "/" });
    const area = document.querySelector(`main a.area-link[href="/edge/storage"]`)!;
    expect(area.querySelector(".area-desc")!.textContent).toBe("Send sensor readings to an Edge or the Halvora cloud.");
  });
});
