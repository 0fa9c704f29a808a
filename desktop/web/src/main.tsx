// Start of the web interface: connect to the native side, then draw the frame.
import { render } from "preact";
import { App } from "./app/App";
import { createEdgeAuth } from "./app/auth";
import { markPageLoaded } from "./app/reload";
import { createRouter } from "./app/router";
import { ROUTES } from "./app/routes";
import { createSession } from "./app/session";
import { createNativeClient, injectedBridge } from "./native";
import "./styles/app.css";

const native = createNativeClient(injectedBridge());
const services = { native, session: createSession(native), auth: createEdgeAuth(Date.now, markPageLoaded()), router: createRouter(), routes: ROUTES };

render(<App services={services} />, document.getElementById("root")!);
