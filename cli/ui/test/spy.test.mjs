// The panel through dcaxis-sim --spy: the go-between a real controller is
// watched through. The controller behind it is a virtual one here.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { Panel, Simulator, codeOf, events, request } from './support.mjs';

let controller;
let spy;
let panel;

before(async () => {
  controller = await Simulator.start(1);
  spy = await Simulator.start(1, controller.paths[0]);
  panel = await Panel.start(spy.paths[0]);
});

after(async () => {
  try {
    if (panel) assert.equal(await panel.stop(), 0);
  } finally {
    if (spy) await spy.stop();
    if (controller) await controller.stop();
  }
});

test('the panel polls and moves a controller behind the spy', async () => {
  const [first] = await events(panel.authority, panel.token, 'sample', 1);
  const headers = { Host: panel.authority, Origin: `http://${panel.authority}`, Cookie: `dcaxis_token=${panel.token}`,
    'Content-Type': 'application/json' };
  const answer = await request(panel.authority, 'POST', '/api/command', headers, JSON.stringify({ name: 'movr', value: 1000 }));
  assert.equal(JSON.parse(answer.body).ok, true, answer.body);
  const moves = (await controller.frames()).filter((f) => codeOf(f) === 'movr');
  assert.deepEqual(moves.map((f) => f.readInt32LE(4)), [1000], 'the move went through the spy unchanged');
  // A sample that shows the move done: the position is 1000 further on.
  for (;;) {
    const [sample] = await events(panel.authority, panel.token, 'sample', 1);
    if (sample.status.status3 === first.status.status3 + 1000) break;
  }
});
