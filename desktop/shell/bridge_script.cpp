#include "desktop/shell/bridge_script.hpp"

namespace halvora::desktop::shell {

namespace {

// The bridge's own half, in a script world of its own: the only script that can reach the message
// handler, which exists in that world only. The page's scripts (and those of any frame in it) see
// neither the handler nor this closure, so nothing but the texts posted here can reach WebKit's
// message serialisation. It takes calls as "halvora-K-call" events on the document (K the load's
// random part), whose detail is one text: the call's number, a newline, the command's name as a JSON
// text, a newline and the arguments as a JSON text. It answers with the event "halvora-K-answer-N"
// (the program's answer envelope as text) or "halvora-K-error-N" (the refusal's text).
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
// event functions out from under it. The event functions are called through bound functions and the
// event's detail is read through its own getter, captured too, and an event's options are an object
// without a prototype: nothing the page can replace later (Function.prototype.call, a getter on
// Object.prototype or on CustomEvent.prototype) ever sees an event, its name or its detail. The
// event names are kept in this closure only, never in the text of a function that the page can read
// (Function.prototype.toString).
constexpr std::string_view kPageScript = R"JS((() => {
  "use strict";
  if (window.__halvoraNative) return;
  const callType = "@CALL@";
  const answerPrefix = "@ANSWER@";
  const errorPrefix = "@ERROR@";
  const parse = JSON.parse;
  const stringify = JSON.stringify;
  const String_ = String;
  const doc = document;
  const uncurry = (f) => Function.prototype.call.bind(f);
  const dispatch = uncurry(EventTarget.prototype.dispatchEvent);
  const addListener = uncurry(EventTarget.prototype.addEventListener);
  const removeListener = uncurry(EventTarget.prototype.removeEventListener);
  const detailOf = uncurry(Object.getOwnPropertyDescriptor(CustomEvent.prototype, "detail").get);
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
      return new Promise_((resolve, reject) => reject(String_(e)));
    }
    const id = String_(nextCall++);
    return new Promise_((resolve, reject) => {
      const answerType = answerPrefix + id;
      const errorType = errorPrefix + id;
      const done = () => {
        removeListener(doc, answerType, onAnswer);
        removeListener(doc, errorType, onError);
      };
      const onAnswer = (event) => {
        done();
        try {
          const r = parse(detailOf(event));
          if (r.ok) resolve(r.value);
          else reject(r.error);
        } catch (e) {
          reject(e);
        }
      };
      const onError = (event) => {
        done();
        reject(detailOf(event));
      };
      addListener(doc, answerType, onAnswer);
      addListener(doc, errorType, onError);
      const detail = id + "\n" + stringify(String_(cmd)) + "\n" + (text === undefined ? "{}" : text);
      dispatch(doc, new Custom(callType, { __proto__: null, detail }));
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

std::string with_event_names(std::string_view script, std::string_view event_key) {
  const std::string base = "halvora-" + std::string(event_key);
  std::string s(script);
  replace_all(s, "@CALL@", base + "-call");
  replace_all(s, "@ANSWER@", base + "-answer-");
  replace_all(s, "@ERROR@", base + "-error-");
  return s;
}

}  // namespace

std::string bridge_world_script(std::string_view secret, std::string_view event_key) {
  std::string s = with_event_names(kWorldScript, event_key);
  s.replace(s.find("@SECRET@"), 8, secret);
  return s;
}

std::string bridge_page_script(std::string_view event_key) { return with_event_names(kPageScript, event_key); }

}  // namespace halvora::desktop::shell
