// Signing in to an Edge: the one session of this window, which every screen's commands use.
import { Link } from "../app/Link";
import { Card, PageHeader } from "../ui/components";
import { SessionSummary, SignInForm, useAuthState } from "../ui/session";

export function SignInPage() {
  const state = useAuthState();
  return (
    <div class="page">
      <PageHeader
        title="Edge sign-in"
        subtitle="Sign in once with your Edge account; syncing, maintenance and firmware updates use this session, and Bluetooth controller commands too where readings go to the Halvora cloud."
      />
      <Card title="Your session">
        <SessionSummary />
        <p class="field-help">
          The session is kept in memory only, until you sign out, or Halvora Desktop closes or its page is loaded
          again. Sensor data goes where <Link href="/edge/storage">Where sensor data goes</Link> says.
        </p>
      </Card>
      <Card title={state.s === "signed-in" ? "Sign in as someone else" : "Sign in"}>
        <SignInForm />
      </Card>
    </div>
  );
}
