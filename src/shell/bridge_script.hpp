#pragma once
// The script injected into the page's own documents before any of their scripts run: it defines
// window.mavol.call and window.mavol.on on top of the "mavol" script-message handler, and the
// entry point through which the shell delivers batches of events.

#include <string_view>

namespace mavol::shell::detail {

inline constexpr const char* kBridgeScript = R"JS(
(() => {
  'use strict';
  if (window.mavol) return;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.mavol;
  const listeners = new Map();

  function asError(e) {
    if (e instanceof Error) return e;
    return new Error(typeof e === 'string' ? e : String(e && e.message !== undefined ? e.message : e));
  }

  function call(name, ...args) {
    if (!handler) return Promise.reject(new Error('the desktop bridge is not available'));
    let message;
    try {
      message = JSON.stringify({ name: String(name), args });
    } catch (e) {
      return Promise.reject(new Error('the arguments of ' + String(name) + ' cannot be sent: ' + asError(e).message));
    }
    return handler.postMessage(message).then((text) => {
      const reply = JSON.parse(text);
      if (reply.ok) return reply.result;
      throw new Error(reply.error);
    }, (e) => {
      throw asError(e);
    });
  }

  function on(name, handlerFn) {
    if (typeof handlerFn !== 'function') throw new TypeError('an event handler must be a function');
    const key = String(name);
    let set = listeners.get(key);
    if (!set) listeners.set(key, (set = new Set()));
    // One entry per subscription, so the same function subscribed twice is called twice.
    const entry = { fn: handlerFn };
    set.add(entry);
    return () => {
      set.delete(entry);
    };
  }

  function deliver(batch) {
    for (const [name, payload] of batch) {
      const set = listeners.get(name);
      if (!set) continue;
      for (const entry of [...set]) {
        try {
          entry.fn(payload);
        } catch (e) {
          console.error(e);
        }
      }
    }
  }

  const fixed = (value) => ({ value, writable: false, configurable: false, enumerable: false });
  Object.defineProperty(window, 'mavol', fixed(Object.freeze({ call, on })));
  Object.defineProperty(window, '__mavolDeliver', fixed(deliver));
})();
)JS";

// The body of the async function the shell runs for each batch: kDeliverOpen, the events as JSON
// text (a JSON text is a JavaScript expression of the same value), kDeliverClose. Handing the text
// over inside the body costs the program far less than passing it as an argument. The function
// ends after the page has had a turn of its own (rendering, answers to calls), so a flood never
// keeps it from them; a message task, not a timer, which a hidden page would slow down.
inline constexpr std::string_view kDeliverOpen = "window.__mavolDeliver && window.__mavolDeliver(";
inline constexpr std::string_view kDeliverClose =
    ");await new Promise((resolve) => {"
    " const c = new MessageChannel(); c.port1.onmessage = resolve; c.port2.postMessage(0); });";

}  // namespace mavol::shell::detail
