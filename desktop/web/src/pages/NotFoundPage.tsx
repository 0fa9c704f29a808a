// Shown for a path inside the application that no screen answers.
import { useApp } from "../app/context";
import { Button, PageHeader } from "../ui/components";

export function NotFoundPage() {
  const { router } = useApp();
  const path = router.path.get();
  return (
    <div class="page">
      <PageHeader title="Page not found" subtitle={`Nothing in Halvora Desktop answers to ${path}.`} />
      <Button variant="primary" onClick={() => router.navigate("/")}>
        Go to the overview
      </Button>
    </div>
  );
}
