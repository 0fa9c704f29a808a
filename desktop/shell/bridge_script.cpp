#include "desktop/shell/bridge_script.hpp"

namespace halvora::desktop::shell {

namespace {

// The bridge's own half, in a script world of its own: the only script that can reach the message
// handler, which exists in that world only. The page's scripts (and those of any frame in it) see
// neither the handler nor this closure, so nothing but the texts posted here can reach WebKit's
// message serialisation. It takes calls as "halvora-native-call" events on the document, whose
// detail is one text: the call's number, a newline, the command's name as a JSON text, a newline
// and the arguments as a JSON text. It answers with the event "halvora-native-answer-N" (the
// program's answer envelope as text) or "halvora-native-error-N" (the refusal's text).
constexpr std::string_view kWorldScript = R"JS((() => {
  "use strict";
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers.halvora;
  if (!handler) return;
  const post = handler.postMessage.bind(handler);
  const parse = JSON.parse;
  const doc = document;
  const dispatch = EventTarget.prototype.dispatchEvent;
  const Custom = CustomEvent;
  const secret = "@SECRET@";

  EventTarget.prototype.addEventListener.call(doc, "@CALL@", (event) => {
    const text = event.detail;
    if (typeof text !== "string") return;
    const a = text.indexOf("\n");
    const b = a < 0 ? -1 : text.indexOf("\n", a + 1);
    if (b < 0) return;
    const id = text.slice(0, a);
    let cmd;
    try {
      cmd = parse(text.slice(a + 1, b));
    } catch (e) {
      return;
    }
    const answer = (type, detail) => dispatch.call(doc, new Custom(type + id, { detail }));
    post({ secret, cmd: String(cmd), args: text.slice(b + 1) }).then(
      (reply) => answer("@ANSWER@", reply),
      (e) => answer("@ERROR@", String(e && e.message !== undefined ? e.message : e)));
  });
})();
)JS";

// The page's half, in the page's own world: window.__halvoraNative and the delivery function.
// Everything it needs is captured before any page script runs, so a page cannot swap JSON or the
// event functions out from under it.
constexpr std::string_view kPageScript = R"JS((() => {
  "use strict";
  if (window.__halvoraNative) return;
  const parse = JSON.parse;
  const stringify = JSON.stringify;
  const doc = document;
  const dispatch = EventTarget.prototype.dispatchEvent;
  const addListener = EventTarget.prototype.addEventListener;
  const removeListener = EventTarget.prototype.removeEventListener;
  const Custom = CustomEvent;
  const Promise_ = Promise;
  const listeners = new Map();
  const channels = new Map();
  let nextChannel = 1;
  let nextCall = 1;

  // The arguments travel as a JSON text of their own, which the shell reads only for a call it
  // admits.
  const invoke = (cmd, args) => {
    let text;
    try {
      text = stringify(args === undefined ? {} : args);
    } catch (e) {
      return Promise_.reject(String(e));
    }
    const id = String(nextCall++);
    return new Promise_((resolve, reject) => {
      const answerType = "@ANSWER@" + id;
      const errorType = "@ERROR@" + id;
      const done = () => {
        removeListener.call(doc, answerType, onAnswer);
        removeListener.call(doc, errorType, onError);
      };
      const onAnswer = (event) => {
        done();
        try {
          const r = parse(event.detail);
          if (r.ok) resolve(r.value);
          else reject(r.error);
        } catch (e) {
          reject(e);
        }
      };
      const onError = (event) => {
        done();
        reject(event.detail);
      };
      addListener.call(doc, answerType, onAnswer);
      addListener.call(doc, errorType, onError);
      const detail = id + "\n" + stringify(String(cmd)) + "\n" + (text === undefined ? "{}" : text);
      dispatch.call(doc, new Custom("@CALL@", { detail }));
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

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
}

std::string with_event_names(std::string_view script) {
  std::string s(script);
  replace_all(s, "@CALL@", kCallEvent);
  replace_all(s, "@ANSWER@", kAnswerEventPrefix);
  replace_all(s, "@ERROR@", kErrorEventPrefix);
  return s;
}

}  // namespace

std::string bridge_world_script(std::string_view secret) {
  std::string s = with_event_names(kWorldScript);
  s.replace(s.find("@SECRET@"), 8, secret);
  return s;
}

std::string bridge_page_script() { return with_event_names(kPageScript); }

}  // namespace halvora::desktop::shell
