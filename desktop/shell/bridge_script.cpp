#include "desktop/shell/bridge_script.hpp"

namespace halvora::desktop::shell {

namespace {

// Everything the bridge needs is captured before any page script runs, so a page cannot swap the
// handler or JSON out from under it. Only this closure knows the secret.
constexpr std::string_view kScript = R"JS((() => {
  "use strict";
  if (window.__halvoraNative) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers.halvora;
  if (!handler) return;
  const post = handler.postMessage.bind(handler);
  const parse = JSON.parse;
  const stringify = JSON.stringify;
  const secret = "@SECRET@";
  const listeners = new Map();
  const channels = new Map();
  let nextChannel = 1;

  // The envelope carries the command's name and the secret as short texts that the shell reads
  // before anything else, and the arguments as a JSON text of their own that it reads only for a
  // call it admits.
  const invoke = (cmd, args) => {
    let text;
    try {
      text = stringify(args === undefined ? {} : args);
    } catch (e) {
      return Promise.reject(String(e));
    }
    return post({ secret, cmd: String(cmd), args: text === undefined ? "{}" : text }).then(
      (reply) => {
        const r = parse(reply);
        if (r.ok) return r.value;
        throw r.error;
      },
      (e) => {
        throw e && e.message !== undefined ? e.message : e;
      });
  };

  const listen = (event, fn) => {
    const name = String(event);
    let set = listeners.get(name);
    if (!set) listeners.set(name, (set = new Set()));
    const entry = { fn };
    set.add(entry);
    return () => {
      set.delete(entry);
    };
  };

  const channel = (onMessage) => {
    const id = nextChannel++;
    channels.set(id, onMessage);
    return { __channel: id };
  };

  const deliver = (msg) => {
    if (msg && typeof msg.channel === "number") {
      const fn = channels.get(msg.channel);
      if (fn) fn(msg.message);
      return;
    }
    const set = msg && listeners.get(msg.event);
    if (!set) return;
    for (const entry of Array.from(set)) {
      try {
        entry.fn(msg.payload);
      } catch (e) {
        console.error(e);
      }
    }
  };

  Object.defineProperty(window, "__halvoraNative", {
    value: Object.freeze({ invoke, listen, channel }),
    writable: false, configurable: false, enumerable: false,
  });
  Object.defineProperty(window, "__halvoraNativeDeliver", {
    value: deliver, writable: false, configurable: false, enumerable: false,
  });
})();
)JS";

}  // namespace

std::string bridge_script(std::string_view secret) {
  std::string s(kScript);
  s.replace(s.find("@SECRET@"), 8, secret);
  return s;
}

}  // namespace halvora::desktop::shell
