// The panel in a real browser: headless chromium, driven over the DevTools
// protocol, against `dcaxis ui` on a virtual controller behind a real pty.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import puppeteer from 'puppeteer-core';
import { Panel, Simulator, UNDER_WINE, codeOf, endBrowserSession, request } from './support.mjs';

const WAIT = { timeout: 20000, polling: 50 };
// The controller's commands, as against the polls and reads around them.
const COMMANDS = new Set(['init', 'stop', 'zero', 'home', 'left', 'rigt', 'read', 'save', 'calb', 'move', 'movr']);

let sim;
let panel;
let browser;
let page;
let work;
let link;
const failedRequests = [];  // what the page asked for and did not get

// The controller's cards on Motion and Live, by the path the panel holds.
// (A COM port's path has backslashes, which a selector's string escapes.)
const card = (where) => `#${where}-cards .card[data-device="${link.replace(/[\\"]/g, '\\$&')}"]`;
const motion = (selector) => `${card('motion')} ${selector}`;
const live = (selector) => `${card('live')} ${selector}`;
const POSITION = () => live('td.value[data-field="status.status3"]');
const position = () => page.$eval(POSITION(), (cell) => Number(cell.textContent));
const samples = () => page.evaluate((d) => window.dcaxisPanel.controllers.get(d).samples, link);
const plotData = () => page.evaluate((d) => window.dcaxisPanel.controllers.get(d).plot.data.map((c) => Array.from(c)), link);
// Waits until the page has taken `count` more samples from the stream.
async function moreSamples(count) {
  const start = await samples();
  await page.waitForFunction((d, n) => window.dcaxisPanel.controllers.get(d).samples >= n, WAIT, link, start + count);
}
// Waits until the element's text matches the pattern.
const textMatches = (selector, pattern) => page.waitForFunction((s, re) => {
  const element = document.querySelector(s);
  return element !== null && new RegExp(re).test(element.textContent);
}, WAIT, selector, pattern.source);

before(async () => {
  work = fs.mkdtempSync(path.join(os.tmpdir(), 'dcaxis-panel-'));
  sim = await Simulator.start(2);
  // The panel opens a link to controller 0; pointing it at controller 1 later
  // is a controller that comes back on the same port. Under wine the panel
  // opens controller 0's COM port, and the cases that move the link are not
  // run there.
  if (UNDER_WINE) {
    link = sim.paths[0];
  } else {
    link = path.join(work, 'axis');
    fs.symlinkSync(sim.paths[0], link);
  }
  panel = await Panel.start(link, { cwd: work });
  const args = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', `--user-data-dir=${path.join(work, 'profile')}`,
    '--window-size=1400,1100'];
  if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
  browser = await puppeteer.launch({ executablePath: process.env.CHROMIUM, headless: false, args, defaultViewport: { width: 1400, height: 1100 } });
  page = await browser.newPage();
  page.on('pageerror', (error) => { throw error; });
  page.on('response', (response) => { if (response.status() >= 400) failedRequests.push(`${response.status()} ${response.url()}`); });
  await page.goto(panel.url);
});

after(() => endBrowserSession(browser, panel, sim));

describe('the panel in a browser', () => {
  test('the address moves the token into a cookie and the page goes live', async () => {
    assert.equal(new URL(page.url()).search, '', 'the token leaves the address bar');
    const cookies = await page.cookies();
    const token = cookies.find((c) => c.name === 'dcaxis_token');
    assert.ok(token && token.httpOnly && token.sameSite === 'Strict', JSON.stringify(cookies));
    await textMatches(motion('.condition'), /^connected$/);
    assert.equal(await page.$eval(motion('.banner'), (b) => b.hidden), true);
    assert.equal(await page.$eval('#banner', (b) => b.hidden), true);
  });

  test('the settings form fills when the card opens, before Read is pressed', async () => {
    await page.waitForFunction(() => [...document.querySelectorAll('#groups input')].every((input) => input.value !== ''), WAIT);
    assert.equal(await page.$eval('#set-move-setting1', (input) => input.value), await page.evaluate(
      (d) => String(window.dcaxisPanel.controllers.get(d).document.settings.move.setting1), link));
    assert.equal(await page.$eval('#settings-result', (p) => p.textContent), '', 'no word for a read nobody asked for');
  });

  test('the page has its icon and gets every file it asks for', async () => {
    const icon = await page.$eval('link[rel="icon"]', (l) => l.href);
    const answer = await page.evaluate(async (href) => {
      const response = await fetch(href);
      return { status: response.status, type: response.headers.get('content-type'), text: await response.text() };
    }, icon);
    assert.deepEqual([answer.status, answer.type], [200, 'image/svg+xml'], icon);
    assert.match(answer.text, /^<svg /);
    assert.deepEqual(failedRequests, []);
  });

  test('discovery lists the port the panel holds', async () => {
    await page.click('#device-discover');
    await textMatches('#picker-result', /^found/);
    const options = await page.$$eval('#device-list option', (list) => list.map((o) => o.value));
    assert.ok(options.includes(link), options.join(', '));
  });

  test('the plot receives points and the values show beside it', async () => {
    await page.waitForFunction((d) => window.dcaxisPanel.controllers.get(d).plot.data[0].length > 10, WAIT, link);
    const [xs, ys] = await plotData();
    assert.ok(xs.every((t, i) => i === 0 || t > xs[i - 1]), 'time runs forward');
    assert.equal(ys.length, xs.length);
    assert.ok(Number.isInteger(await position()));
    // Off the plot, the legend reads the newest point, the time in seconds.
    await page.waitForFunction((s) => /^\d+\.\d\d s$/.test(document.querySelector(s).textContent), WAIT,
      live('.u-legend .u-series:first-child .u-value'));
    const legend = await page.$$eval(live('.u-legend .u-series'), (rows) => rows.map((r) => r.textContent.trim()));
    assert.ok(legend.every((text) => !text.includes('--')), legend.join(' | '));
    assert.match(legend[1], /^status\.status3:?\s*-?\d+$/, legend.join(' | '));
  });

  test('a move makes the position advance until the move ends', async () => {
    const start = await position();
    const target = start + 30000;
    await page.$eval(motion('.target'), (input, v) => { input.value = String(v); }, target);
    const seen = [];
    const watch = setInterval(async () => { try { seen.push(await position()); } catch { /* page busy */ } }, 40);
    await page.click(motion('[data-command="move"]'));
    await page.waitForFunction((s, t) => Number(document.querySelector(s).textContent) === t, WAIT, POSITION(), target);
    clearInterval(watch);
    const between = new Set(seen.filter((p) => p > start && p < target));
    assert.ok(between.size >= 3, `positions on the way: ${[...between]}`);
    assert.ok(seen.every((p, i) => i === 0 || p >= seen[i - 1]), 'the position never runs back');
    await moreSamples(5);
    assert.equal(await position(), target, 'the position stays once the move has ended');
    const moves = (await sim.frames()).filter((f) => codeOf(f) === 'move');
    assert.equal(moves.length, 1);
    assert.equal(moves[0].readInt32LE(4), target);
  });

  test('Escape stops a running motor', async () => {
    await page.click(motion('[data-command="right"]'));
    const start = await position();
    await page.waitForFunction((s, p) => Number(document.querySelector(s).textContent) > p + 1000, WAIT, POSITION(), start);
    await page.keyboard.press('Escape');
    await textMatches(motion('.command-result'), /^stop: ok \(the controller answered after \d+(\.\d)? ms\)$/);
    await textMatches(motion('.stop-time'), /^the last STOP reached the controller after \d+(\.\d)? ms$/);
    await moreSamples(2);  // a sample taken after the stop
    const stopped = await position();
    await moreSamples(5);
    assert.equal(await position(), stopped, 'no motion after the stop');
    assert.ok((await sim.frames()).some((f) => codeOf(f) === 'stop'));
  });

  test('every other button sends its one command, and the axis ends where that command leaves it', async () => {
    const atZero = (p) => p === 0;
    const cases = [
      { button: '[data-command="left"]', code: 'left', result: 'left: ok', until: (p, s) => p < s - 1000 },
      { button: '.stop', code: 'stop', result: /^stop: ok \(the controller answered after \d+(\.\d)? ms\)$/ },
      { button: '[data-command="zero"]', code: 'zero', result: 'zero: ok', until: atZero },
      { button: '[data-command="movr"]', code: 'movr', result: 'movr: ok', target: '700', until: (p) => p === 700 },
      { button: '[data-command="home"]', code: 'home', result: 'home: ok', until: atZero },
      { button: '[data-command="calibrate"]', code: 'calb', result: 'calibrate: ok' },
      { button: '#settings-store', code: 'save', where: '#settings-result', result: 'ok' },
      { button: '#settings-restore', code: 'read', where: '#settings-result', result: 'read' },
    ];
    for (const c of cases) {
      const where = c.where || motion('.command-result');
      const button = c.button.startsWith('#') ? c.button : motion(c.button);
      if (c.target) await page.$eval(motion('.target'), (input, v) => { input.value = v; }, c.target);
      await page.$eval(where, (p) => { p.textContent = ''; });
      assert.equal(await sim.control('0 clear'), 'ok');
      const start = await position();
      await page.click(button);
      await textMatches(where, c.result instanceof RegExp ? c.result : new RegExp(`^${c.result.replace(/[()]/g, '\\$&')}$`));
      if (c.until) {
        await page.waitForFunction((source, cell, s) => new Function('p', 's', `return (${source})(p, s);`)(
          Number(document.querySelector(cell).textContent), s), WAIT, c.until.toString(), POSITION(), start);
      }
      const sent = (await sim.frames()).map(codeOf).filter((code) => COMMANDS.has(code));
      assert.deepEqual(sent, [c.code], c.button);
    }
  });

  test('pause freezes the plot, zoom narrows it and the CSV holds what is visible', async () => {
    await page.click(live('.pause'));
    const frozen = (await plotData())[0].length;
    await moreSamples(5);
    assert.equal((await plotData())[0].length, frozen);
    const box = await (await page.$(live('.plot .u-over'))).boundingBox();
    await page.mouse.move(box.x + box.width * 0.4, box.y + box.height / 2);
    await page.mouse.down();
    await page.mouse.move(box.x + box.width * 0.6, box.y + box.height / 2, { steps: 5 });
    await page.mouse.up();
    const csv = (await page.evaluate((d) => window.dcaxisPanel.visibleCsv(d), link)).trim().split('\n');
    assert.equal(csv[0], 't,status.status3');
    const rows = csv.slice(1).map((line) => line.split(',').map(Number));
    assert.ok(rows.length > 0 && rows.length < frozen, `${rows.length} of ${frozen} rows visible`);
    const { min, max } = await page.evaluate((d) => window.dcaxisPanel.controllers.get(d).plot.scales.x, link);
    assert.ok(rows.every(([t]) => t >= min - 0.001 && t <= max + 0.001));
    await page.click(live('.pause'));
    await page.click(live('.unzoom'));
    await moreSamples(3);
    assert.ok((await plotData())[0].length > frozen, 'the plot runs again');
  });

  test('settings round-trip, a value its field cannot hold is refused, one the controller holds otherwise is marked', async () => {
    // The form may still hold an earlier read (Restore reads too): the
    // typing waits for this read's answer, or that answer would undo it.
    await page.$eval('#settings-result', (p) => { p.textContent = ''; });
    await page.click('#settings-read');
    await page.waitForFunction(() => document.getElementById('settings-result').textContent === 'read', WAIT);
    assert.notEqual(await page.$eval('#set-move-setting1', (input) => input.value), '');
    const before = await sim.control('0 setting gmov');
    // Each input knows its field's range from /api/info.
    assert.deepEqual(await page.$eval('#set-engine-setting6', (input) => [input.min, input.max]), ['-128', '127']);
    const type = (id, v) => page.$eval(id, (input, text) => { input.value = text; }, v);
    const refusals = [
      { id: '#set-move-setting1', typed: '70000', words: 'move.setting1: 70000 is outside 0 to 65535' },
      { id: '#set-move-setting2', typed: '-1', words: 'move.setting2: -1 is outside 0 to 65535' },
      { id: '#set-engine-setting6', typed: '200', words: 'engine.setting6: 200 is outside -128 to 127' },
      { id: '#set-edges-setting3', typed: '3000000000', words: 'edges.setting3: 3000000000 is outside -2147483648 to 2147483647' },
    ];
    const kept = [];
    for (const c of refusals) {
      kept.push(await page.$eval(c.id, (input) => input.value));
      await page.$eval('#settings-result', (p) => { p.textContent = ''; });
      await type(c.id, c.typed);
      await page.click('#settings-apply');
      await page.waitForFunction(() => document.getElementById('settings-result').textContent !== '', WAIT);
      const result = await page.$eval('#settings-result', (p) => p.textContent);
      assert.ok(result.startsWith('refused: ') && result.includes(c.words) && result.endsWith('nothing was sent'), result);
      assert.equal(await page.$eval(c.id, (input) => input.classList.contains('beyond')), true, c.id);
      await type(c.id, kept.at(-1));
    }
    assert.equal(await sim.control('0 setting gmov'), before, 'nothing was sent');
    const cases = [
      { id: '#set-move-setting1', typed: '4464', held: 4464, marked: false },
      { id: '#set-move-setting2', typed: '1234', held: 1234, marked: false },
      { id: '#set-move-setting3', typed: '65535', held: 65535, marked: false },
      // The controller sets bit 1 of sync setting2 while its bit 2 is clear.
      { id: '#set-sync-setting2', typed: '0', held: 2, marked: true },
    ];
    for (const c of cases) await type(c.id, c.typed);
    await page.click('#settings-apply');
    await page.waitForFunction(() => document.getElementById('settings-result').textContent.startsWith('applied'), WAIT);
    for (const c of cases) {
      const [value, marked, beyond] = await page.$eval(c.id, (input) => [input.value, input.classList.contains('differs'),
        input.classList.contains('beyond')]);
      assert.deepEqual([Number(value), marked, beyond], [c.held, c.marked, false], c.id);
    }
    const held = await sim.control('0 setting gmov');
    assert.equal(held, 'ok 70 11 D2 04 FF FF', 'the controller holds 4464, 1234, 65535');
  });

  test('a position that would wrap is refused by the page and by the server', async () => {
    await sim.control('0 clear');
    await page.$eval(motion('.target'), (input) => { input.value = '4294967295'; });
    await page.click(motion('[data-command="move"]'));
    await textMatches(motion('.command-result'), /does not wrap/);
    const answers = await page.evaluate(async () => Promise.all([4294967295, -2147483649].map(async (value) => {
      const response = await fetch('/api/command', { method: 'POST', headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ name: 'movr', value }) });
      return response.json();
    })));
    for (const answer of answers) assert.ok(!answer.ok && /does not wrap/.test(answer.words), JSON.stringify(answer));
    assert.ok(!(await sim.frames()).some((f) => ['move', 'movr'].includes(codeOf(f))), 'no move was sent');
  });

  test('a settings file shows what it would change, writes only once confirmed, and a damaged one sends nothing', async () => {
    const base = await page.evaluate((d) => window.dcaxisPanel.controllers.get(d).document, link);
    const cases = [
      { name: 'good', settings: { feedback: { setting1: 321, setting2: 7 } }, confirm: true,
        shown: /^\d+ fields? differs? from settings-good\.json; write them\?$/, result: /^applied; the controller holds every value as sent$/, held: 'ok 41 01 07' },
      { name: 'cancelled', settings: { feedback: { setting1: 400, setting2: 7 } }, cancel: true,
        differences: ['feedback setting1: file 400, controller 321'], result: /^nothing was written$/, held: 'ok 41 01 07' },
      { name: 'of another controller', serial: 5, settings: { feedback: { setting1: 322, setting2: 7 } }, confirm: true,
        differences: ['feedback setting1: file 322, controller 321'],
        shown: /^1 field differs from settings-of-another-controller\.json; note: the file was read from serial number 5, this controller is 20261222; write them\?$/,
        result: /^applied; .*; note: the file was read from serial number 5, this controller is 20261222$/, held: 'ok 42 01 07' },
      { name: 'back to this one', settings: { feedback: { setting1: 321, setting2: 7 } }, confirm: true,
        differences: ['feedback setting1: file 321, controller 322'], result: /^applied; the controller holds every value as sent$/, held: 'ok 41 01 07' },
      { name: 'the same', settings: { feedback: { setting1: 321, setting2: 7 } },
        result: /^the controller holds what settings-the-same\.json holds; nothing to write$/, held: 'ok 41 01 07' },
      { name: 'unknown field', settings: { feedback: { setting1: 5, setting2: 6, setting9: 1 } }, result: /line \d+: .*setting9/, held: 'ok 41 01 07' },
      { name: 'missing field', settings: { feedback: { setting1: 5 } }, result: /setting2/, held: 'ok 41 01 07' },
      // The server checks what the page would: a file goes to it unchecked.
      { name: 'beyond its field', settings: { feedback: { setting1: 322, setting2: 256 } },
        result: /^settings file: line \d+: feedback setting2: 256 is outside 0 to 255, what the field holds; nothing was sent$/, held: 'ok 41 01 07' },
    ];
    const result = () => page.$eval('#settings-result', (p) => p.textContent);
    for (const c of cases) {
      const file = path.join(work, `settings-${c.name.replace(/ /g, '-')}.json`);
      fs.writeFileSync(file, JSON.stringify({ ...base, serial_number: c.serial ?? base.serial_number, settings: c.settings }, null, 2));
      const before = await sim.control('0 setting gfbs');
      await page.$eval('#settings-result', (p) => { p.textContent = ''; });
      await (await page.$('#settings-load')).uploadFile(file);
      await page.waitForFunction(() => document.getElementById('settings-result').textContent !== '', WAIT);
      const asks = c.confirm || c.cancel;
      assert.equal(await page.$eval('#settings-confirm', (box) => box.hidden), !asks, c.name);
      if (asks) {
        // Nothing is written while the page asks.
        assert.equal(await sim.control('0 setting gfbs'), before, c.name);
        const listed = await page.$$eval('#settings-differences li', (items) => items.map((i) => i.textContent));
        if (c.differences) assert.deepEqual(listed, c.differences, c.name);
        else assert.ok(listed.length > 0 && listed.every((line) => /^feedback setting\d: file \d+, controller \d+$/.test(line)), listed.join('; '));
        if (c.shown) assert.match(await result(), c.shown, c.name);
        await page.$eval('#settings-result', (p) => { p.textContent = ''; });
        await page.click(c.cancel ? '#settings-cancel' : '#settings-write');
        await page.waitForFunction(() => document.getElementById('settings-result').textContent !== '', WAIT);
        assert.equal(await page.$eval('#settings-confirm', (box) => box.hidden), true, c.name);
      }
      assert.match(await result(), c.result, c.name);
      assert.equal(await sim.control('0 setting gfbs'), c.held, c.name);
    }
    assert.equal(await page.$eval('#set-feedback-setting1', (input) => input.value), '321');
  });

  test('the settings saved to a file are the tool\'s format and load back unchanged', async () => {
    const downloads = path.join(work, 'downloads');
    fs.mkdirSync(downloads);
    const cdp = await page.createCDPSession();
    await cdp.send('Browser.setDownloadBehavior', { behavior: 'allow', downloadPath: downloads, eventsEnabled: true });
    const saved = new Promise((resolve) => cdp.on('Browser.downloadProgress', (e) => { if (e.state === 'completed') resolve(); }));
    await page.click('#settings-save');
    await saved;
    const file = path.join(downloads, 'dcaxis-settings.json');
    const document = JSON.parse(fs.readFileSync(file, 'utf8'));
    assert.deepEqual(Object.keys(document), ['format_version', 'serial_number', 'firmware_version', 'settings']);
    assert.deepEqual(document.settings.move, { setting1: 4464, setting2: 1234, setting3: 65535 });
    assert.equal(Object.keys(document.settings).length, 10);
    await page.$eval('#settings-result', (p) => { p.textContent = ''; });
    await (await page.$('#settings-load')).uploadFile(file);
    await page.waitForFunction(() => document.getElementById('settings-result').textContent !== '', WAIT);
    assert.equal(await page.$eval('#settings-result', (p) => p.textContent),
      'the controller holds what dcaxis-settings.json holds; nothing to write');
  });

  test('a firmware update backs up the settings, holds the card busy with its estimate, and says what became of it', async () => {
    const image = path.join(work, 'image.txt');
    const sections = ['@0000C000', '31 40 00 24', '@0000C100', '3C 40 00 00', '@0000C200', 'B0 12 00 C0', '@0000C300', '3F 40',
      '@0000C400', '00 11', '@0000C500', '22 33', 'q'];
    fs.writeFileSync(image, sections.join('\n') + '\n');
    await (await page.$('#firmware-file')).uploadFile(image);
    await page.click('#firmware-update');
    await page.waitForFunction(() => {
      const v = document.getElementById('firmware-progress').value;
      return v > 0 && v < 1;
    }, WAIT);
    // The backup by its full path, what the update will write, and the
    // tool's progress line with the time left.
    const during = await page.$eval('#firmware-result', (p) => p.textContent);
    const saved = during.match(/^settings saved to (\/\S+\/dcaxis-backup-20261222-\d{8}-\d{6}\.json); writing 6 sections, 6 data lines; about \d+:\d\d by estimate$/);
    assert.ok(saved, during);
    assert.equal(path.dirname(saved[1]), fs.realpathSync(work));
    await textMatches('#firmware-estimate', /^\[[#.]{30}\] +\d+%  elapsed \d+:\d\d  remaining about \d+:\d\d \(estimate\)$/);
    // The card is busy: no command goes out, and a stop would cut the update short.
    await textMatches(motion('.condition'), /^updating firmware$/);
    const buttons = await page.$$eval(motion('button'), (list) => list.map((b) => b.disabled));
    assert.ok(buttons.length > 5 && buttons.every(Boolean), 'every button of the card is disabled');
    const stop = await page.evaluate(async (d) => (await fetch(`/api/command?device=${encodeURIComponent(d)}`, {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{"name":"stop"}' })).json(), link);
    assert.equal(stop.ok, false);
    assert.match(stop.words, /^a firmware update is running: .* a stop now would cut the update short$/);
    assert.equal(await page.$eval(motion('.condition'), (b) => b.textContent), 'updating firmware', 'the stop came during the update');

    await page.waitForFunction(() => document.getElementById('firmware-result').textContent.startsWith('firmware updated'), WAIT);
    const result = await page.$eval('#firmware-result', (p) => p.textContent);
    const named = result.match(/^firmware updated; the controller reports a firmware present; the settings backup is (\/\S+\.json); the update took \d+:\d\d \(estimated \d+:\d\d\)$/);
    assert.ok(named, result);
    assert.equal(named[1], saved[1]);
    assert.equal(await page.$eval('#firmware-progress', (p) => p.value), 1);
    await textMatches('#firmware-estimate', /^\[#{30}\] 100%  elapsed \d+:\d\d$/);
    const backup = JSON.parse(fs.readFileSync(named[1], 'utf8'));
    assert.equal(backup.settings.move.setting1, 4464, 'the backup holds the settings from before the update');
    assert.equal(await sim.control('0 firmware'),
      'ok 0000C000:31400024 0000C100:3C400000 0000C200:B01200C0 0000C300:3F40 0000C400:0011 0000C500:2233');
    await textMatches(motion('.condition'), /^connected$/);
    assert.ok((await page.$$eval(motion('button'), (list) => list.map((b) => b.disabled))).every((d) => !d));
    await moreSamples(3);
  });

  test('the screenshot of the panel', async () => {
    // With a refused value marked, as a user sees it after Apply.
    await page.$eval('#set-move-setting1', (input) => { input.value = '70000'; });
    await page.click('#settings-apply');
    await page.waitForFunction(() => document.getElementById('set-move-setting1').classList.contains('beyond'), WAIT);
    const file = path.join(process.env.DCAXIS_ARTEFACTS || work, 'panel.png');
    await page.evaluate(() => window.scrollTo(0, 0));
    await page.screenshot({ path: file });
    assert.ok(fs.statSync(file).size > 10000);
  });

  test('a second tab shares the one poll loop and its commands', async () => {
    const second = await browser.newPage();
    await second.goto(panel.url);
    await second.waitForFunction((d) => window.dcaxisPanel && window.dcaxisPanel.controllers.get(d)?.samples > 3, WAIT, link);
    const start = await position();
    await second.$eval(motion('.target'), (input) => { input.value = '500'; });
    await second.click(motion('[data-command="movr"]'));
    await page.waitForFunction((s, t) => Number(document.querySelector(s).textContent) === t, WAIT, POSITION(), start + 500);
    await second.close();
  });

  test('a damaged reply shows its banner, which clears once the controller answers again', async () => {
    const cases = [
      { fault: 'bad-crc', banner: /checksum mismatch: 0x[0-9A-F]{4} came/ },
      { fault: 'wrong-echo', banner: /wrong echo: [0-9A-F]{2} / },
    ];
    for (const c of cases) {
      assert.equal(await sim.control(`0 fault ${c.fault}`), 'ok');
      // The page's own "no data" may come first while the poll waits out its time-out.
      await textMatches(motion('.banner'), c.banner);
      await page.waitForFunction((s) => document.querySelector(s).hidden, WAIT, motion('.banner'));
      await moreSamples(2);
    }
  });

  test('a controller that stops answering shows the banner long before the exchange times out', async () => {
    // A silent reply holds the poll for the exchange's time-out; the page says
    // so within seconds, from its own clock or the poll's outcome. The hang-up
    // below ends the wait.
    assert.equal(await sim.control('0 silent on'), 'ok');
    const since = Date.now();
    await textMatches(motion('.banner'), /^no data from the controller for \d+ s$|^no reply from the controller on .* after 1\.0 s$/);
    assert.ok(Date.now() - since < 5000, `the banner came after ${Date.now() - since} ms`);
    // The last reading stays in view, marked as such: greyed, with its time.
    await textMatches(live('.stale-note'), /^no reply since \d\d:\d\d:\d\d$/);
    const [hidden, opacity] = await page.$eval(live('.stale-note'), (note) => [note.hidden,
      Number(getComputedStyle(note.closest('.card').querySelector('.live')).opacity)]);
    assert.deepEqual([hidden, opacity < 1], [false, true]);
  });

  test('a hang-up shows the banner and the panel reconnects when the controller returns', async () => {
    assert.equal(await sim.control('0 hangup'), 'ok');
    await page.waitForFunction((s) => !document.querySelector(s).hidden
      && !document.querySelector(s).textContent.startsWith('no data'), WAIT, motion('.banner'));
    const banner = await page.$eval(motion('.banner'), (b) => b.textContent);
    assert.match(banner, /no answer|lost|cannot open/);
    fs.unlinkSync(link);
    fs.symlinkSync(sim.paths[1], link);
    await page.waitForFunction((badge, banner) => document.querySelector(badge).textContent === 'connected'
      && document.querySelector(banner).hidden, WAIT, motion('.condition'), motion('.banner'));
    await moreSamples(3);
    assert.ok((await sim.frames(1)).some((f) => codeOf(f) === 'gets'), 'controller 1 is polled now');
    await page.waitForFunction((s) => document.querySelector(s).hidden, WAIT, live('.stale-note'));
    assert.equal(await page.$eval(live('.live'), (l) => Number(getComputedStyle(l).opacity)), 1, 'fresh readings are not greyed');
  });
});
