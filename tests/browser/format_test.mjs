// How the inspector's page writes bodies and sizes, outside a browser.
//   node --test format_test.mjs
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { bytes, hexDump, indentJSON, keptBytes, networkApplied, networkFigures, prettyBody, rate } from '../../tools/local_gateway/inspector_page/format.mjs';

// Re-indenting changes only the white space between tokens: the text without it is the
// text as sent without it, and it still parses to the same value.
test('re-indented JSON keeps every token as it was sent', () => {
  const cases = [
    '{"a":1,"b":[1,2,{"c":null}]}',
    '{"z":1,"2":2,"a":3}', // key order as sent, not as JavaScript would sort it
    '[1.0, 1e400, -0, 12345678901234567890]', // numbers as written, not rounded
    '{"s":"a\\"b\\\\","t":"\\\\","u":"\\u00e9 \\ud83d\\ude00","v":"{[,:]}"}',
    '{"empty":{},"none":[],"spaced":{  },"deep":[[[]]]}',
    '  {\n\t"a" :\r\n 1 }  ',
    '"just a string"',
    '[]',
  ];
  for (const text of cases) {
    const shown = indentJSON(text);
    assert.deepEqual(JSON.parse(shown), JSON.parse(text), text);
    const tokens = (t) => t.replace(/("(?:[^"\\]|\\.)*")|\s+/g, (m, s) => s ?? '');
    assert.equal(tokens(shown), tokens(text), text);
  }
  assert.equal(indentJSON('{"a":[1,2],"b":{}}'), '{\n  "a": [\n    1,\n    2\n  ],\n  "b": {}\n}');
});

test('only whole JSON objects and arrays are re-indented', () => {
  for (const text of ['{"a":', '{"a":1}x', 'plain text', '42', '"quoted"', '<script>{"a":1}</script>', ''])
    assert.equal(prettyBody(text), text, text);
  assert.equal(prettyBody('[1]'), '[\n  1\n]');
});

test('a body that is not UTF-8 is dumped in hex, at most 2 KiB of it', () => {
  const raw = Buffer.from([0xff, 0xfe, 0x00, 0x41, 0xc3, 0x28, 0x80, 0x0a, ...Buffer.from('0123456789')]);
  assert.equal(
    hexDump(raw.toString('base64')),
    '00000000  ff fe 00 41 c3 28 80 0a  30 31 32 33 34 35 36 37  ...A.(..01234567\n' +
      '00000010  38 39                                             89',
  );
  const long = Buffer.alloc(5000, 0x80).toString('base64');
  assert.equal(hexDump(long).split('\n').length, 2048 / 16);
  assert.equal(hexDump('not base64!'), '');
});

test('kept bytes and sizes', () => {
  assert.equal(keptBytes({ text: 'é€😀' }), 2 + 3 + 4);
  for (const n of [0, 1, 2, 3, 4, 65536]) assert.equal(keptBytes({ base64: Buffer.alloc(n).toString('base64') }), n);
  assert.equal(bytes(1), '1 byte');
  assert.equal(bytes(1023), '1023 bytes');
  assert.equal(bytes(65536), '64.0 KiB (65536 bytes)');
  assert.equal(bytes(1 << 20), '1.0 MiB (1048576 bytes)');
});

test('network conditions: rates in bytes of 1000, figures in a line', () => {
  const cases = [[null, 'unthrottled'], [1, '1 B/s'], [999, '999 B/s'], [1800, '1.8 kB/s'], [84375, '84.4 kB/s'],
                 [125000, '125 kB/s'], [1012500, '1.01 MB/s'], [6250000, '6.25 MB/s']];
  for (const [r, text] of cases) assert.equal(rate(r), text, String(r));
  const bad = { preset: 'very-bad-network', down: 125000, up: 125000, latency_ms: 1000, jitter_ms: 0, reset_share: 0.1 };
  assert.equal(networkFigures(bad), '125 kB/s down, 125 kB/s up, 1000 ms, 10% reset');
  const gsm = { preset: null, down: 1800, up: null, latency_ms: 350, jitter_ms: 200, reset_share: 0 };
  assert.equal(networkFigures(gsm), '1.8 kB/s down, unthrottled up, 350 ms ± 200 ms');
  assert.equal(networkApplied({ ...bad, delay_ms: 1000, reset: true }),
               'very-bad-network: 125 kB/s down, 125 kB/s up, 1000 ms, 10% reset; held 1000 ms, then reset by it');
  assert.equal(networkApplied({ ...gsm, delay_ms: 211, reset: false }), 'custom: 1.8 kB/s down, unthrottled up, 350 ms ± 200 ms; held 211 ms');
});
