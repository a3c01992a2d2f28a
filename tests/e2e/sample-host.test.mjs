// The sample host on its own socket, spoken to frame by frame: the tests and the
// demo lean on it, so its answers and its handling of bad input are checked here.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, rmSync } from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import {
  assertStoppedCleanly,
  hostPath,
  scaled,
  signalsReachHandlers,
  socketPathLimit,
  startHost,
  stopWithSigterm,
  temporaryFolder,
  withTimeout,
} from './harness.mjs';

function frame(payload) {
  const body = Buffer.from(typeof payload === 'string' ? payload : JSON.stringify(payload));
  const header = Buffer.alloc(4);
  header.writeUInt32BE(body.length);
  return Buffer.concat([header, body]);
}

// A connection that cuts what it reads into frames and hands out their text.
async function connect(socketPath) {
  const socket = net.createConnection(socketPath);
  await withTimeout(new Promise((resolve, reject) => {
    socket.once('connect', resolve);
    socket.once('error', reject);
  }), scaled(5000), 'connect');
  let buffer = Buffer.alloc(0);
  const replies = [];
  const waiting = [];
  const closed = new Promise((resolve) => socket.once('close', resolve));
  socket.on('error', () => {});
  socket.on('data', (chunk) => {
    buffer = Buffer.concat([buffer, chunk]);
    while (buffer.length >= 4 && buffer.length >= 4 + buffer.readUInt32BE(0)) {
      const length = buffer.readUInt32BE(0);
      replies.push(buffer.subarray(4, 4 + length).toString('utf8'));
      buffer = buffer.subarray(4 + length);
    }
    while (waiting.length > 0 && replies.length > 0) waiting.shift()(replies.shift());
  });
  const nextText = () => withTimeout(
    replies.length > 0 ? Promise.resolve(replies.shift()) : new Promise((resolve) => waiting.push(resolve)),
    scaled(5000),
    'reply',
  );
  return {
    write: (bytes) => socket.write(bytes),
    nextText,
    next: async () => JSON.parse(await nextText()),
    closed: () => withTimeout(closed, scaled(5000), 'close by the host'),
    end: () => socket.destroy(),
  };
}

describe('sample host', { timeout: scaled(30_000) }, () => {
  let host;
  before(async () => {
    host = await startHost();
  });
  after(async () => {
    assertStoppedCleanly(await host.stop(), host.stderr());
  });

  test('answers each request by id', async () => {
    const cases = [
      [{ id: 1, method: 'register', params: { name: 'x' } }, { id: 1, result: {} }],
      [
        { id: 2, method: 'call_tool', params: { name: 'add', arguments: { a: 1, b: 2 } } },
        { id: 2, result: { content: [{ type: 'text', text: '3' }], isError: false } },
      ],
      [
        { id: 18446744073709551615n, method: 'call_tool', params: { name: 'echo', arguments: { k: [1, 'v'] } } },
        { id: 18446744073709551615n, result: { content: [{ type: 'text', text: { k: [1, 'v'] } }], isError: false } },
      ],
      [
        { id: 4, method: 'call_tool', params: { name: 'wire_error', arguments: {} } },
        { id: 4, error: { code: -32603, message: 'The sample host refused this call.' } },
      ],
      [
        { id: 5, method: 'call_tool', params: { name: 'nope', arguments: {} } },
        { id: 5, error: { code: -32601, message: 'Unknown tool: nope' } },
      ],
      [{ id: 6, method: 'call_tool', params: {} }, { id: 6, error: { code: -32602, message: 'call_tool needs a tool name' } }],
      [{ id: 7, method: 'List_Tools', params: {} }, { id: 7, error: { code: -32601, message: 'Unknown method: List_Tools' } }],
    ];
    // JSON.stringify cannot write a BigInt, and the id must be exact.
    const text = (value) => JSON.stringify(value, (_, v) => (typeof v === 'bigint' ? `#${v}#` : v)).replace(/"#(\d+)#"/g, '$1');
    const connection = await connect(host.socketPath);
    try {
      for (const [request, reply] of cases) {
        connection.write(frame(text(request)));
        const gotText = await connection.nextText();
        const got = JSON.parse(gotText);
        if (typeof request.id === 'bigint') {
          // JSON.parse would round the id: it is looked for in the text. The echoed
          // arguments are compared as JSON.
          assert.match(gotText, new RegExp(`"id":${request.id}[,}]`));
          got.result.content[0].text = JSON.parse(got.result.content[0].text);
          assert.deepEqual({ ...got, id: 0 }, { ...reply, id: 0 });
        } else {
          assert.deepEqual(got, reply);
        }
      }
    } finally {
      connection.end();
    }
  });

  test('lists its tools with object schemas', async () => {
    const connection = await connect(host.socketPath);
    try {
      connection.write(frame({ id: 9, method: 'list_tools', params: {} }));
      const reply = await connection.next();
      assert.deepEqual(reply.result.tools.map((t) => t.name), ['echo', 'add', 'fail', 'wire_error']);
      for (const tool of reply.result.tools) assert.equal(tool.inputSchema.type, 'object');
    } finally {
      connection.end();
    }
  });

  test('pipelined requests, split and merged, are answered in order', async () => {
    const connection = await connect(host.socketPath);
    try {
      const requests = Array.from({ length: 50 }, (_, i) =>
        frame({ id: i, method: 'call_tool', params: { name: 'add', arguments: { a: i, b: i } } }),
      );
      const bytes = Buffer.concat(requests);
      // One merged write for the first half, then the rest three bytes at a time.
      const middle = Math.floor(bytes.length / 2);
      connection.write(bytes.subarray(0, middle));
      for (let at = middle; at < bytes.length; at += 3) connection.write(bytes.subarray(at, at + 3));
      for (let i = 0; i < 50; i++) {
        const reply = await connection.next();
        assert.equal(reply.id, i);
        assert.equal(reply.result.content[0].text, String(2 * i));
      }
    } finally {
      connection.end();
    }
  });

  test('skips frames that are not requests and drops a connection with an oversize header', async () => {
    const connection = await connect(host.socketPath);
    connection.write(frame('not json'));
    connection.write(frame({ method: 'register', params: {} }));
    connection.write(frame({ id: 1, method: 'register', params: {} }));
    assert.deepEqual(await connection.next(), { id: 1, result: {} });

    connection.write(Buffer.from([0x00, 0x10, 0x00, 0x01]));  // 1048577 bytes announced
    await connection.closed();

    // The host goes on serving others.
    const next = await connect(host.socketPath);
    try {
      next.write(frame({ id: 2, method: 'register', params: {} }));
      assert.deepEqual(await next.next(), { id: 2, result: {} });
    } finally {
      next.end();
    }
  });
});

describe('sample host socket path', { timeout: scaled(30_000) }, () => {
  // A path of exactly `length` bytes in a new folder.
  function pathOfLength(folder, length) {
    const name = 'h'.repeat(length - folder.length - 1);
    assert.ok(name.length > 0, `the temporary folder ${folder} is too long for this test`);
    return path.join(folder, name);
  }

  // Runs the host on `socketPath` until it ends, or until it listens and is stopped;
  // resolves with its exit and stderr.
  async function run(socketPath) {
    const child = spawn(hostPath, [socketPath], { stdio: ['ignore', 'ignore', 'pipe'] });
    let stderr = '';
    const listening = new Promise((resolve) => {
      child.stderr.on('data', (chunk) => {
        stderr += chunk;
        if (stderr.includes('listening on')) resolve();
      });
    });
    const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve(code ?? signal)));
    try {
      const listened = await withTimeout(
        Promise.race([exited.then(() => false), listening.then(() => true)]), scaled(10_000), 'sample host');
      const outcome = listened ? await stopWithSigterm(child, exited, 'sample host stop') : await exited;
      return { outcome, stderr };
    } finally {
      child.kill('SIGKILL');
    }
  }

  test('listens on a path of 103 bytes and refuses one of 104, as the bridge does', async () => {
    const folder = temporaryFolder();
    try {
      const longest = await run(pathOfLength(folder, socketPathLimit));
      assertStoppedCleanly(longest.outcome, longest.stderr);
      assert.match(longest.stderr, /listening on/);

      const tooLong = pathOfLength(folder, socketPathLimit + 1);
      const refused = await run(tooLong);
      assert.equal(refused.outcome, 1, refused.stderr);
      assert.equal(refused.stderr,
        `pellarin-sample-host: ${tooLong}: the path is 104 bytes long; pellarin-mcp accepts at most 103\n`);
    } finally {
      rmSync(folder, { recursive: true, force: true });
    }
  });
});

// Only where a signal reaches the host's handler whenever it is sent: in the
// ThreadSanitizer build the runtime may hold a SIGTERM back for ever, and this test
// would time the runtime, not the host (see signalsReachHandlers). Not defined there,
// rather than skipped, so that no total counts it as passed.
if (signalsReachHandlers) {
  describe('sample host stopped early', { timeout: scaled(120_000) }, () => {
    // SIGTERM sent the moment the socket file appears, before the host says it listens:
    // whenever the signal lands, the host either dies before binding or stops cleanly,
    // and no socket file is left behind for the next start to trip over. The moment
    // between binding and handling the signal is short, so it takes many tries to land
    // in it.
    test('leaves no socket file behind, however early SIGTERM comes', async () => {
      const folder = temporaryFolder();
      try {
        const tries = 60;
        const leftBehind = [];
        for (let i = 0; i < tries; i++) {
          const socketPath = path.join(folder, `early-${i}.sock`);
          const child = spawn(hostPath, [socketPath], { stdio: ['ignore', 'ignore', 'pipe'] });
          child.stderr.resume();
          const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve(code ?? signal)));
          // A busy wait on purpose: anything slower would let the host reach io.run() first.
          const deadline = Date.now() + scaled(10_000);
          while (!existsSync(socketPath) && Date.now() < deadline) {
            // spin
          }
          child.kill('SIGTERM');
          const outcome = await withTimeout(exited, scaled(10_000), 'sample host').finally(() => child.kill('SIGKILL'));
          assert.ok(outcome === 0 || outcome === 'SIGTERM', `try ${i}: ${outcome}`);
          if (existsSync(socketPath)) leftBehind.push(i);
        }
        assert.deepEqual(leftBehind, [], `socket files left behind after ${leftBehind.length} of ${tries} early stops`);
      } finally {
        rmSync(folder, { recursive: true, force: true });
      }
    });
  });
}
