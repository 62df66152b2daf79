// What the panel's tests share: the virtual controller and the panel as child
// processes, each stopped by its own process id, and raw HTTP requests whose
// headers (Host among them) the test chooses.
//
// The environment names what runs (CTest sets it, see cli/ui/CMakeLists.txt):
//   DCAXIS_CLI       the command that starts the tool, as a JSON list
//                    (["/.../dcaxis"] or ["wine-run.sh", PREFIX, "/.../dcaxis.exe"])
//   DCAXIS_SIM       the native simulator, which gives each controller a pty
//   DCAXIS_SIM_PORT  instead: the port of `dcaxis-sim --serve`, which gives each
//                    controller a COM port of the wine prefix (Windows build)
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import http from 'node:http';
import net from 'node:net';
import readline from 'node:readline';

const TOOL = JSON.parse(process.env.DCAXIS_CLI);
export const UNDER_WINE = 'DCAXIS_SIM_PORT' in process.env;

// Lines of a child's standard output, awaited one at a time in order.
class LineReader {
  constructor(stream) {
    this.lines = [];
    this.waiters = [];
    readline.createInterface({ input: stream }).on('line', (line) => {
      const waiter = this.waiters.shift();
      if (waiter) waiter(line); else this.lines.push(line);
    });
  }
  next() {
    if (this.lines.length) return Promise.resolve(this.lines.shift());
    return new Promise((resolve) => this.waiters.push(resolve));
  }
  async until(pattern) {
    for (;;) {
      const line = await this.next();
      const match = line.match(pattern);
      if (match) return match;
    }
  }
}

// dcaxis-sim with `count` controllers; its control language on stdin.
export class Simulator {
  // `count` controllers, or with `spy` a go-between for the controller at that port.
  static async start(count, spy) {
    if (UNDER_WINE) {
      if (spy) throw new Error('no spy under wine');
      return ServedSimulator.start(count);
    }
    const sim = new Simulator();
    const args = spy ? ['--spy', spy, '--trace', '/dev/null'] : ['--count', String(count)];
    sim.child = spawn(process.env.DCAXIS_SIM, args, { stdio: ['pipe', 'pipe', 'inherit'] });
    sim.out = new LineReader(sim.child.stdout);
    sim.paths = [];
    for (let i = 0; i < count; ++i) sim.paths.push((await sim.out.until(/^controller \d+ (\S+)$/))[1]);
    return sim;
  }
  // One command, one answer line; "N COMMAND" addresses controller N.
  async control(command) {
    this.child.stdin.write(command + '\n');
    return this.out.next();
  }
  // Every frame controller `n` received, as ASCII where it begins with a code.
  async frames(n = 0) {
    const answer = await this.control(`${n} frames`);
    if (!answer.startsWith('ok')) throw new Error(answer);
    const body = answer.slice(2).trim();
    return body ? body.split(' | ').map((hex) => Buffer.from(hex.replace(/ /g, ''), 'hex')) : [];
  }
  async stop() {
    this.child.stdin.end();
    if (this.child.exitCode === null) await once(this.child, 'exit');
  }
}

// The same for the Windows build: each controller is a connection to
// `dcaxis-sim --serve`, which maps it to a COM port of the wine prefix and
// takes that controller's control language.
class ServedSimulator extends Simulator {
  static async start(count) {
    const sim = new ServedSimulator();
    sim.connections = [];
    sim.paths = [];
    for (let i = 0; i < count; ++i) {
      const socket = net.connect({ host: '127.0.0.1', port: Number(process.env.DCAXIS_SIM_PORT) });
      await once(socket, 'connect');
      const connection = { socket, lines: new LineReader(socket) };
      sim.connections.push(connection);
      const greeting = await connection.lines.next();
      if (!greeting.startsWith('ok ')) throw new Error(greeting);
      sim.paths.push(greeting.slice(3));
    }
    return sim;
  }
  async control(command) {
    const addressed = command.match(/^(\d+) (.*)$/);
    const connection = this.connections[addressed ? Number(addressed[1]) : 0];
    connection.socket.write((addressed ? addressed[2] : command) + '\n');
    return connection.lines.next();
  }
  // The end of a connection frees its controller and COM port; the server
  // closes its side only later, so that is not waited for.
  async stop() {
    for (const { socket } of this.connections) socket.destroy();
  }
}

// `dcaxis ui --no-browser` (with `browser`, `dcaxis ui`, in `env`); resolves
// once it has printed its address.
export class Panel {
  static async start(device, options = {}) {
    const panel = new Panel();
    const args = ['ui', ...(options.browser ? [] : ['--no-browser']), '-d', device, ...(options.args || [])];
    panel.child = spawn(TOOL[0], [...TOOL.slice(1), ...args],
      { stdio: ['ignore', 'pipe', 'pipe'], cwd: options.cwd, env: options.env });
    panel.stderr = '';
    panel.child.stderr.on('data', (chunk) => { panel.stderr += chunk; });
    panel.out = new LineReader(panel.child.stdout);
    const url = new URL((await panel.out.until(/^dcaxis ui: (http:\/\/\S+)$/))[1]);
    panel.url = url.href;
    panel.authority = url.host;
    panel.token = url.searchParams.get('token');
    return panel;
  }
  // SIGTERM (or Ctrl-C's SIGINT) to this panel's own process; its exit code.
  // Windows has no SIGTERM: under wine both are Ctrl-C, which wine makes of
  // a SIGINT.
  async stop(signal = 'SIGTERM') {
    if (this.child.exitCode !== null) return this.child.exitCode;
    this.child.kill(UNDER_WINE ? 'SIGINT' : signal);
    const [code] = await once(this.child, 'exit');
    return code;
  }
}

// The tool itself, once: resolves to its exit code and output.
// A browser test's end: the browser closed, the panel ended on SIGTERM as it
// should, and the simulator stopped whatever went wrong before.
export async function endBrowserSession(browser, panel, sim) {
  try {
    if (browser) await browser.close();
    if (panel) assert.equal(await panel.stop(), 0, 'the panel ends cleanly on SIGTERM');
  } finally {
    if (sim) await sim.stop();
  }
}

export async function runTool(args) {
  const child = spawn(TOOL[0], [...TOOL.slice(1), ...args], { stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  child.stdout.on('data', (chunk) => { out += chunk; });
  child.stderr.on('data', (chunk) => { out += chunk; });
  const [code] = await once(child, 'exit');
  return { code, out };
}

// One request with exactly the given headers; resolves to status, headers, body.
export function request(authority, method, path, headers = {}, body) {
  const [hostname, port] = authority.split(':');
  return new Promise((resolve, reject) => {
    const req = http.request({ hostname, port, method, path, headers, setHost: false }, (res) => {
      let text = '';
      res.on('data', (chunk) => { text += chunk; });
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: text }));
    });
    req.on('error', reject);
    if (body !== undefined) req.write(body);
    req.end();
  });
}

export function codeOf(frame) {
  return frame.subarray(0, 4).toString('latin1');
}

// Reads the panel's event stream until `count` events named `name` arrived.
export function events(authority, token, name, count) {
  const found = [];
  return eventWhere(authority, token, name, (event) => {
    found.push(event);
    return found.length >= count;
  }).then(() => found);
}

// Reads one event stream of the panel until an event named `name` for which
// `wanted` holds arrives; resolves to that event. A stream the panel refuses
// (503: too many open) rejects.
export function eventWhere(authority, token, name, wanted) {
  const [hostname, port] = authority.split(':');
  return new Promise((resolve, reject) => {
    let done = false;
    const req = http.get({ hostname, port, path: '/api/events', headers: { Cookie: `dcaxis_token=${token}` } }, (res) => {
      if (res.statusCode !== 200) {
        done = true;
        req.destroy();
        reject(new Error(`the event stream got ${res.statusCode}`));
        return;
      }
      let text = '';
      res.on('data', (chunk) => {
        text += chunk;
        let end;
        while (!done && (end = text.indexOf('\n\n')) >= 0) {
          const block = text.slice(0, end);
          text = text.slice(end + 2);
          const event = block.match(/^event: (.*)$/m);
          const data = block.match(/^data: (.*)$/m);
          if (!event || event[1] !== name) continue;
          const parsed = JSON.parse(data[1]);
          if (!wanted(parsed)) continue;
          done = true;
          req.destroy();
          resolve(parsed);
        }
      });
    });
    req.on('error', (error) => { if (!done) reject(error); });
  });
}
