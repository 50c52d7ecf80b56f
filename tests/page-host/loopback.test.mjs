// The page's end of the loopback transport, run after the bridge script in a fresh window with
// a stand-in fetch and EventSource.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import vm from 'node:vm';

const bridge = readFileSync(new URL('../../editor/bridge.js', import.meta.url), 'utf8');
const glue = readFileSync(new URL('../../tools/page-host/loopback.js', import.meta.url), 'utf8');

function freshPage(pathname = '/0123abcd/') {
  const requests = []; // { url, options, settle(ok) }
  const sources = [];
  class EventSource {
    constructor(url) {
      this.url = url;
      sources.push(this);
    }
  }
  const fetch = (url, options) => new Promise((resolve, reject) => {
    requests.push({ url, options, settle: ok => (ok ? resolve({ status: 204 }) : reject(new TypeError('refused'))) });
  });
  const window = vm.createContext({ EventSource, fetch, Promise, console, location: { pathname } });
  window.window = window;
  vm.runInContext(bridge, window);
  vm.runInContext(glue, window);
  return { window, requests, sources, juce: window.__JUCE__ };
}

const settled = () => new Promise(resolve => setImmediate(resolve));

test('events go out as POSTs beside the page, one at a time and in order', async () => {
  const { juce, requests } = freshPage('/0123abcd/index.html');
  juce.backend.emitEvent('kv_gesture', { id: 'speed', on: true });
  juce.backend.emitEvent('kv_set', { id: 'speed', value: 5 });
  juce.backend.emitEvent('kv_gesture', { id: 'speed', on: false });

  const bodies = [];
  for (let i = 0; i < 3; i++) {
    assert.equal(requests.length, i + 1, 'only one request in flight');
    const r = requests[i];
    assert.equal(r.url, '/0123abcd/__kivara__/events');
    assert.equal(r.options.method, 'POST');
    bodies.push(JSON.parse(r.options.body));
    r.settle(i !== 1); // a failed send does not stop the ones after it
    await settled();
  }
  assert.deepEqual(bodies, [
    { eventId: 'kv_gesture', payload: { id: 'speed', on: true } },
    { eventId: 'kv_set', payload: { id: 'speed', value: 5 } },
    { eventId: 'kv_gesture', payload: { id: 'speed', on: false } },
  ]);
  assert.equal(requests.length, 3);
});

test('stream messages reach the bridge as name and payload text', () => {
  const { juce, sources } = freshPage();
  assert.equal(sources.length, 1);
  assert.equal(sources[0].url, '/0123abcd/__kivara__/events');

  const got = [];
  juce.backend.addEventListener('kv_state', s => got.push(['kv_state', s]));
  juce.backend.addEventListener('odd "name"', s => got.push(['odd', s]));

  const cases = [
    '"kv_state"\n{"knocks": 3, "gust": 2.5}',
    '"odd \\"name\\""\n{"n":\n2}',        // a payload sent as several data lines
    'kv_state\n{"knocks": 4}',            // the name is not JSON: ignored
    '7\n{"knocks": 5}',                   // the name is not text: ignored
    '"kv_state"',                         // no payload line: ignored
  ];
  for (const data of cases) sources[0].onmessage({ data });
  assert.deepEqual(JSON.parse(JSON.stringify(got)), [
    ['kv_state', { knocks: 3, gust: 2.5 }],
    ['odd', { n: 2 }],
  ]);
});

test('a page not served under a root path attaches nothing', () => {
  const { juce, requests, sources } = freshPage('/');
  juce.backend.emitEvent('kv_set', { id: 'speed', value: 1 });
  assert.equal(requests.length, 0);
  assert.equal(sources.length, 0);
});
