// The page's end of the view helper's transport, run after the bridge script in a fresh window
// with a stand-in for WebKit's script message handlers.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import vm from 'node:vm';

const bridge = readFileSync(new URL('../../editor/bridge.js', import.meta.url), 'utf8');
const glue = readFileSync(new URL('../../editor/webview-helper/glue.js', import.meta.url), 'utf8');

function freshPage(handlers) {
  const posted = [];
  const window = vm.createContext({ console, JSON });
  window.window = window;
  if (handlers !== undefined) {
    window.webkit = { messageHandlers: handlers === 'kivara' ? { kivara: { postMessage: m => posted.push(m) } } : handlers };
  }
  vm.runInContext(bridge, window);
  vm.runInContext(glue, window);
  return { juce: window.__JUCE__, posted };
}

test('page events go to the kivara handler as the bridge message text, in order', () => {
  const { juce, posted } = freshPage('kivara');
  juce.backend.emitEvent('kv_gesture', { id: 'speed', on: true });
  juce.backend.emitEvent('kv_set', { id: 'speed', value: 5 });
  assert.deepEqual(posted.map(m => typeof m), ['string', 'string']);
  assert.deepEqual(posted.map(m => JSON.parse(m)), [
    { eventId: 'kv_gesture', payload: { id: 'speed', on: true } },
    { eventId: 'kv_set', payload: { id: 'speed', value: 5 } },
  ]);
});

test('events the view delivers reach the listeners', () => {
  const { juce } = freshPage('kivara');
  const got = [];
  juce.backend.addEventListener('kv_state', s => got.push(s));
  juce.transport.deliver('kv_state', '{"knocks": 3}');
  assert.deepEqual(JSON.parse(JSON.stringify(got)), [{ knocks: 3 }]);
});

test('without the handler, or in a plain browser, nothing is attached and nothing throws', () => {
  for (const handlers of [undefined, {}, { other: { postMessage() { throw new Error('wrong handler'); } } }]) {
    const { juce } = freshPage(handlers);
    juce.backend.emitEvent('kv_set', { id: 'speed', value: 1 });
  }
});
