// The page's end of the plug-in's loopback transport, run right after the bridge script.
// Page events go to the plug-in as POSTs, one at a time and in order (a knob drag's gesture
// must not overtake its moves); the plug-in's events arrive as Server-Sent Events whose data
// is two lines, the event name as a JSON string and the payload's JSON text.
(function () {
  'use strict';

  const transport = window.__JUCE__ && window.__JUCE__.transport;
  if (!transport) return;

  // The page is served under /<token>/; the events live beside it.
  const path = window.location.pathname;
  const end = path.indexOf('/', 1);
  if (end < 0) return;
  const endpoint = path.slice(0, end + 1) + '__kivara__/events';

  const MAX_PENDING = 4096; // beyond this the plug-in is gone or stuck: drop new messages
  const pending = [];
  let sending = false;

  function pump() {
    if (sending || pending.length === 0) return;
    sending = true;
    const body = pending.shift();
    let request;
    try {
      request = fetch(endpoint, {
        method: 'POST',
        body,
        headers: { 'Content-Type': 'application/json' },
        cache: 'no-store',
      });
    } catch (e) {
      request = Promise.reject(e);
    }
    request.catch(() => {}).then(() => {
      sending = false;
      pump();
    });
  }

  transport.attach(text => {
    if (pending.length >= MAX_PENDING) return;
    pending.push(text);
    pump();
  });

  const source = new EventSource(endpoint);
  source.onmessage = event => {
    const data = String(event.data);
    const split = data.indexOf('\n');
    if (split < 0) return;
    let eventId;
    try {
      eventId = JSON.parse(data.slice(0, split));
    } catch (e) {
      return;
    }
    if (typeof eventId !== 'string') return;
    transport.deliver(eventId, data.slice(split + 1));
  };
})();
