// A controller in its boot loader answers nothing of the normal protocol: the
// panel opens it all the same, says so, refuses what cannot work there and
// brings it back with an update that needs no settings backup.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import puppeteer from 'puppeteer-core';
import { Panel, Simulator, eventWhere, events, request, runTool } from './support.mjs';

const WAIT = { timeout: 30000, polling: 50 };
const IMAGE = '@0000C000\n31 40 00 24\n@0000C100\n3C 40\nq\n';

let sim;
let work;

before(async () => {
  work = fs.mkdtempSync(path.join(os.tmpdir(), 'dcaxis-boot-loader-'));
  fs.writeFileSync(path.join(work, 'image.txt'), IMAGE);
  sim = await Simulator.start(3);
});

after(async () => {
  if (sim) await sim.stop();
});

// The controller's card on Motion, by its path.
const motion = (device, selector) => `#motion-cards .card[data-device="${device.replace(/[\\"]/g, '\\$&')}"] ${selector}`;
const textIs = (page, selector, text) => page.waitForFunction((s, t) => document.querySelector(s)?.textContent === t,
  WAIT, selector, text);

// The promise's value, or a failure after `ms`.
async function within(ms, promise, what) {
  let timer;
  const late = new Promise((_, reject) => { timer = setTimeout(() => reject(new Error(`no ${what} within ${ms} ms`)), ms); });
  try {
    return await Promise.race([promise, late]);
  } finally {
    clearTimeout(timer);
  }
}

const backups = () => fs.readdirSync(work).filter((name) => name.startsWith('dcaxis-backup-'));

// The panel's state as a new tab gets it, once it is `condition`.
async function stateOnce(panel, condition) {
  const deadline = Date.now() + WAIT.timeout;
  for (;;) {
    const [state] = await events(panel.authority, panel.token, 'state', 1);
    if (state.condition === condition) return state;
    assert.ok(Date.now() < deadline, `still ${JSON.stringify(state)}`);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

test('the controller a failed update left in its boot loader is opened, named and updated without a backup', async () => {
  const panel = await Panel.start(sim.paths[0], { cwd: work });
  const args = ['--headless', '--disable-gpu', '--no-first-run', '--disable-background-networking',
    `--user-data-dir=${path.join(work, 'profile')}`];
  if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
  const browser = await puppeteer.launch({ executablePath: process.env.CHROMIUM, headless: false, args });
  try {
    const page = await browser.newPage();
    page.on('pageerror', (error) => { throw error; });
    await page.goto(panel.url);
    const device = sim.paths[0];
    await textIs(page, motion(device, '.condition'), 'connected');
    assert.equal(await page.$eval('#firmware-no-backup', (box) => box.checked), false);

    // The boot loader refuses the first data line: the update fails half-way.
    assert.equal(await sim.control('0 refuse data'), 'ok');
    await (await page.$('#firmware-file')).uploadFile(path.join(work, 'image.txt'));
    await page.click('#firmware-update');
    await page.waitForFunction(() => document.getElementById('firmware-result').textContent.startsWith('the update failed'), WAIT);
    assert.equal(backups().length, 1, 'the first attempt backed the settings up');
    // What became of it, and how to recover, with the backup by its full path.
    assert.match(await page.$eval('#firmware-result', (p) => p.textContent), new RegExp('^the update failed: .*\\. The controller '
      + 'is most likely in its boot loader without a complete firmware: update it again without the settings backup, then load '
      + `the settings backup (/\\S+/${backups()[0]}); the settings backup is \\1; the update took`));
    assert.equal(await sim.control('0 mode'), 'ok boot-loader');

    await textIs(page, motion(device, '.condition'), 'boot loader');
    assert.match(await page.$eval(motion(device, '.banner'), (b) => b.textContent),
      /is in its boot loader .*: a firmware update, without the settings backup, brings it back$/);
    assert.deepEqual(await page.$eval('#firmware-update', (b) => [b.textContent, document.getElementById('firmware-no-backup').checked]),
      ['Update without backup', true]);
    // A command of the normal protocol is refused at once, not after the port's time-outs.
    await page.click(motion(device, '.stop'));
    await page.waitForFunction((s) => document.querySelector(s).textContent.includes('in its boot loader'), WAIT,
      motion(device, '.command-result'));

    await page.$eval('#firmware-result', (p) => { p.textContent = ''; });
    await page.click('#firmware-update');
    await page.waitForFunction(() => document.getElementById('firmware-result').textContent.startsWith('firmware updated'), WAIT);
    assert.match(await page.$eval('#firmware-result', (p) => p.textContent),
      /^firmware updated; the controller reports a firmware present; the update took/);
    assert.equal(backups().length, 1, 'no backup was asked of the boot loader');
    assert.equal(await sim.control('0 mode'), 'ok firmware');
    assert.equal(await sim.control('0 firmware'), 'ok 0000C000:31400024 0000C100:3C40');
    await page.waitForFunction((s, d) => document.querySelector(s).textContent === 'connected'
      && window.dcaxisPanel.controllers.get(d).samples > 0, WAIT, motion(device, '.condition'), device);
    assert.equal(await page.$eval('#firmware-no-backup', (box) => box.checked), false);
  } finally {
    await browser.close();
    assert.equal(await panel.stop(), 0);
  }
});

test('the panel starts on a controller in its boot loader, and Ctrl-C ends it within a second there', async () => {
  const reset = await runTool(['-d', sim.paths[1], 'reset']);
  assert.equal(reset.code, 0, reset.out);
  const panel = await Panel.start(sim.paths[1], { cwd: work });
  try {
    const state = await stateOnce(panel, 'boot-loader');
    assert.match(state.message, /in its boot loader/);
    // With the backup the server refuses at once: the boot loader has no settings to give.
    const cookie = `dcaxis_token=${panel.token}`;
    const headers = { Host: panel.authority, Origin: `http://${panel.authority}`, Cookie: cookie,
      'Content-Type': 'text/plain', Connection: 'close' };
    const refused = await request(panel.authority, 'POST', '/api/firmware', headers, IMAGE);
    assert.match(JSON.parse(refused.body).words, /cannot give its settings for the backup; update without the backup/);
    assert.equal(await sim.control('1 mode'), 'ok boot-loader');
  } finally {
    const since = Date.now();
    assert.equal(await panel.stop('SIGINT'), 0);
    // Generous against the half-minute the port's time-outs would take.
    assert.ok(Date.now() - since < 2000, `Ctrl-C took ${Date.now() - since} ms`);
  }
});

test('a controller unplugged in its boot loader shows lost', async () => {
  const reset = await runTool(['-d', sim.paths[2], 'reset']);
  assert.equal(reset.code, 0, reset.out);
  const panel = await Panel.start(sim.paths[2], { cwd: work });
  try {
    await stateOnce(panel, 'boot-loader');
    const lost = eventWhere(panel.authority, panel.token, 'state', (state) => state.condition === 'lost');
    assert.equal(await sim.control('2 hangup'), 'ok');
    const state = await within(10000, lost, 'state "lost"');
    assert.match(state.message, /lost in its boot loader|no answer from the boot loader/);
    assert.equal(state.device, sim.paths[2]);
  } finally {
    assert.equal(await panel.stop(), 0);
  }
});
