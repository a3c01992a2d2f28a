// The demo's MCP client: starts pellarin-mcp against a host that is already
// listening, goes through initialize, tools/list and a few tool calls, and prints
// every message both ways.
//
//   node tests/e2e/demo-client.mjs SOCKET_PATH
//
// PELLARIN_MCP_BINARY names the bridge (default: the release build).
import { connectClient, requestTimeout } from './harness.mjs';

const socketPath = process.argv[2];
if (!socketPath) {
  console.error('usage: node demo-client.mjs SOCKET_PATH');
  process.exit(2);
}

const options = { timeout: requestTimeout };

// JSON on as few lines as reads well: whatever fits the line stays on one.
function pretty(value, indent = '      ', width = 100) {
  const flat = JSON.stringify(value);
  if (indent.length + flat.length <= width || value === null || typeof value !== 'object') return indent + flat;
  const inner = indent + '  ';
  const items = Array.isArray(value)
    ? value.map((item) => pretty(item, inner, width))
    : Object.entries(value).map(([key, item]) => {
        const line = pretty(item, inner, width).slice(inner.length);
        return `${inner}${JSON.stringify(key)}: ${line}`;
      });
  const [open, close] = Array.isArray(value) ? ['[', ']'] : ['{', '}'];
  return `${indent}${open}\n${items.join(',\n')}\n${indent}${close}`;
}

function show(direction, message) {
  const arrow = direction === 'out' ? 'client  -> bridge' : 'bridge  -> client';
  let what;
  if ('method' in message) what = 'id' in message ? `request ${message.id}: ${message.method}` : `notification: ${message.method}`;
  else what = 'error' in message ? `error for ${message.id}` : `result for ${message.id}`;
  console.log(`  ${arrow}   ${what}`);
  const body = message.params ?? message.result ?? message.error;
  if (body !== undefined) console.log(pretty(body));
}

function title(text) {
  console.log(`\n== ${text}`);
}

title('initialize (the bridge registers with the host, then answers)');
const session = await connectClient(socketPath, { name: 'pellarin-demo', onMessage: show });
let failed = false;
try {
  title('tools/list');
  const { tools } = await session.client.listTools({}, options);
  console.log(`  -> ${tools.length} tools: ${tools.map((t) => t.name).join(', ')}`);

  const calls = [
    ['echo', { text: 'Hello from the demo', list: [1, 2.5, true, null] }],
    ['add', { a: 2, b: 40 }],
    ['fail', {}],
    ['wire_error', {}],
  ];
  for (const [name, args] of calls) {
    title(`tools/call ${name}`);
    try {
      const result = await session.client.callTool({ name, arguments: args }, undefined, options);
      const text = result.content.map((item) => item.text).join('');
      console.log(`  -> ${result.isError ? 'tool failure' : 'result'}: ${text}`);
    } catch (error) {
      console.log(`  -> ${error.message}`);
      if (name === 'wire_error') console.log("     (the host's own code and message stay inside the bridge)");
      else failed = true;
    }
  }

  title('ping');
  await session.client.ping(options);
  console.log('  -> pong');
} catch (error) {
  console.error(`demo failed: ${error.stack ?? error}`);
  failed = true;
} finally {
  await session.close();
}
if (session.stderr()) console.error(`bridge stderr: ${session.stderr()}`);
process.exit(failed ? 1 : 0);
