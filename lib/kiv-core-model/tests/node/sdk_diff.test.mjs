// Differential test against the providers' official SDKs: the same event
// streams go to each SDK's own stream accumulator and to our decoder.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { readTranscript, transcriptNames, viaOurs, viaSdk, withLineEnds } from './sdk_harness.mjs';

const protocols = ['openai_chat', 'openai_responses', 'anthropic_messages'];

for (const protocol of protocols) {
  for (const name of transcriptNames(protocol)) {
    const lf = readTranscript(protocol, name);

    test(`${protocol}/${name}: SDK and decoder agree on text, tool calls and usage`, async () => {
      for (const [ending, body] of [['LF', lf], ['CR LF', withLineEnds(lf, '\r\n')]]) {
        const sdk = await viaSdk(protocol, body);
        const ours = viaOurs(protocol, body);
        assert.equal(sdk.ok, true, `SDK failed with ${ending}: ${sdk.error}`);
        assert.equal(ours.ok, true, `decoder failed with ${ending}: ${JSON.stringify(ours.failure)}`);
        assert.deepEqual(ours.reply, sdk.reply, `${ending} line ends`);
      }
    });

    test(`${protocol}/${name}: CR CR LF and a missing last blank line decode the same`, () => {
      const expected = viaOurs(protocol, lf);
      const noBlank = Buffer.from(lf.toString('utf8').trimEnd(), 'utf8');
      assert.deepEqual(viaOurs(protocol, withLineEnds(lf, '\r\r\n')), expected);
      assert.deepEqual(viaOurs(protocol, noBlank), expected);
    });
  }
}

// Streams the SDKs accept and our decoder refuses on purpose: it confirms
// completion explicitly and reads event fields more narrowly than the
// event-stream standard. If an SDK changes its mind, this list is the place
// to look again.
const text = (protocol) => readTranscript(protocol, 'text.sse').toString('utf8');
const cut = (protocol, keep) => text(protocol).split('\n\n').slice(0, keep).join('\n\n') + '\n\n';
// The JSON reader's own text, which always names the position.
const readerError = / at line \d+ column \d+$/;
const divergences = [
  ['CR-only line ends (chat)', 'openai_chat', withLineEnds(readTranscript('openai_chat', 'text.sse'), '\r'), /^trailing characters at line 1 column \d+$/],
  ['CR-only line ends (responses)', 'openai_responses', withLineEnds(readTranscript('openai_responses', 'text.sse'), '\r'), /^stream ended without completion$/],
  ['CR-only line ends (messages)', 'anthropic_messages', withLineEnds(readTranscript('anthropic_messages', 'text.sse'), '\r'), /^stream ended without completion$/],
  ['chat finish_reason "length"', 'openai_chat', text('openai_chat').replace('"finish_reason":"stop"', '"finish_reason":"length"'), /^stream ended without completion$/],
  ['messages stop_reason "max_tokens"', 'anthropic_messages', text('anthropic_messages').replace('"stop_reason":"end_turn"', '"stop_reason":"max_tokens"'), /^stream ended without completion$/],
  ['responses stream cut before response.completed', 'openai_responses', cut('openai_responses', 8), /^stream ended without completion$/],
  ['responses "response.incomplete"', 'openai_responses',
    text('openai_responses')
      .replace('event: response.completed', 'event: response.incomplete')
      .replace('"type":"response.completed"', '"type":"response.incomplete"')
      .replace('"status":"completed","error":null,"incomplete_details":null', '"status":"incomplete","error":null,"incomplete_details":{"reason":"max_output_tokens"}'),
    /^response incomplete: max_output_tokens$/],
  ['messages "data:" without a blank', 'anthropic_messages', text('anthropic_messages').replace(/^data: /gm, 'data:'), readerError],
  ['responses payload split over two data lines', 'openai_responses', text('openai_responses').replace('"delta":"Hel",', '"delta":"Hel",\ndata: '), readerError],
  ['messages payload split over two data lines', 'anthropic_messages', text('anthropic_messages').replace('"text":"Hello"}', '"text":"Hello"\ndata: }'), readerError],
];

for (const [what, protocol, body, message] of divergences) {
  test(`deliberate difference: ${what}`, async () => {
    const bytes = Buffer.isBuffer(body) ? body : Buffer.from(body, 'utf8');
    const sdk = await viaSdk(protocol, bytes);
    const ours = viaOurs(protocol, bytes);
    assert.equal(sdk.ok, true, `SDK now refuses: ${sdk.error}`);
    assert.equal(ours.ok, false);
    assert.equal(ours.failure.kind, 'InvalidReply');
    assert.match(ours.failure.message, message);
  });
}

// Cut streams that neither side accepts.
for (const [protocol, keep] of [['openai_chat', 4], ['anthropic_messages', 6]]) {
  test(`${protocol}: a stream cut before completion fails on both sides`, async () => {
    const body = Buffer.from(cut(protocol, keep), 'utf8');
    assert.equal((await viaSdk(protocol, body)).ok, false);
    assert.deepEqual(viaOurs(protocol, body).failure, {
      kind: 'InvalidReply',
      message: 'stream ended without completion',
    });
  });
}
