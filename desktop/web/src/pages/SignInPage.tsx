// Signing in: the one session of this window, which every screen's commands use. The screen leads with
// the session that the server where readings go takes: an Edge's own sign-in, or a token of the
// Halvora cloud.
import { Link } from "../app/Link";
import type { StorageDestination } from "../native";
import { Card, Loading, PageHeader } from "../ui/components";
import { destinationServer, replacedOrigin, SessionSummary, SignInForm, useAuthState, useDestination } from "../ui/session";
import { useSignInAreaWords } from "./OverviewPage";

/**
 * The screen's title and what it says the session is for, where readings go now; for an Edge, `area` is
 * what the Overview's entry says of it (the session held and the wait of its certificate too).
 */
export function signInLead(destination: StorageDestination | null, area: string | undefined, signedIn = false): { title: string; subtitle: string } {
  if (destination?.kind === "cloud")
    return {
      title: "Sign-in for the Halvora cloud",
      subtitle:
        "Readings go to the Halvora cloud: syncing, maintenance, firmware updates and Bluetooth controller commands use an access token of the Halvora cloud. An Edge's sign-in is below, for the Edge's own screens.",
    };
  if (destination?.kind === "edge" && destination.origin && area !== undefined) return { title: "Edge sign-in", subtitle: area };
  if (destination === null) return { title: "Edge sign-in", subtitle: "Sign in once with your Edge account, or use an access token." };
  return {
    title: "Edge sign-in",
    subtitle: `${signedIn ? "You are signed in." : "Sign in once with your Edge account."} Syncing, maintenance and firmware updates use the session of the server where sensor data goes, and no such server is chosen yet.`,
  };
}

export function SignInPage() {
  const state = useAuthState();
  const destination = useDestination();
  const server = destinationServer(destination);
  const lead = signInLead(destination, useSignInAreaWords(), state.s === "signed-in");
  // The form offers the server the words above name: the cloud's token where readings go to the cloud,
  // the sign-in of the Edge they go to (whatever Edge is in use), so that the session it gives can sync;
  // with nothing chosen, the Edge whose session ended with its certificate (its new sign-in is what the
  // person was using), else the Edge in use.
  const replaced = replacedOrigin(state);
  const prefer = server ?? (replaced !== undefined ? { kind: "edge" as const, origin: replaced } : undefined);
  return (
    <div class="page">
      <PageHeader title={lead.title} subtitle={lead.subtitle} />
      <Card title="Your session">
        <SessionSummary />
        <p class="field-help">
          The session is kept in memory only, until you sign out, or Halvora Desktop closes or its page is loaded
          again. Sensor data goes to the place chosen under <Link href="/edge/storage">Where sensor data goes</Link>.
        </p>
      </Card>
      <Card title={state.s === "signed-in" ? "Sign in as someone else" : state.s === "replaced" ? "Sign in again" : "Sign in"}>
        {destination === null ? <Loading label="Reading where sensor data goes…" /> : <SignInForm prefer={prefer} edgeToo />}
      </Card>
    </div>
  );
}
