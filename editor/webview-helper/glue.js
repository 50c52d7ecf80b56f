// The page's end of the view process's transport, run right after the bridge script in the top
// frame: page events go to the view's script message handler "kivara"; the view hands the
// plug-in's events to window.__JUCE__.transport.deliver itself.
(function () {
  'use strict';

  const transport = window.__JUCE__ && window.__JUCE__.transport;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers.kivara;
  if (!transport || !handler) return;

  transport.attach(text => handler.postMessage(String(text)));
})();
