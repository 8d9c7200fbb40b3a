#include "shell/page_api.h"

namespace tarno {

std::string_view page_api_script() {
  // Calls travel as one JSON text; replies come back as the JSON text of {ok, v}. Events
  // arrive in batches [[name, payload, stamp], ...]; a handler gets an event
  // only if its subscription id is not newer than the event's stamp, that
  // is, if it was subscribed before the backend sent the event.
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
    return port.postMessage(message).then((text) => {
      const reply = JSON.parse(text);
      if (reply && reply.ok) return reply.v;
      throw reply ? reply.v : 'no reply';
    }, (e) => { throw (e && e.message) || String(e); });
  }

  function listen(event, handler) {
    const name = String(event);
    return invoke('shell:event.listen', { event: name }).then((id) => {
      let handlers = byEvent.get(name);
      if (!handlers) byEvent.set(name, (handlers = new Map()));
      handlers.set(id, handler);
      return () => {
        const current = byEvent.get(name);
        if (!current || !current.delete(id)) return Promise.resolve();
        return invoke('shell:event.unlisten', { event: name, id }).then(() => undefined);
      };
    });
  }

  function deliver(batch) {
    for (let i = 0; i < batch.length; i++) {
      const [name, payload, stamp] = batch[i];
      const handlers = byEvent.get(name);
      if (!handlers) continue;
      for (const [id, handler] of handlers) {
        if (id > stamp) continue;
        try { handler({ event: name, id, payload }); } catch (e) { console.error(e); }
      }
    }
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
