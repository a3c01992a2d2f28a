// Starting and stopping the sample host and the bridge, for the tests and the demo.
// Every wait here has a limit, so a program that hangs fails the caller instead of
// stalling it.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const repository = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');

// Paths of the two programs: the environment, else the release build.
export const bridgePath =
  process.env.PELLARIN_MCP_BINARY || path.join(repository, 'build/release/bridge/pellarin-mcp');
export const hostPath =
  process.env.PELLARIN_SAMPLE_HOST || path.join(repository, 'build/release/host/pellarin-sample-host');

// How many times longer the programs of this build may take than optimised ones
// (the build passes it: sanitizers are 5 to 15 times slower). Every limit of the
// end-to-end tests is scaled by it.
export const timeScale = Number(process.env.PELLARIN_TEST_TIME_SCALE) || 1;
export function scaled(ms) {
  return ms * timeScale;
}

export const requestTimeout = scaled(10_000);

export function withTimeout(promise, ms, what) {
  let timer;
  const limit = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what}: no outcome after ${ms} ms`)), ms);
  });
  return Promise.race([promise, limit]).finally(() => clearTimeout(timer));
}

// g++'s ThreadSanitizer runtime takes the signals a program handles and runs the
// handler at a moment of its own, and now and then never: about 1 in 200 SIGTERMs
// sent to the tsan-built sample host just after it started never reached its
// handler, against none of 2400 in the release build. In that build a test of when
// a signal lands would test the runtime, and a stop by SIGTERM may need SIGKILL.
export const signalsReachHandlers = process.env.PELLARIN_TSAN !== '1';

// How long a program is given to stop after SIGTERM before SIGKILL ends it. Where a
// SIGTERM may be lost, a longer wait would show nothing more.
const stopWait = signalsReachHandlers ? scaled(10_000) : scaled(1_000);

// Stops a child that handles SIGTERM; resolves with `exited`'s outcome (its exit code
// or signal name), which is 'SIGKILL' when the child outlived stopWait.
export async function stopWithSigterm(child, exited, what) {
  if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
  try {
    return await withTimeout(exited, stopWait, what);
  } catch {
    child.kill('SIGKILL');
    return exited;
  }
}

// A stop by stopWithSigterm must end in exit status 0; where the SIGTERM may never
// have arrived, the SIGKILL after it is no fault of the program's.
export function assertStoppedCleanly(outcome, message) {
  if (!signalsReachHandlers && outcome === 'SIGKILL') return;
  assert.equal(outcome, 0, message);
}

// The bridge refuses a socket path of more than 103 bytes.
export const socketPathLimit = 103;

// The temporary directory ($TMPDIR, else /tmp), or /tmp when the socket path made
// in it would be too long for the bridge.
function temporaryBase() {
  const base = tmpdir();
  const longest = path.join(base, 'pellarin-e2e-XXXXXX', 'host.sock');
  return Buffer.byteLength(longest) <= socketPathLimit ? base : '/tmp';
}

// A new folder for sockets; the caller removes it.
export function temporaryFolder() {
  return mkdtempSync(path.join(temporaryBase(), 'pellarin-e2e-'));
}

// Starts the sample host on a socket in a new temporary folder and resolves once it
// listens. stop() ends it with SIGTERM and resolves with its exit code (or signal
// name), for assertStoppedCleanly.
export async function startHost() {
  const folder = temporaryFolder();
  const socketPath = path.join(folder, 'host.sock');
  const child = spawn(hostPath, [socketPath], { stdio: ['ignore', 'ignore', 'pipe'] });
  let stderr = '';
  const exited = new Promise((resolve) => {
    child.on('exit', (code, signal) => resolve(code ?? signal));
    child.on('error', (error) => resolve(`could not start: ${error.message}`));
  });
  const listening = new Promise((resolve, reject) => {
    child.stderr.on('data', (chunk) => {
      stderr += chunk;
      if (stderr.includes('listening on')) resolve();
    });
    exited.then((outcome) => reject(new Error(`sample host ended before listening (${outcome}): ${stderr}`)));
  });
  try {
    await withTimeout(listening, scaled(10_000), 'sample host start');
  } catch (error) {
    child.kill('SIGKILL');
    rmSync(folder, { recursive: true, force: true });
    throw error;
  }

  return {
    socketPath,
    stderr: () => stderr,
    async stop() {
      const outcome = await stopWithSigterm(child, exited, 'sample host stop');
      rmSync(folder, { recursive: true, force: true });
      return outcome;
    },
  };
}

// Starts the bridge with the socket path in its environment and initializes an MCP
// client on it. `onMessage(direction, message)` sees every message both ways.
export async function connectClient(socketPath, { name = 'pellarin-e2e', onMessage } = {}) {
  const transport = new StdioClientTransport({
    command: bridgePath,
    args: [],
    env: { ...process.env, PELLARIN_MCP_SOCKET: socketPath },
    stderr: 'pipe',
  });
  let stderr = '';
  transport.stderr.on('data', (chunk) => {
    stderr += chunk;
  });
  if (onMessage) {
    const send = transport.send.bind(transport);
    transport.send = (message, options) => {
      onMessage('out', message);
      return send(message, options);
    };
    const start = transport.start.bind(transport);
    transport.start = () => {
      const deliver = transport.onmessage;
      transport.onmessage = (message, extra) => {
        onMessage('in', message);
        deliver?.(message, extra);
      };
      return start();
    };
  }
  const client = new Client({ name, version: '1.0.0' });
  await withTimeout(client.connect(transport, { timeout: requestTimeout }), requestTimeout, 'initialize');
  return {
    client,
    stderr: () => stderr,
    close: () => withTimeout(client.close(), scaled(10_000), 'client close'),
  };
}
