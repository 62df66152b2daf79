// What the panel's tests share: the virtual controller and the panel as child
// processes, each stopped by its own process id, and raw HTTP requests whose
// headers (Host among them) the test chooses.
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import http from 'node:http';
import readline from 'node:readline';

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

// `dcaxis ui --no-browser`; resolves once it has printed its address.
export class Panel {
  static async start(device, options = {}) {
    const panel = new Panel();
    const args = ['ui', '--no-browser', '-d', device, ...(options.args || [])];
    panel.child = spawn(process.env.DCAXIS, args, { stdio: ['ignore', 'pipe', 'pipe'], cwd: options.cwd });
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
  async stop(signal = 'SIGTERM') {
    if (this.child.exitCode !== null) return this.child.exitCode;
    this.child.kill(signal);
    const [code] = await once(this.child, 'exit');
    return code;
  }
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
  const [hostname, port] = authority.split(':');
  return new Promise((resolve, reject) => {
    const found = [];
    const req = http.get({ hostname, port, path: '/api/events', headers: { Cookie: `dcaxis_token=${token}` } }, (res) => {
      let text = '';
      res.on('data', (chunk) => {
        text += chunk;
        let end;
        while ((end = text.indexOf('\n\n')) >= 0) {
          const block = text.slice(0, end);
          text = text.slice(end + 2);
          const event = block.match(/^event: (.*)$/m);
          const data = block.match(/^data: (.*)$/m);
          if (event && event[1] === name) found.push(JSON.parse(data[1]));
          if (found.length >= count) {
            req.destroy();
            resolve(found);
            return;
          }
        }
      });
    });
    req.on('error', (error) => { if (found.length < count) reject(error); });
  });
}
