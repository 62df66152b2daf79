// The panel with a profile (--profile): the position named and in its unit on
// the value table, the plot's legend and axis, the limits drawn across the
// plot, the target in the unit with the limits as its min and max, and a
// target beyond them refused with nothing sent to the controller.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import puppeteer from 'puppeteer-core';
import { Panel, Simulator, codeOf, endBrowserSession } from './support.mjs';

const WAIT = { timeout: 20000, polling: 50 };
const SLIT = `[axis]
name = "slit-x"
unit = "mm"
counts_per_unit = 2000
offset = 5.0
limits = [-10.0, 50.0]
`;

let sim;
let panel;
let browser;
let page;
let device;

const card = (where) => `#${where}-cards .card[data-device="${device.replace(/[\\"]/g, '\\$&')}"]`;
const motion = (selector) => `${card('motion')} ${selector}`;
const POSITION = () => `${card('live')} td.value[data-field="status.status3"]`;
const controller = (expression) => page.evaluate((d, e) => {
  const c = window.dcaxisPanel.controllers.get(d);
  return new Function('c', `return ${e};`)(c);
}, device, expression);
const textMatches = (selector, pattern) => page.waitForFunction((s, re) => {
  const element = document.querySelector(s);
  return element !== null && new RegExp(re).test(element.textContent);
}, WAIT, selector, pattern.source);
const moves = async () => (await sim.frames()).filter((f) => ['move', 'movr'].includes(codeOf(f)))
  .map((f) => [codeOf(f), f.readInt32LE(4)]);

before(async () => {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'dcaxis-panel-profile-'));
  fs.writeFileSync(path.join(work, 'slit.toml'), SLIT);
  sim = await Simulator.start(1);
  device = sim.paths[0];
  panel = await Panel.start(device, { cwd: work, args: ['--profile', 'slit.toml'] });
  const args = ['--headless', '--disable-gpu', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', `--user-data-dir=${path.join(work, 'browser')}`,
    '--window-size=1400,1100'];
  if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
  browser = await puppeteer.launch({ executablePath: process.env.CHROMIUM, headless: false, args, defaultViewport: { width: 1400, height: 1100 } });
  page = await browser.newPage();
  page.on('pageerror', (error) => { throw error; });
  await page.goto(panel.url);
  await textMatches(motion('.condition'), /^connected$/);
  await page.waitForFunction((d) => window.dcaxisPanel.controllers.get(d).profile !== null, WAIT, device);
});

after(() => endBrowserSession(browser, panel, sim));

describe('the panel with a profile', () => {
  test('the position is named and shown in the unit, on the table, the legend and the axis', async () => {
    await textMatches(POSITION(), /^5\.0000 mm$/);  // count 0 is 5 mm
    const label = await page.$eval(POSITION(), (cell) => cell.previousElementSibling.textContent);
    assert.equal(label, 'slit-x position [mm] (status.status3)');
    const speed = await page.$eval(`${card('live')} td.value[data-field="status.status4"]`,
      (cell) => cell.previousElementSibling.textContent);
    assert.equal(speed, 'slit-x speed (status.status4)');
    assert.deepEqual(await controller('c.plot.series.slice(1).map((s) => s.label)'), ['slit-x position [mm] (status.status3)']);
    assert.equal(await controller('c.plot.axes[1].label'), 'mm');
    const legend = await page.$eval(`${card('live')} .u-legend`, (l) => l.textContent);
    assert.ok(legend.includes('slit-x position [mm]'), legend);
  });

  test('the limits are drawn across the position plot, inside its scale', async () => {
    await page.waitForFunction((d) => (window.dcaxisPanel.controllers.get(d).limitsDrawn || []).length === 2, WAIT, device);
    assert.deepEqual(await controller('c.limitsDrawn'), [-10, 50]);
    const [low, high] = await controller('[c.plot.scales.y.min, c.plot.scales.y.max]');
    assert.ok(low <= -10 && high >= 50, `the scale ${low} to ${high}`);
  });

  test('the target is in the unit, with the limits as its min and max', async () => {
    const input = await page.$eval(motion('.target'), (i) => [i.min, i.max, i.step, i.nextElementSibling.textContent]);
    assert.deepEqual(input, ['-10', '50', '0.0001', 'mm']);
  });

  test('a move in the unit sends its counts and the position arrives in the unit', async () => {
    await sim.control('clear');
    await page.$eval(motion('.target'), (i) => { i.value = '12.5'; });
    await page.click(motion('[data-command="move"]'));
    await textMatches(motion('.command-result'), /^move: ok$/);
    await textMatches(POSITION(), /^12\.5000 mm$/);
    assert.deepEqual(await moves(), [['move', 15000]]);  // (12.5 - 5) * 2000
    await page.$eval(motion('.target'), (i) => { i.value = '-0.25'; });
    await page.click(motion('[data-command="movr"]'));
    await textMatches(POSITION(), /^12\.2500 mm$/);
    assert.deepEqual(await moves(), [['move', 15000], ['movr', -500]]);
    const plotted = await controller('Array.from(c.plot.data[1]).slice(-1)[0]');
    assert.equal(plotted, 12.25);
  });

  for (const [button, value, words] of [
    ['move', '50.5', /^move: 50\.5 mm is outside the limits -10 to 50 mm; nothing was sent$/],
    ['movr', '40', /^movr: 52\.25 mm \(12\.25 mm by 40 mm\) is outside the limits -10 to 50 mm; nothing was sent$/],
  ]) {
    test(`a target beyond the limits is refused with nothing sent (${button} ${value})`, async () => {
      await sim.control('clear');
      await page.$eval(motion('.target'), (i, v) => { i.value = v; }, value);
      await page.click(motion(`[data-command="${button}"]`));
      await textMatches(motion('.command-result'), words);
      assert.deepEqual(await moves(), []);
      assert.equal(await page.$eval(POSITION(), (cell) => cell.textContent), '12.2500 mm');
    });
  }
});
