// Only the panel's own page may drive the controller: every refused request
// is checked against the frames the virtual controller received.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import puppeteer from 'puppeteer-core';
import { Panel, Simulator, UNDER_WINE, codeOf, eventWhere, request, runTool } from './support.mjs';

let sim;
let panel;

before(async () => {
  sim = await Simulator.start(1);
  panel = await Panel.start(sim.paths[0]);
});

after(async () => {
  try {
    if (panel) assert.equal(await panel.stop('SIGINT'), 0, 'the panel ends cleanly on Ctrl-C');
  } finally {
    if (sim) await sim.stop();
  }
});

const MOTION = new Set(['move', 'movr', 'left', 'rigt', 'home', 'zero', 'calb', 'save', 'read', 'stop']);

test('requests from anyone but the panel\'s page are refused and move nothing', async () => {
  const own = `http://${panel.authority}`;
  const cookie = `dcaxis_token=${panel.token}`;
  const [, port] = panel.authority.split(':');
  const right = JSON.stringify({ name: 'right' });
  const cases = [
    { name: 'no token', method: 'POST', path: '/api/command', headers: { Host: panel.authority, Origin: own }, status: 403 },
    { name: 'a wrong token', method: 'POST', path: '/api/command', headers: { Host: panel.authority, Origin: own, Cookie: 'dcaxis_token=' + '0'.repeat(64) }, status: 403 },
    { name: 'the token in the address of a POST, no cookie', method: 'POST', path: `/api/command?token=${panel.token}`, headers: { Host: panel.authority, Origin: 'http://evil.example' }, status: 403 },
    { name: 'a foreign Origin', method: 'POST', path: '/api/command', headers: { Host: panel.authority, Origin: 'http://evil.example', Cookie: cookie }, status: 403 },
    { name: 'a foreign Host (DNS rebinding)', method: 'POST', path: '/api/command', headers: { Host: `evil.example:${port}`, Origin: `http://evil.example:${port}`, Cookie: cookie }, status: 403 },
    { name: 'no Origin on a POST', method: 'POST', path: '/api/command', headers: { Host: panel.authority, Cookie: cookie }, status: 403 },
    { name: 'a cross-site fetch', method: 'POST', path: '/api/command', headers: { Host: panel.authority, Origin: own, Cookie: cookie, 'Sec-Fetch-Site': 'cross-site' }, status: 403 },
    { name: 'a GET that tries to move', method: 'GET', path: '/api/command?name=right', headers: { Host: panel.authority, Cookie: cookie }, status: 405 },
    { name: 'the page without the token', method: 'GET', path: '/', headers: { Host: panel.authority }, status: 403 },
    { name: 'the event stream without the token', method: 'GET', path: '/api/events', headers: { Host: panel.authority }, status: 403 },
    // The token belongs in the printed address only, which turns it into the cookie.
    { name: 'the token in the address of a POST from the page', method: 'POST', path: `/api/command?token=${panel.token}`, headers: { Host: panel.authority, Origin: own }, status: 403 },
    { name: 'the token in the address of an API GET', method: 'GET', path: `/api/info?token=${panel.token}`, headers: { Host: panel.authority }, status: 403 },
    { name: 'the token in the address of a script', method: 'GET', path: `/app.js?token=${panel.token}`, headers: { Host: panel.authority }, status: 403 },
  ];
  assert.equal(await sim.control('clear'), 'ok');
  for (const c of cases) {
    const answer = await request(panel.authority, c.method, c.path, { ...c.headers, 'Content-Type': 'application/json' },
      c.method === 'POST' ? right : undefined);
    assert.equal(answer.status, c.status, `${c.name}: ${answer.body}`);
  }
  // The panel's own request, last: it reaches the controller, so the frames
  // seen are complete up to here.
  const own_stop = await request(panel.authority, 'POST', '/api/command',
    { Host: panel.authority, Origin: own, Cookie: cookie, 'Content-Type': 'application/json' }, JSON.stringify({ name: 'stop' }));
  assert.equal(own_stop.status, 200, own_stop.body);
  const codes = (await sim.frames()).map(codeOf);
  assert.deepEqual(codes.filter((c) => MOTION.has(c)), ['stop'], 'only the panel\'s own command reached the controller');
  assert.ok(codes.includes('gets'), 'the poll loop ran meanwhile');
});

test('bodies that are not what a request takes get 400 and the panel\'s own words', async () => {
  const headers = { Host: panel.authority, Origin: `http://${panel.authority}`, Cookie: `dcaxis_token=${panel.token}`,
    'Content-Type': 'application/json' };
  const cases = [
    { path: '/api/command', body: '[]', words: 'the body is not a JSON object' },
    { path: '/api/command', body: '1', words: 'the body is not a JSON object' },
    { path: '/api/command', body: '"x"', words: 'the body is not a JSON object' },
    { path: '/api/command', body: 'null', words: 'the body is not a JSON object' },
    { path: '/api/command', body: '{"name": 5}', words: 'a command name is needed' },
    { path: '/api/command', body: '{"name"', words: 'the body is not JSON' },
    { path: '/api/settings/apply', body: '{"format_version": 1,\n"serial_number": 1e400}',
      words: 'settings file: line 2: the number 1e400 is out of range; nothing was sent' },
    { path: '/api/settings/apply', body: Buffer.from('{"format_version": 1,\n"\xff": 1}', 'latin1'),
      words: 'settings file: line 2: syntax error while parsing object key - invalid string: ill-formed UTF-8 byte; last read: \'"\\xff\'; expected string literal; nothing was sent' },
  ];
  assert.equal(await sim.control('clear'), 'ok');
  for (const c of cases) {
    const answer = await request(panel.authority, 'POST', c.path, headers, c.body);
    assert.equal(answer.status, 400, `${c.path} ${c.body}: ${answer.status} ${answer.body}`);
    assert.ok(!Object.keys(answer.headers).some((h) => h.startsWith('exception')), JSON.stringify(answer.headers));
    assert.deepEqual(JSON.parse(answer.body), { ok: false, words: c.words });
  }
  const codes = (await sim.frames()).map(codeOf);
  assert.deepEqual(codes.filter((c) => MOTION.has(c) || c.startsWith('s')), [], 'no command and no setting was sent');
});

test('the printed address sets a strict, script-proof cookie', async () => {
  const answer = await request(panel.authority, 'GET', `/?token=${panel.token}`, { Host: panel.authority });
  assert.equal(answer.status, 303);
  assert.equal(answer.headers.location, '/');
  assert.match(answer.headers['set-cookie'][0], new RegExp(`^dcaxis_token=${panel.token}; Path=/; HttpOnly; SameSite=Strict$`));
});

// Windows hands the page to the program for .html files (ShellExecute), not to xdg-open.
test('the page that opens the browser brings it to the panel with the token in its cookie', { skip: UNDER_WINE }, async () => {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'dcaxis-open-'));
  // An xdg-open that writes down what it is given, whole or not at all.
  const record = path.join(work, 'opened');
  fs.writeFileSync(path.join(work, 'xdg-open'), `#!/bin/sh\nprintf '%s' "$*" > '${record}.part' && mv '${record}.part' '${record}'\n`,
    { mode: 0o755 });
  let watcher;
  const opened = new Promise((resolve) => {
    watcher = fs.watch(work, (_, name) => { if (name === 'opened') resolve(fs.readFileSync(record, 'utf8')); });
  });
  const own = await Panel.start('/dev/null/none',
    { browser: true, env: { ...process.env, PATH: `${work}${path.delimiter}${process.env.PATH}` } });
  let browser;
  try {
    const file = await within(10000, opened, 'xdg-open');
    assert.ok(!file.includes(own.token), `xdg-open was given ${file}`);
    const args = ['--headless', '--disable-gpu', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', `--user-data-dir=${path.join(work, 'profile')}`];
    if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
    browser = await puppeteer.launch({ executablePath: process.env.CHROMIUM, headless: false, args });
    const page = await browser.newPage();
    await page.goto(`file://${file}`);
    // The panel's own page, its address without the token.
    await page.waitForFunction((panelAddress) => window.location.href === panelAddress && document.title === 'dcaxis panel',
      { timeout: 20000, polling: 50 }, `http://${own.authority}/`);
    // The page's own requests pass on the cookie alone.
    assert.equal(await page.evaluate(() => fetch('/api/info').then((r) => r.status)), 200);
    const cookies = await page.cookies();
    assert.deepEqual(cookies.map((c) => [c.name, c.value, c.httpOnly, c.sameSite]),
      [['dcaxis_token', own.token, true, 'Strict']]);
  } finally {
    watcher.close();
    if (browser) await browser.close();
    assert.equal(await own.stop(), 0);
  }
  assert.ok(!fs.existsSync(await opened), 'the page outlives the panel');
});

test('without a browser to open, the panel says on a line of its own where the page is and how to open it', { skip: UNDER_WINE }, async () => {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'dcaxis-nobrowser-'));
  // xdg-open as it ends on a machine with no browser.
  fs.writeFileSync(path.join(work, 'xdg-open'), '#!/bin/sh\necho "xdg-open: no method available for opening \'$1\'" >&2\nexit 3\n',
    { mode: 0o755 });
  const own = await Panel.start('/dev/null/none',
    { browser: true, env: { ...process.env, PATH: `${work}${path.delimiter}${process.env.PATH}` } });
  try {
    const wanted = new RegExp(`^dcaxis ui: no browser opened \\(xdg-open ended with exit status 3\\); open ${
      own.url.replace(/[.?]/g, '\\$&')} in a browser on this machine$`, 'm');
    await within(10000, (async () => {
      while (!wanted.test(own.stderr)) await new Promise((resolve) => own.child.stderr.once('data', resolve));
    })(), `the panel's own line (standard error: ${own.stderr})`);
    assert.ok(own.stderr.includes('xdg-open: no method available'), 'the opener\'s own line is left as it is');
  } finally {
    assert.equal(await own.stop(), 0);
  }
});

// Whether anything accepts a connection at host:port.
function reachable(host, port) {
  return new Promise((resolve) => {
    const socket = net.connect({ host, port: Number(port) });
    socket.on('connect', () => { socket.destroy(); resolve(true); });
    socket.on('error', () => resolve(false));
  });
}

test('the panel listens on 127.0.0.1 only unless --listen names another address', async () => {
  // 127.0.0.2 reaches this machine's loopback too: a server bound to every
  // address would answer there.
  const [host, port] = panel.authority.split(':');
  assert.equal(host, '127.0.0.1');
  assert.deepEqual([await reachable('127.0.0.1', port), await reachable('127.0.0.2', port)], [true, false]);
  const other = await Panel.start('/dev/null/none', { args: ['--listen', '127.0.0.2'] });
  try {
    const [otherHost, otherPort] = other.authority.split(':');
    assert.equal(otherHost, '127.0.0.2');
    assert.deepEqual([await reachable('127.0.0.1', otherPort), await reachable('127.0.0.2', otherPort)], [false, true]);
    const info = await request(other.authority, 'GET', '/api/info', { Host: other.authority, Cookie: `dcaxis_token=${other.token}` });
    assert.equal(info.status, 200, info.body);
  } finally {
    assert.equal(await other.stop(), 0);
  }
});

test('the poll rate is kept to 1-100 a second and anything else is refused', async () => {
  const headers = { Host: panel.authority, Origin: `http://${panel.authority}`, Cookie: `dcaxis_token=${panel.token}`,
    'Content-Type': 'application/json' };
  const cases = [
    { body: { rate: 5 }, ok: true, rate: 5 },
    { body: { rate: 0 }, ok: true, rate: 1 },
    { body: { rate: 1000 }, ok: true, rate: 100 },
    { body: { rate: 'fast' }, ok: false },
    { body: {}, ok: false },
  ];
  for (const c of cases) {
    const answer = JSON.parse((await request(panel.authority, 'POST', '/api/rate', headers, JSON.stringify(c.body))).body);
    assert.equal(answer.ok, c.ok, JSON.stringify(c.body));
    if (c.ok) assert.equal(answer.rate, c.rate, JSON.stringify(c.body));
  }
});

// ---- clients that hold on: slow, idle, streaming, not reading --------------------------

// Resolves with `promise`, or fails once `ms` have passed.
function within(ms, promise, what) {
  let timer;
  const late = new Promise((_, reject) => { timer = setTimeout(() => reject(new Error(`${what}: nothing within ${ms} ms`)), ms); });
  return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}

// A raw connection that sends `first`, then `next(i)` every `everyMs` until
// it is closed; `ended` resolves when the panel ends it.
function dribble(authority, first, next, everyMs) {
  const [host, port] = authority.split(':');
  const socket = net.connect({ host, port: Number(port) });
  socket.on('error', () => {});
  socket.resume();
  let sent = 0;
  const timer = setInterval(() => socket.write(next(sent++)), everyMs);
  socket.ended = new Promise((resolve) => socket.on('close', () => { clearInterval(timer); resolve(); }));
  socket.write(first);
  return socket;
}

// An event stream with the token that is read as it comes; resolves to its status.
function eventStream(authority, token, sockets) {
  const [hostname, port] = authority.split(':');
  return new Promise((resolve) => {
    const req = http.get({ hostname, port, path: '/api/events', agent: false, headers: { Cookie: `dcaxis_token=${token}` } }, (res) => {
      res.resume();
      resolve(res.statusCode);
    });
    req.on('socket', (socket) => sockets.push(socket));
    req.on('error', () => resolve(0));
  });
}

// Connections that ask for the page's largest script again and again and
// read none of it: the panel's writes to them stop.
function notReading(authority, token) {
  const [host, port] = authority.split(':');
  const socket = net.connect({ host, port: Number(port) });
  socket.on('error', () => {});
  socket.pause();
  const ask = `GET /uPlot.iife.min.js HTTP/1.1\r\nHost: ${authority}\r\nCookie: dcaxis_token=${token}\r\n\r\n`;
  socket.write(ask.repeat(200));
  return socket;
}

test('slow, idle, streaming and non-reading clients leave the user the panel, and Ctrl-C ends it within a second', async () => {
  const own = await Simulator.start(1);
  const crowded = await Panel.start(own.paths[0]);
  const sockets = [];
  try {
    const { authority, token } = crowded;
    for (let i = 0; i < 40; ++i) {
      sockets.push(dribble(authority, 'GET / HTTP/1.1\r\n', (n) => `X-Slow-${n}: x\r\n`, 500));
      sockets.push(dribble(authority, '', () => '', 60000));  // connects and says nothing
      sockets.push(notReading(authority, token));
    }
    const streams = await within(10000, Promise.all(Array.from({ length: 40 }, () => eventStream(authority, token, sockets))),
      'the event streams');
    assert.ok(streams.every((status) => status === 200 || status === 503), streams.join(' '));
    assert.ok(streams.includes(200), 'streams are served');
    // The user's own requests still go through, one after the other.
    const headers = { Host: authority, Origin: `http://${authority}`, Cookie: `dcaxis_token=${token}`, 'Content-Type': 'application/json' };
    for (let i = 0; i < 3; ++i) {
      const stop = await within(5000, request(authority, 'POST', '/api/command', headers, JSON.stringify({ name: 'stop' })), 'a stop command');
      assert.equal(stop.status, 200, stop.body);
      assert.equal(JSON.parse(stop.body).ok, true, stop.body);
      const page = await within(5000, request(authority, 'GET', `/?token=${token}`, { Host: authority }), 'the page');
      assert.equal(page.status, 303);
    }
    const started = Date.now();
    assert.equal(await crowded.stop('SIGINT'), 0, 'the panel ends cleanly on Ctrl-C');
    const took = Date.now() - started;
    assert.ok(took < 2000, `the panel took ${took} ms to end`);
  } finally {
    for (const socket of sockets) socket.destroy();
    await crowded.stop();
    await own.stop();
  }
});

test('a request whose header or body comes too slowly is cut off', async () => {
  const { authority, token } = panel;
  const withBody = `POST /api/command HTTP/1.1\r\nHost: ${authority}\r\nOrigin: http://${authority}\r\n` +
    `Cookie: dcaxis_token=${token}\r\nContent-Type: application/json\r\nContent-Length: 1000\r\n\r\n`;
  const cases = [
    { name: 'a header line every half second', socket: dribble(authority, 'GET / HTTP/1.1\r\n', (n) => `X-Slow-${n}: x\r\n`, 500) },
    { name: 'a byte of the body every half second', socket: dribble(authority, withBody, () => ' ', 500) },
  ];
  try {
    // Each would go on for ever; the limits are seconds.
    await within(20000, Promise.all(cases.map((c) => c.socket.ended)), 'closing the slow requests');
  } finally {
    for (const c of cases) c.socket.destroy();
  }
});

// Connections without the token, `inFlight` at a time, each replaced by the
// next once the panel has answered it, until `until` resolves: each sends a
// STOP the panel refuses and closes only once the panel has. Resolves to the
// number made.
async function flood(authority, inFlight, until) {
  const [host, port] = authority.split(':');
  const ask = `POST /api/command HTTP/1.1\r\nHost: ${authority}\r\nOrigin: http://${authority}\r\n` +
    'Content-Type: application/json\r\nContent-Length: 15\r\n\r\n{"name":"stop"}';
  let done = false;
  let made = 0;
  until.finally(() => { done = true; });
  const one = () => new Promise((resolve) => {
    const socket = net.connect({ host, port: Number(port) });
    made += 1;
    socket.on('error', () => {});
    socket.on('connect', () => socket.write(ask));
    socket.resume();
    socket.on('close', resolve);
    // The client leaves its side open: the panel ends the connection.
    socket.on('end', () => setTimeout(() => socket.destroy(), 200));
  });
  const worker = async () => {
    while (!done) await one();
  };
  await Promise.all(Array.from({ length: inFlight }, worker));
  return made;
}

test('a flood of connections without the token leaves the user\'s STOP requests answered', async () => {
  const own = await Simulator.start(1);
  const flooded = await Panel.start(own.paths[0]);
  try {
    const { authority, token } = flooded;
    const headers = { Host: authority, Origin: `http://${authority}`, Cookie: `dcaxis_token=${token}`, 'Content-Type': 'application/json' };
    // The user's browser: a connection it keeps, from before the flood.
    const agent = new http.Agent({ keepAlive: true, maxSockets: 2 });
    const stop = () => new Promise((resolve) => {
      const [hostname, port] = authority.split(':');
      const req = http.request({ hostname, port, method: 'POST', path: '/api/command', headers, setHost: false, agent }, (res) => {
        let text = '';
        res.on('data', (chunk) => { text += chunk; });
        // Answered: whether the controller confirmed the stop is another matter.
        res.on('end', () => resolve(res.statusCode === 200 && 'words' in JSON.parse(text) ? 'answered' : `${res.statusCode} ${text}`));
        res.on('error', (error) => resolve(error.message));
      });
      req.on('error', (error) => resolve(`${error.message} (${req.reusedSocket ? 'a kept connection' : 'a new connection'})`));
      req.end(JSON.stringify({ name: 'stop' }));
    });
    await within(20000, eventWhere(authority, token, 'state', (state) => state.condition === 'connected'), 'the controller');
    assert.equal(await stop(), 'answered');
    let user;
    const stops = new Promise((resolve) => { user = resolve; });
    const made = flood(authority, 400, stops);
    const answers = [];
    // The flood runs at full strength before the user's stops begin.
    while (answers.length < 150) answers.push(await stop());
    user();
    const count = await within(30000, made, 'the flood');
    agent.destroy();
    const failed = answers.filter((a) => a !== 'answered');
    assert.deepEqual(failed, [], `${failed.length} of ${answers.length} stops had no answer beside ${count} connections without the token`);
    assert.ok(count > 1000, `only ${count} connections were made`);
  } finally {
    await flooded.stop();
    await own.stop();
  }
});

test('Add takes no path that names no serial port, and says why as the tool does', { skip: UNDER_WINE }, async () => {
  const headers = { Host: panel.authority, Origin: `http://${panel.authority}`, Cookie: `dcaxis_token=${panel.token}`,
    'Content-Type': 'application/json' };
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'dcaxis-add-'));
  const file = path.join(folder, 'a-file');
  fs.writeFileSync(file, 'not a port\n');
  const cases = [
    { what: 'the null device', path: '/dev/null' },
    { what: 'a folder', path: folder },
    { what: 'a plain file', path: file },
    { what: 'a path where nothing is', path: path.join(folder, 'ttyACM9') },
  ];
  for (const c of cases) {
    const tool = await runTool(['-d', c.path, 'status']);
    assert.equal(tool.code, 3, `${c.what}: the tool finds no device (${tool.out})`);
    const answer = await request(panel.authority, 'POST', '/api/add', headers, JSON.stringify({ path: c.path }));
    assert.equal(answer.status, 400, `${c.what}: ${answer.body}`);
    assert.deepEqual(JSON.parse(answer.body), { ok: false, words: tool.out.trim() }, c.what);
    const discovered = await request(panel.authority, 'POST', '/api/discover', headers, '{}');
    assert.ok(!JSON.parse(discovered.body).devices.some((d) => d.path === c.path), `${c.what} is listed as found`);
  }
  // The controller's own port is taken (it is open already).
  const own = await request(panel.authority, 'POST', '/api/add', headers, JSON.stringify({ path: sim.paths[0] }));
  assert.deepEqual(JSON.parse(own.body), { ok: true, device: sim.paths[0] });
});

test('Add bounds the path\'s length and the number of controllers, and says so', { skip: UNDER_WINE }, async () => {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'dcaxis-many-'));
  // Names of one port, each a controller of the panel's own that waits for
  // the port the other panel holds.
  const names = Array.from({ length: 34 }, (_, n) => {
    const name = path.join(work, `axis${n}`);
    fs.symlinkSync(sim.paths[0], name);
    return name;
  });
  const many = await Panel.start(names[0], { args: ['--rate', '1'] });
  try {
    const headers = { Host: many.authority, Origin: `http://${many.authority}`, Cookie: `dcaxis_token=${many.token}`,
      'Content-Type': 'application/json' };
    const add = async (p) => {
      const answer = await request(many.authority, 'POST', '/api/add', headers, JSON.stringify({ path: p }));
      return { status: answer.status, ...JSON.parse(answer.body) };
    };
    const lengths = [
      { bytes: 4097, words: 'a port\'s path has at most 4096 bytes; this one has 4097' },
      { bytes: 4 * 1024 * 1024, words: `a port's path has at most 4096 bytes; this one has ${4 * 1024 * 1024}` },
    ];
    for (const c of lengths) {
      assert.deepEqual(await add('/dev/' + 'x'.repeat(c.bytes - 5)), { status: 400, ok: false, words: c.words });
    }
    for (const name of names.slice(1, 32)) assert.deepEqual(await add(name), { status: 200, ok: true, device: name });
    const full = { status: 400, ok: false, words: 'the panel holds 32 controllers, as many as it takes: remove one first' };
    assert.deepEqual(await add(names[32]), full);
    // One already held is still answered as held.
    assert.deepEqual(await add(names[7]), { status: 200, ok: true, device: names[7] });
    const removed = await request(many.authority, 'POST', `/api/remove?device=${encodeURIComponent(names[7])}`, headers, '{}');
    assert.equal(JSON.parse(removed.body).ok, true, removed.body);
    assert.deepEqual(await add(names[32]), { status: 200, ok: true, device: names[32] });
    assert.deepEqual(await add(names[33]), full);
  } finally {
    assert.equal(await many.stop(), 0);
  }
});
