// The page-side bridge object, run as a back end runs it: before any page script, in a fresh window.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import vm from 'node:vm';

const source = readFileSync(new URL('../../editor/bridge.js', import.meta.url), 'utf8');

function freshWindow() {
  const errors = [];
  const window = vm.createContext({ console: { error: e => errors.push(e) } });
  window.window = window;
  vm.runInContext(source, window);
  return { window, errors, juce: window.__JUCE__ };
}

test('emitEvent sends one {eventId, payload} message through the attached transport', () => {
  const { juce } = freshWindow();
  const sent = [];

  juce.backend.emitEvent('kv_set', { id: 'speed', value: 4 }); // no transport yet: dropped
  juce.transport.attach(text => sent.push(text));

  const cases = [
    [['kv_set', { id: 'speed', value: 4 }], '{"eventId":"kv_set","payload":{"id":"speed","value":4}}'],
    [['kv_gesture', { id: 'speed', on: true }], '{"eventId":"kv_gesture","payload":{"id":"speed","on":true}}'],
    [['kv_open_site', {}], '{"eventId":"kv_open_site","payload":{}}'],
    [['kv_open_site'], '{"eventId":"kv_open_site"}'],
  ];
  for (const [args] of cases) juce.backend.emitEvent(...args);
  assert.deepEqual(sent, cases.map(([, text]) => text));
});

test('delivered events reach every listener of that name, in order, parsed', () => {
  const { juce, errors } = freshWindow();
  const got = [];
  juce.backend.addEventListener('kv_state', s => got.push(['first', s]));
  juce.backend.addEventListener('kv_state', () => { throw new Error('page bug'); });
  juce.backend.addEventListener('kv_state', s => got.push(['third', s]));
  juce.backend.addEventListener('other', s => got.push(['other', s]));

  juce.transport.deliver('kv_state', '{"params":{"on":1.0},"knocks":3}');
  assert.deepEqual(JSON.parse(JSON.stringify(got)), [
    ['first', { params: { on: 1 }, knocks: 3 }],
    ['third', { params: { on: 1 }, knocks: 3 }],
  ]);
  assert.equal(errors.length, 1); // the throwing listener is reported, the others still run
});

test('bad or unheard deliveries change nothing', () => {
  const { juce } = freshWindow();
  const got = [];
  juce.transport.deliver('kv_state', '{"early":true}'); // nobody listens yet: not queued
  const handle = juce.backend.addEventListener('kv_state', s => got.push(s));

  for (const [eventId, text] of [['kv_state', 'not json'], ['kv_state', ''], ['KV_STATE', '{}'], ['kv_other', '{}']])
    juce.transport.deliver(eventId, text);
  assert.deepEqual(got, []);

  juce.transport.deliver('kv_state', '{"late":true}');
  juce.backend.removeEventListener(handle);
  juce.transport.deliver('kv_state', '{"removed":true}');
  assert.deepEqual(JSON.parse(JSON.stringify(got)), [{ late: true }]);
});

test('running the script again keeps the object the page already holds', () => {
  const { window, juce } = freshWindow();
  const backend = juce.backend;
  vm.runInContext(source, window);
  assert.equal(window.__JUCE__.backend, backend);
  assert.throws(() => { 'use strict'; backend.emitEvent = null; });
});
