// The test build's page-script seam: with HALVORA_TEST_PAGE_SOCKET set, the shell listens on that
// Unix socket; each connection sends a script and closes its writing side, the script runs in the main
// window's page and its answer comes back as one JSON object, {"ok":true,"value":...} or
// {"ok":false,"error":"..."}. GUI tests use it to read the page's layout instead of reading pixels.
// The one request "//halvora-shell:widgets" reads the GTK side instead (test_seam.cpp), which answers
// while the page cannot (its web process ended).
// With HALVORA_TEST_WEB_PROXY set to an http proxy's address (a test's listener on loopback), every
// http and https request of the web view goes to that proxy, host name and all (WebKit resolves none
// itself): a test whose page may try an outside host keeps the attempt on this computer, and sees it.
// Compiled only when the build is configured with HALVORA_TEST_SEAM (the test preset), so a release
// build has no such socket and no such proxy.
#pragma once

#include <webkit2/webkit2.h>

namespace halvora::desktop::shell {

// Starts listening when the environment names a socket, and sends the view's requests to the proxy
// the environment names; otherwise does nothing. Called before the view loads anything.
void start_test_seam(WebKitWebView* view);

}  // namespace halvora::desktop::shell
