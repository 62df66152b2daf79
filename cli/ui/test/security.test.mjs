// Only the panel's own page may drive the controller: every refused request
// is checked against the frames the virtual controller received.
import assert from 'node:assert/strict';
import net from 'node:net';
import { after, before, test } from 'node:test';
import { Panel, Simulator, codeOf, request } from './support.mjs';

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

test('the printed address sets a strict, script-proof cookie', async () => {
  const answer = await request(panel.authority, 'GET', `/?token=${panel.token}`, { Host: panel.authority });
  assert.equal(answer.status, 303);
  assert.equal(answer.headers.location, '/');
  assert.match(answer.headers['set-cookie'][0], new RegExp(`^dcaxis_token=${panel.token}; Path=/; HttpOnly; SameSite=Strict$`));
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
