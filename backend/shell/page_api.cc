#include "shell/page_api.h"

namespace tarno {

std::string_view page_api_script() {
  // Calls travel as one JSON text; replies come back as {ok, v}. Events
  // arrive as the JSON text of a batch of groups in order, [name, stamp,
  // [payload, ...], name, stamp, [...], ...]; a handler gets an event only if
  // its subscription id is not newer than the group's stamp, that is, if it
  // was subscribed before the backend sent the event. Delivery returns how
  // long it took, in ms, which sizes the next batch.
  static constexpr std::string_view script = R"JS((() => {
  'use strict';
  const port = window.webkit.messageHandlers.tarno;
  const byEvent = new Map();

  const isBytes = (v) => v instanceof ArrayBuffer || ArrayBuffer.isView(v);

  function invoke(command, args) {
    let message;
    try {
      message = isBytes(args)
        ? JSON.stringify({ cmd: String(command), bytes: true })
        : JSON.stringify({ cmd: String(command), args: args === undefined ? {} : args });
    } catch (e) {
      return Promise.reject(String(e));
    }
    return port.postMessage(message).then((reply) => {
      if (reply && reply.ok) return reply.v;
      throw reply ? reply.v : 'no reply';
    }, (e) => { throw (e && e.message) || String(e); });
  }

  // Bumped on every change of the handlers, so a delivery in progress
  // notices an unsubscribe at once.
  let version = 0;

  function listen(event, handler) {
    const name = String(event);
    return invoke('shell:event.listen', { event: name }).then((id) => {
      let handlers = byEvent.get(name);
      if (!handlers) byEvent.set(name, (handlers = new Map()));
      handlers.set(id, handler);
      version++;
      return () => {
        const current = byEvent.get(name);
        if (!current || !current.delete(id)) return Promise.resolve();
        version++;
        return invoke('shell:event.unlisten', { event: name, id }).then(() => undefined);
      };
    });
  }

  function deliver(text) {
    const started = performance.now();
    const batch = JSON.parse(text);
    for (let g = 0; g + 2 < batch.length; g += 3) {
      const name = batch[g];
      const stamp = batch[g + 1];
      const payloads = batch[g + 2];
      const handlers = byEvent.get(name);
      if (!handlers) continue;
      let seen = -1;
      let live = [];
      for (let i = 0; i < payloads.length; i++) {
        if (seen !== version) {
          seen = version;
          live = [];
          for (const [id, handler] of handlers) if (id <= stamp) live.push(id, handler);
        }
        for (let h = 0; h < live.length; h += 2) {
          try {
            live[h + 1]({ event: name, id: live[h], payload: payloads[i] });
          } catch (e) {
            console.error(e);
          }
        }
      }
    }
    return performance.now() - started;
  }

  Object.defineProperty(window, '__tarnoDeliver', { value: deliver });
  Object.defineProperty(window, 'bridge', {
    value: Object.freeze({ invoke, listen }),
    enumerable: true,
  });
})();
)JS";
  return script;
}

}  // namespace tarno
