// Replays one event-stream body to an official SDK's stream accumulator over
// a loopback HTTP server, and the same bytes to our decoder through the
// kiv-core-model-decode tool; both answers are reduced to text, tool calls
// and usage so they can be compared.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';

import Anthropic from '@anthropic-ai/sdk';
import OpenAI from 'openai';

export const transcriptsDir = new URL('../transcripts/', import.meta.url).pathname;

export function readTranscript(protocol, name) {
  return fs.readFileSync(path.join(transcriptsDir, protocol, name));
}

export function transcriptNames(protocol) {
  return fs.readdirSync(path.join(transcriptsDir, protocol)).filter((f) => f.endsWith('.sse')).sort();
}

// LF-ended text with its line ends rewritten.
export function withLineEnds(bytes, ending) {
  return Buffer.from(bytes.toString('utf8').replace(/\n/g, ending), 'utf8');
}

async function withServer(body, fn) {
  const server = http.createServer((req, res) => {
    req.resume();
    req.on('end', () => {
      res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache' });
      res.end(body);
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  try {
    return await fn(`http://127.0.0.1:${port}`);
  } finally {
    server.closeAllConnections?.();
    await new Promise((resolve) => server.close(resolve));
  }
}

const clientOptions = (baseURL) => ({ apiKey: 'test-key', baseURL, maxRetries: 0, timeout: 10000 });

async function chatSdk(baseURL) {
  const client = new OpenAI(clientOptions(baseURL));
  const stream = client.chat.completions.stream({
    model: 'test-model',
    messages: [{ role: 'user', content: 'hi' }],
    stream_options: { include_usage: true },
  });
  const completion = await stream.finalChatCompletion();
  const message = completion.choices[0].message;
  return {
    text: message.content ?? '',
    tool_calls: (message.tool_calls ?? []).map((c) => ({
      id: c.id,
      name: c.function.name,
      arguments: c.function.arguments,
    })),
    usage: completion.usage
      ? {
          prompt_tokens: completion.usage.prompt_tokens,
          completion_tokens: completion.usage.completion_tokens,
          total_tokens: completion.usage.total_tokens,
        }
      : null,
  };
}

async function responsesSdk(baseURL) {
  const client = new OpenAI(clientOptions(baseURL));
  const stream = client.responses.stream({ model: 'test-model', input: 'hi' });
  const response = await stream.finalResponse();
  let text = '';
  const toolCalls = [];
  for (const item of response.output ?? []) {
    if (item.type === 'message') {
      for (const part of item.content ?? []) if (part.type === 'output_text') text += part.text;
    } else if (item.type === 'function_call') {
      toolCalls.push({ id: item.call_id, name: item.name, arguments: item.arguments });
    }
  }
  const usage = response.usage
    ? {
        prompt_tokens: response.usage.input_tokens,
        completion_tokens: response.usage.output_tokens,
        total_tokens: response.usage.input_tokens + response.usage.output_tokens,
      }
    : null;
  return { text, tool_calls: toolCalls, usage };
}

async function messagesSdk(baseURL) {
  const client = new Anthropic(clientOptions(baseURL));
  const stream = client.messages.stream({
    model: 'test-model',
    max_tokens: 64,
    messages: [{ role: 'user', content: 'hi' }],
  });
  const message = await stream.finalMessage();
  let text = '';
  const toolCalls = [];
  for (const block of message.content) {
    if (block.type === 'text') text += block.text;
    if (block.type === 'tool_use') toolCalls.push({ id: block.id, name: block.name, input: block.input });
  }
  const { input_tokens: prompt, output_tokens: completion } = message.usage;
  return {
    text,
    tool_calls: toolCalls,
    usage: { prompt_tokens: prompt, completion_tokens: completion, total_tokens: prompt + completion },
  };
}

const sdks = { openai_chat: chatSdk, openai_responses: responsesSdk, anthropic_messages: messagesSdk };

// { ok: true, reply } or { ok: false, error } from the SDK.
export async function viaSdk(protocol, body) {
  try {
    return { ok: true, reply: await withServer(body, sdks[protocol]) };
  } catch (error) {
    return { ok: false, error: String(error?.message ?? error) };
  }
}

// { ok: true, reply } or { ok: false, failure: { kind, message } } from our decoder.
export function viaOurs(protocol, body) {
  const tool = process.env.KIV_MODEL_DECODE_TOOL;
  if (!tool) throw new Error('KIV_MODEL_DECODE_TOOL is not set');
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kiv-sdk-diff-'));
  try {
    const file = path.join(dir, 'body.sse');
    fs.writeFileSync(file, body);
    const out = execFileSync(tool, [protocol, 'sse', file], { encoding: 'utf8', timeout: 10000 });
    const result = JSON.parse(out);
    if (result.ok && protocol === 'anthropic_messages') {
      // The SDK hands tool input over parsed; compare like with like.
      result.reply.tool_calls = result.reply.tool_calls.map((c) => ({
        id: c.id,
        name: c.name,
        input: JSON.parse(c.arguments),
      }));
    }
    if (result.ok) delete result.reply.reasoning;
    return result;
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}
