// The real TypeScript MCP client drives pellarin-mcp against the sample host.
//
//   node tests/e2e/bridge.test.mjs
//
// PELLARIN_MCP_BINARY and PELLARIN_SAMPLE_HOST name the two programs (default: the
// release build).
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { McpError } from '@modelcontextprotocol/sdk/types.js';
import { assertStoppedCleanly, connectClient, requestTimeout, scaled, startHost } from './harness.mjs';

const options = { timeout: requestTimeout };

// What the sample host lists, as the client must receive it.
const hostTools = [
  {
    name: 'echo',
    description: 'Answers with its arguments, written as JSON text.',
    inputSchema: { type: 'object', properties: { text: { type: 'string', description: 'Any text' } } },
  },
  {
    name: 'add',
    description: 'Adds two numbers.',
    inputSchema: {
      type: 'object',
      properties: { a: { type: 'number' }, b: { type: 'number' } },
      required: ['a', 'b'],
    },
  },
  {
    name: 'fail',
    description: 'Always fails as a tool: its result is marked as an error.',
    inputSchema: { type: 'object', properties: {} },
  },
  {
    name: 'wire_error',
    description: 'Always fails on the socket: the host answers with an error instead of a result.',
    inputSchema: { type: 'object', properties: {} },
  },
];

const hostWireErrorMessage = 'The sample host refused this call.';

function textOf(result) {
  assert.equal(result.content.length, 1, JSON.stringify(result));
  assert.equal(result.content[0].type, 'text');
  return result.content[0].text;
}

describe('pellarin-mcp with a real MCP client', { timeout: scaled(60_000) }, () => {
  let host;
  let session;

  before(async () => {
    host = await startHost();
    session = await connectClient(host.socketPath);
  });

  after(async () => {
    await session?.close();
    const outcome = await host?.stop();
    assertStoppedCleanly(outcome, `sample host: ${host?.stderr()}`);
  });

  test('initialize names the bridge and offers tools only', () => {
    const { client } = session;
    assert.deepEqual(client.getServerVersion(), { name: 'pellarin', version: '0.1.0' });
    assert.deepEqual(client.getServerCapabilities(), { tools: { listChanged: false } });
    assert.equal(client.getInstructions(), undefined);
  });

  test('tools/list gives the host tools with their schemas, in order', async () => {
    const result = await session.client.listTools({}, options);
    assert.deepEqual(result, { tools: hostTools });
  });

  test('tools/call echo passes the arguments through unchanged', async () => {
    const cases = [
      {},
      { text: 'hello' },
      { text: 'é / ü · 日本 😀', nested: { list: [1, 2.5, -0.25, null, true, 'x'], empty: {} } },
    ];
    for (const args of cases) {
      const result = await session.client.callTool({ name: 'echo', arguments: args }, undefined, options);
      assert.equal(result.isError, false);
      assert.deepEqual(JSON.parse(textOf(result)), args);
    }
  });

  test('tools/call add answers the sum', async () => {
    const cases = [
      [{ a: 2, b: 40 }, '42'],
      [{ a: 0.1, b: 0.2 }, '0.30000000000000004'],
      [{ a: -1.5, b: 1.5 }, '0'],
      [{ a: 1e300, b: 1e300 }, '2e+300'],
    ];
    for (const [args, sum] of cases) {
      const result = await session.client.callTool({ name: 'add', arguments: args }, undefined, options);
      assert.deepEqual(result, { content: [{ type: 'text', text: sum }], isError: false }, JSON.stringify(args));
    }
  });

  test('a tool failure arrives as a result with isError and the host text', async () => {
    const result = await session.client.callTool({ name: 'fail', arguments: {} }, undefined, options);
    assert.deepEqual(result, {
      content: [{ type: 'text', text: 'The fail tool failed, as it always does.' }],
      isError: true,
    });
    const bad = await session.client.callTool({ name: 'add', arguments: { a: 'one' } }, undefined, options);
    assert.equal(bad.isError, true);
    assert.equal(textOf(bad), 'add needs two numbers, a and b');
  });

  test('a wire error becomes -32603 without the host code or message', async () => {
    for (const name of ['wire_error', 'no_such_tool']) {
      const error = await session.client.callTool({ name, arguments: {} }, undefined, options).then(
        () => assert.fail(`${name} succeeded`),
        (e) => e,
      );
      assert.ok(error instanceof McpError, String(error));
      assert.equal(error.code, -32603);
      // The client puts "MCP error -32603: " before the server's message.
      const serverMessage = error.message.replace(/^MCP error -32603: /, '');
      const seen = JSON.stringify({ serverMessage, data: error.data });
      assert.match(serverMessage, /^Internal error/);
      assert.doesNotMatch(seen, /refused|Unknown tool|-32601|-32603/);
    }
  });

  test('ping is answered', async () => {
    assert.deepEqual(await session.client.ping(options), {});
  });

  test('concurrent calls each get their own answer', async () => {
    const calls = Array.from({ length: 32 }, (_, i) =>
      session.client.callTool({ name: 'add', arguments: { a: i, b: 1000 } }, undefined, options),
    );
    calls.push(session.client.listTools({}, options));
    const results = await Promise.all(calls);
    results.slice(0, 32).forEach((result, i) => assert.equal(textOf(result), String(i + 1000)));
    assert.deepEqual(results[32].tools, hostTools);
  });

  test('two bridges share one host', async () => {
    const second = await connectClient(host.socketPath, { name: 'second' });
    try {
      const [mine, theirs] = await Promise.all([
        session.client.callTool({ name: 'add', arguments: { a: 1, b: 2 } }, undefined, options),
        second.client.callTool({ name: 'add', arguments: { a: 3, b: 4 } }, undefined, options),
      ]);
      assert.equal(textOf(mine), '3');
      assert.equal(textOf(theirs), '7');
    } finally {
      await second.close();
    }
    assert.equal(second.stderr(), '');
  });

  test('the bridge writes nothing on standard error', () => {
    assert.equal(session.stderr(), '');
  });
});
