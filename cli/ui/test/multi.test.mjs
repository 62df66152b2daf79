// Two virtual controllers in one page: a card each, each polled on its own,
// commands that reach only the controller they name, STOP ALL, and a page
// built from the core's record tables as the library the tool runs on
// gives them.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import puppeteer from 'puppeteer-core';
import { Panel, Simulator, codeOf, endBrowserSession, request, runTool } from './support.mjs';

const WAIT = { timeout: 20000, polling: 50 };
// The controller's commands and settings writes, as against the polls and
// reads around them.
const ACTS = new Set(['init', 'stop', 'zero', 'home', 'left', 'rigt', 'read', 'save', 'calb', 'move', 'movr',
  'scal', 'spwm', 'sfbs', 'smov', 'seng', 'ssec', 'seds', 'spid', 'ssyn', 'shom']);

let sim;
let panel;
let browser;
let page;
let work;
let devices;  // the two controllers' paths; controller n of the simulator is devices[n]

const card = (where, device) => `#${where}-cards .card[data-device="${device.replace(/[\\"]/g, '\\$&')}"]`;
const motion = (device, selector) => `${card('motion', device)} ${selector}`;
const live = (device, selector) => `${card('live', device)} ${selector}`;
const positionCell = (device) => live(device, 'td.value[data-field="status.status3"]');
const position = (device) => page.$eval(positionCell(device), (cell) => Number(cell.textContent));
const samples = (device) => page.evaluate((d) => window.dcaxisPanel.controllers.get(d).samples, device);
async function moreSamples(device, count) {
  const start = await samples(device);
  await page.waitForFunction((d, n) => window.dcaxisPanel.controllers.get(d).samples >= n, WAIT, device, start + count);
}
const textMatches = (selector, pattern) => page.waitForFunction((s, re) => {
  const element = document.querySelector(s);
  return element !== null && new RegExp(re).test(element.textContent);
}, WAIT, selector, pattern.source);
const acts = async (n) => (await sim.frames(n)).map(codeOf).filter((code) => ACTS.has(code));
const clearFrames = async () => {
  for (const n of [0, 1]) assert.equal(await sim.control(`${n} clear`), 'ok');
};

// A card's button, pressed where it is now: the cards grow and move as
// results come in, and a click by its place on the screen, taken a moment
// before, can land on the card below's other buttons on a loaded machine.
const press = (selector) => page.$eval(selector, (button) => button.click());

// Both running right, each already well on its way.
async function runBoth() {
  const starts = [];
  for (const device of devices) {
    starts.push(await position(device));
    await press(motion(device, '[data-command="right"]'));
  }
  for (const [i, device] of devices.entries()) {
    await page.waitForFunction((s, p) => Number(document.querySelector(s).textContent) > p + 1000, WAIT,
      positionCell(device), starts[i]);
  }
}

// Whether the position stays put over a few samples taken after one that
// followed the stop.
async function standsStill(device) {
  await moreSamples(device, 2);
  const stopped = await position(device);
  await moreSamples(device, 5);
  return (await position(device)) === stopped;
}

async function addFromPicker(device) {
  await page.$eval('#device-path', (input, v) => { input.value = v; }, device);
  await page.click('#device-add');
  await textMatches(motion(device, '.condition'), /^connected$/);
}

before(async () => {
  work = fs.mkdtempSync(path.join(os.tmpdir(), 'dcaxis-multi-'));
  sim = await Simulator.start(2);
  // Under the long names a USB adapter has in /dev/serial/by-id, which the
  // page must lay out without losing a STOP.
  const byId = path.join(work, 'serial', 'by-id');
  fs.mkdirSync(byId, { recursive: true });
  devices = sim.paths.map((port, n) => {
    const name = path.join(byId, `usb-Acme_Motion_DC_Axis_Controller_2026122${n}-if00`);
    fs.symlinkSync(port, name);
    return name;
  });
  panel = await Panel.start(devices[0], { cwd: work });
  const args = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', `--user-data-dir=${path.join(work, 'profile')}`,
    '--window-size=1400,1400'];
  if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
  browser = await puppeteer.launch({ executablePath: process.env.CHROMIUM, headless: false, args,
    defaultViewport: { width: 1400, height: 1400 } });
  page = await browser.newPage();
  page.on('pageerror', (error) => { throw error; });
  await page.goto(panel.url);
  await textMatches(motion(devices[0], '.condition'), /^connected$/);
  await addFromPicker(devices[1]);
});

after(() => endBrowserSession(browser, panel, sim));

describe('several controllers in one page', () => {
  test('each controller has its card on Motion and Live, polled on its own', async () => {
    for (const where of ['#motion-cards', '#live-cards']) {
      assert.deepEqual(await page.$$eval(`${where} .card`, (cards) => cards.map((c) => c.dataset.device)), devices, where);
    }
    for (const id of ['#settings-device', '#firmware-device']) {
      assert.deepEqual(await page.$$eval(`${id} option`, (list) => list.map((o) => o.value)), devices, id);
    }
    for (const device of devices) await moreSamples(device, 10);
    for (const n of [0, 1]) assert.ok((await sim.frames(n)).some((f) => codeOf(f) === 'gets'), `controller ${n} is polled`);
    // A controller that stops answering holds up the other's polls not at all.
    assert.equal(await sim.control('0 silent on'), 'ok');
    try {
      await textMatches(motion(devices[0], '.banner'), /no data|no reply|no answer/);
      await moreSamples(devices[1], 20);
      assert.equal(await page.$eval(motion(devices[1], '.banner'), (b) => b.hidden), true);
    } finally {
      assert.equal(await sim.control('0 silent off'), 'ok');
    }
    await textMatches(motion(devices[0], '.condition'), /^connected$/);
    await moreSamples(devices[0], 3);
  });

  test('a command to one controller never reaches the other', async () => {
    const cases = [
      { to: 0, what: 'a move', codes: ['movr'],
        act: async (device) => {
          const start = await position(device);
          await page.$eval(motion(device, '.target'), (input) => { input.value = '300'; });
          await press(motion(device, '[data-command="movr"]'));
          await page.waitForFunction((s, t) => Number(document.querySelector(s).textContent) === t, WAIT,
            positionCell(device), start + 300);
        } },
      { to: 1, what: 'a move', codes: ['movr'],
        act: async (device) => {
          await page.$eval(motion(device, '.target'), (input) => { input.value = '-200'; });
          await press(motion(device, '[data-command="movr"]'));
          await textMatches(motion(device, '.command-result'), /^movr: ok$/);
        } },
      { to: 1, what: 'a card\'s STOP', codes: ['stop'],
        act: async (device) => {
          await press(motion(device, '.stop'));
          await textMatches(motion(device, '.command-result'), /^stop: ok/);
        } },
      // Apply writes every group of the form, which a read has filled.
      { to: 1, what: 'settings applied from the Settings tab', sent: (codes) => codes.includes('sfbs') && !codes.includes('movr'),
        act: async (device, n) => {
          await page.select('#settings-device', device);
          await page.$eval('#settings-result', (p) => { p.textContent = ''; });
          await page.click('#settings-read');
          await textMatches('#settings-result', /^read$/);
          const held = Number(await page.$eval('#set-feedback-setting1', (input) => input.value));
          await page.$eval('#set-feedback-setting1', (input, v) => { input.value = String(v); }, held + 1);
          await page.click('#settings-apply');
          await textMatches('#settings-result', /^applied; the controller holds every value as sent$/);
          const low = (held + 1) & 0xff;
          assert.match(await sim.control(`${n} setting gfbs`), new RegExp(`^ok ${low.toString(16).toUpperCase().padStart(2, '0')} `));
        } },
    ];
    for (const c of cases) {
      const other = 1 - c.to;
      const before = await sim.control(`${other} setting gfbs`);
      await clearFrames();
      await c.act(devices[c.to], c.to);
      const sent = await acts(c.to);
      if (c.sent) assert.ok(c.sent(sent), `${c.what} to controller ${c.to}: ${sent}`);
      else assert.deepEqual(sent, c.codes, `${c.what} to controller ${c.to}`);
      assert.deepEqual(await acts(other), [], `${c.what} to controller ${c.to} reached controller ${other}`);
      assert.equal(await sim.control(`${other} setting gfbs`), before);
    }
    // With two open, a request that names neither goes to neither.
    await clearFrames();
    const headers = { Host: panel.authority, Origin: `http://${panel.authority}`, Cookie: `dcaxis_token=${panel.token}`,
      'Content-Type': 'application/json' };
    const unnamed = await request(panel.authority, 'POST', '/api/command', headers, JSON.stringify({ name: 'left' }));
    assert.equal(unnamed.status, 400);
    assert.match(JSON.parse(unnamed.body).words, /several controllers are open: name one with \?device=PATH/);
    for (const n of [0, 1]) assert.deepEqual(await acts(n), [], `controller ${n}`);
  });

  test('STOP ALL stops every controller, from its button and from Escape, and shows each stop\'s time', async () => {
    const cases = [
      { how: 'the button', stop: () => page.click('#stop-all') },
      { how: 'Escape', stop: () => page.keyboard.press('Escape') },
    ];
    for (const c of cases) {
      await runBoth();
      for (const device of devices) await page.$eval(motion(device, '.stop-time'), (p) => { p.textContent = ''; });
      await clearFrames();
      await c.stop();
      for (const device of devices) {
        await textMatches(motion(device, '.stop-time'), /^the last STOP reached the controller after \d+(\.\d)? ms$/);
        assert.match(await page.$eval(motion(device, '.command-result'), (p) => p.textContent),
          /^stop: ok \(the controller answered after \d+(\.\d)? ms\)$/, c.how);
      }
      for (const device of devices) assert.ok(await standsStill(device), `${device} stands still after ${c.how}`);
      for (const n of [0, 1]) assert.deepEqual(await acts(n), ['stop'], `controller ${n}, ${c.how}`);
    }
  });

  test('STOP ALL stops the others at once while one controller does not answer', async () => {
    await runBoth();
    for (const device of devices) await page.$eval(motion(device, '.command-result'), (p) => { p.textContent = ''; });
    await clearFrames();
    assert.equal(await sim.control('0 silent on'), 'ok');
    try {
      await page.click('#stop-all');
      // Controller 1 stops while the stop to controller 0 still waits for its answer.
      assert.ok(await standsStill(devices[1]), 'the answering controller stands still');
      assert.deepEqual(await acts(1), ['stop']);
      await textMatches(motion(devices[1], '.command-result'), /^stop: ok \(the controller answered after \d+(\.\d)? ms\)$/);
      await textMatches(motion(devices[0], '.command-result'), /^stop: (?!ok)/);
      assert.equal(await page.$eval(motion(devices[0], '.command-result'), (p) => p.classList.contains('failed')), true);
      // The header names the one that did not stop, and why, and no other.
      const escaped = devices[0].replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
      await textMatches('#picker-result',
        new RegExp(`^STOP ALL: not every controller stopped: ${escaped} did not confirm the stop \\(no reply from the controller .* after \\d`));
      assert.ok(!(await page.$eval('#picker-result', (p) => p.textContent)).includes(devices[1]));
      assert.equal(await page.$eval('#picker-result', (p) => p.classList.contains('failed')), true);
    } finally {
      assert.equal(await sim.control('0 silent off'), 'ok');
    }
    await textMatches(motion(devices[0], '.condition'), /^connected$/);
    await press(motion(devices[0], '.stop'));
    assert.ok(await standsStill(devices[0]));
  });

  test('a card\'s STOP stops its own controller and no other', async () => {
    await runBoth();
    await clearFrames();
    await press(motion(devices[0], '.stop'));
    await textMatches(motion(devices[0], '.stop-time'), /reached the controller after/);
    assert.ok(await standsStill(devices[0]));
    const running = await position(devices[1]);
    await moreSamples(devices[1], 5);
    assert.ok(await position(devices[1]) > running, 'the other one still runs');
    assert.deepEqual(await acts(1), []);
    await press(motion(devices[1], '.stop'));
    assert.ok(await standsStill(devices[1]));
  });

  test('a controller removed from the page frees its port and can be added again', async () => {
    await press(motion(devices[1], '.remove'));
    await page.waitForFunction(() => document.querySelectorAll('#live-cards .card').length === 1, WAIT);
    assert.deepEqual(await page.$$eval('#motion-cards .card', (cards) => cards.map((c) => c.dataset.device)), [devices[0]]);
    assert.deepEqual(await page.$$eval('#settings-device option', (list) => list.map((o) => o.value)), [devices[0]]);
    const status = await runTool(['-d', devices[1], 'status']);
    assert.equal(status.code, 0, status.out);
    await moreSamples(devices[0], 3);
    // A request that names it is refused now, and goes nowhere else.
    await clearFrames();
    const headers = { Host: panel.authority, Origin: `http://${panel.authority}`, Cookie: `dcaxis_token=${panel.token}`,
      'Content-Type': 'application/json' };
    const refused = await request(panel.authority, 'POST', `/api/command?device=${encodeURIComponent(devices[1])}`,
      headers, JSON.stringify({ name: 'left' }));
    assert.match(JSON.parse(refused.body).words, /is not open in the panel/);
    assert.deepEqual(await acts(0), []);
    await addFromPicker(devices[1]);
    await moreSamples(devices[1], 3);
  });

  test('every STOP stays inside the window and its card, at 1024x768, 1280x800 and 1920x1080', async () => {
    const sizes = [[1024, 768], [1280, 800], [1920, 1080]];
    try {
      for (const [width, height] of sizes) {
        await page.setViewport({ width, height });
        await page.evaluate(() => window.scrollTo(0, 0));
        // Each plot has taken the width of its place, which follows the window.
        await page.waitForFunction((w) => window.innerWidth === w && [...window.dcaxisPanel.controllers.values()].every(
          (c) => Math.abs(c.plot.width - Math.floor(c.live.querySelector('.plot').clientWidth)) <= 1), WAIT, width);
        const layout = await page.evaluate(() => {
          const box = (element) => {
            const r = element.getBoundingClientRect();
            return { left: r.left, top: r.top, right: r.right, bottom: r.bottom };
          };
          return {
            window: { width: window.innerWidth, height: window.innerHeight, scrollWidth: document.documentElement.scrollWidth },
            stopAll: box(document.getElementById('stop-all')),
            cards: [...document.querySelectorAll('#motion-cards .card')].map((card) => ({
              device: card.dataset.device, card: box(card), stop: box(card.querySelector('.stop')) })),
            // The pickers of a controller by its name, in their sections.
            selects: ['settings-device', 'firmware-device'].map((id) => ({ id, select: box(document.getElementById(id)),
              section: box(document.getElementById(id).closest('section')) })),
            live: [...document.querySelectorAll('#live-cards .card')].map((card) => ({
              device: card.dataset.device, card: box(card), values: box(card.querySelector('.values')),
              plot: box(card.querySelector('.plot canvas')) })),
          };
        });
        const size = `${width}x${height}`;
        const inside = (inner, outer, what) => assert.ok(inner.left >= outer.left && inner.right <= outer.right
          && inner.top >= outer.top && inner.bottom <= outer.bottom,
        `${size}: ${what} ${JSON.stringify(inner)} is not inside ${JSON.stringify(outer)}`);
        const screen = { left: 0, top: 0, right: layout.window.width, bottom: layout.window.height };
        assert.ok(layout.window.scrollWidth <= layout.window.width, `${size}: the page scrolls sideways (${layout.window.scrollWidth} px)`);
        inside(layout.stopAll, screen, 'STOP ALL');
        assert.deepEqual(layout.cards.map((c) => c.device), devices);
        for (const c of layout.cards) {
          inside(c.stop, c.card, `the STOP of ${c.device}`);
          inside(c.stop, screen, `the STOP of ${c.device}`);
        }
        for (const c of layout.selects) inside({ ...c.select, top: c.section.top, bottom: c.section.bottom }, c.section, `#${c.id}`);
        for (const c of layout.live) {
          inside(c.values, c.card, `the values of ${c.device}`);
          inside(c.plot, c.card, `the plot of ${c.device}`);
        }
        await page.screenshot({ path: path.join(process.env.DCAXIS_ARTEFACTS || work, `panel-${size}.png`) });
      }
    } finally {
      await page.setViewport({ width: 1400, height: 1400 });
    }
  });

  test('/api/info gives the core\'s groups and fields, and the page is built from them', async () => {
    const core = coreTables();
    const info = await page.evaluate(async () => (await fetch('/api/info')).json());
    // The settings groups: those the controller both gives and takes, in the core's order.
    const settings = core.filter((g) => g.get_code && g.set_code);
    assert.deepEqual(info.groups.map((g) => g.name), settings.map((g) => g.name));
    const byName = Object.fromEntries(core.map((g) => [g.name, g]));
    for (const group of [...info.groups, ...info.readings]) {
      // The status' reserved value (no bytes of its own, always 0) is not shown.
      const shown = byName[group.name].fields.filter((f) => !(group.name === 'status' && f.width === 0));
      assert.deepEqual(group.fields, shown.map(expectedField), group.name);
    }
    assert.deepEqual(info.readings.map((g) => g.name), ['status', 'analog']);
    const inputs = await page.$$eval('#groups input', (list) => list.map((i) => [i.dataset.group, i.dataset.field, i.min, i.max]));
    assert.deepEqual(inputs, info.groups.flatMap((g) => g.fields.map((f) => [g.name, f.name, String(f.low), String(f.high)])));
    for (const device of devices) {
      const rows = await page.$$eval(live(device, 'td.value'), (cells) => cells.map((c) => c.dataset.field));
      assert.deepEqual(rows, info.readings.flatMap((g) => g.fields.map((f) => `${g.name}.${f.name}`)), device);
    }
  });
});

// What a field holds, from its width and sign in the core's table.
function expectedField(f) {
  const ranges = { 0: [0, 3], 1: f.is_signed ? [-128, 127] : [0, 255], 2: f.is_signed ? [-32768, 32767] : [0, 65535],
    4: [-2147483648, 2147483647] };
  const [low, high] = ranges[f.width];
  return { name: f.name, low, high };
}

// Every group the core describes, read through its C interface from the
// library the tool is linked with.
function coreTables() {
  const tool = JSON.parse(process.env.DCAXIS_CLI).at(-1);
  const linked = execFileSync('ldd', [tool], { encoding: 'utf8' }).match(/libdcaxis-core\S* => (\S+)/);
  assert.ok(linked, `${tool} is not linked with libdcaxis-core`);
  const script = `
import ctypes, json, sys
class Field(ctypes.Structure):
    _fields_ = [("name", ctypes.c_char_p), ("offset", ctypes.c_uint32), ("width", ctypes.c_uint32), ("is_signed", ctypes.c_int32)]
class Group(ctypes.Structure):
    _fields_ = [("name", ctypes.c_char_p), ("get_code", ctypes.c_char_p), ("set_code", ctypes.c_char_p),
                ("payload_length", ctypes.c_uint32), ("field_count", ctypes.c_uint32), ("fields", ctypes.POINTER(Field))]
core = ctypes.CDLL(sys.argv[1])
core.dcaxis_group_describe.restype = ctypes.POINTER(Group)
core.dcaxis_group_describe.argtypes = [ctypes.c_int]
groups = []
while True:
    described = core.dcaxis_group_describe(len(groups))
    if not described:
        break
    g = described.contents
    groups.append({"name": g.name.decode(), "get_code": g.get_code.decode(), "set_code": g.set_code.decode(),
                   "fields": [{"name": g.fields[i].name.decode(), "width": g.fields[i].width,
                               "is_signed": bool(g.fields[i].is_signed)} for i in range(g.field_count)]})
print(json.dumps(groups))
`;
  const groups = JSON.parse(execFileSync('python3', ['-c', script, linked[1]], { encoding: 'utf8' }));
  assert.ok(groups.length > 10, `the core describes ${groups.length} groups`);
  return groups;
}
