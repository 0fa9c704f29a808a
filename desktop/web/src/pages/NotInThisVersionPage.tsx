// The screen of an area that this version of Halvora Desktop does not have yet: it says so, and what
// the area will do, instead of a broken or missing screen.
import { useApp } from "../app/context";
import { matchRoute } from "../app/router";
import { Card, Notice, PageHeader } from "../ui/components";

/** The words that mark such an area in the navigation and on its screen. */
export const NOT_IN_THIS_VERSION = "not in this version yet";

export function NotInThisVersionPage() {
  const { router, routes } = useApp();
  const route = matchRoute(routes, router.path.get())?.route;
  return (
    <div class="page">
      <PageHeader title={route?.title ?? "Not in this version yet"} subtitle={route?.description} />
      <Card title="Not in this version yet">
        <Notice>This version of Halvora Desktop does not have this area yet. It comes with a later version.</Notice>
      </Card>
    </div>
  );
}
