// The page's side of the plug-in's event bridge: window.__JUCE__.backend with emitEvent and
// addEventListener. A web-view back end runs this before any page script, then attaches its
// transport through window.__JUCE__.transport: attach(send) gives the function that carries
// one message, the JSON text {"eventId": ..., "payload": ...}, to the plug-in; deliver(eventId,
// payloadText) hands the page an event from the plug-in, its payload as JSON text.
(function () {
  'use strict';

  if (window.__JUCE__ && window.__JUCE__.backend) return;

  const listeners = new Map(); // eventId -> Map of registration number -> function
  let nextRegistration = 1;
  let send = null;

  const backend = Object.freeze({
    // Sends an event to the plug-in; dropped while no transport is attached.
    emitEvent(eventId, object) {
      if (send === null) return;
      send(JSON.stringify({ eventId: String(eventId), payload: object }));
    },

    // Calls fn with each later event of that name; returns what removeEventListener takes.
    addEventListener(eventId, fn) {
      const id = String(eventId);
      if (!listeners.has(id)) listeners.set(id, new Map());
      const registration = nextRegistration++;
      listeners.get(id).set(registration, fn);
      return [id, registration];
    },

    removeEventListener(handle) {
      if (!Array.isArray(handle)) return;
      const forEvent = listeners.get(String(handle[0]));
      if (forEvent) forEvent.delete(handle[1]);
    },
  });

  const transport = Object.freeze({
    attach(sendMessage) {
      send = typeof sendMessage === 'function' ? sendMessage : null;
    },

    // Events nobody listens to yet are dropped, not queued.
    deliver(eventId, payloadText) {
      const forEvent = listeners.get(String(eventId));
      if (!forEvent || forEvent.size === 0) return;
      let payload;
      try {
        payload = JSON.parse(payloadText);
      } catch (e) {
        return;
      }
      for (const fn of Array.from(forEvent.values())) {
        try {
          fn(payload);
        } catch (e) {
          console.error(e); // one failing listener must not starve the others
        }
      }
    },
  });

  window.__JUCE__ = Object.assign(window.__JUCE__ || {}, { backend, transport });
})();
