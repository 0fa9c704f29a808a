// Waits of the page tests (findBy..., waitFor) run on machines that may be busy with builds and other
// tests: give a screen seconds, not the library's one second, to show what it is waited for.
import { configure } from "@testing-library/preact";

configure({ asyncUtilTimeout: 10_000 });
