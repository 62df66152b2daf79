// The panel's page: one event stream from the server for every controller's
// state and samples, POST requests for everything that acts on one. Every
// group, record and field name comes from /api/info, the core's own tables.
'use strict';

const $ = (id) => document.getElementById(id);
const COLOURS = ['#1f77b4', '#d62728', '#2ca02c', '#ff7f0e', '#9467bd', '#8c564b', '#e377c2', '#17becf'];
const WINDOW_SECONDS = 30;
// The field a new plot shows first, when the records have it: the position.
const FIRST_PLOTTED = 'status.status3';

const panel = {
  controllers: new Map(),  // device path -> its cards and samples
  groups: [],              // settings groups, from /api/info
  fields: [],              // "record.field" of every value a sample carries, from /api/info
};
window.dcaxisPanel = panel;

// `query` names the controller (device) and whatever else the request takes.
function address(path, query) {
  const params = new URLSearchParams(Object.entries(query || {}).filter(([, v]) => v !== undefined));
  const text = params.toString();
  return text ? path + '?' + text : path;
}

async function post(path, body, query) {
  const response = await fetch(address(path, query), {
    method: 'POST',
    headers: { 'Content-Type': typeof body === 'string' ? 'text/plain' : 'application/json' },
    body: typeof body === 'string' ? body : JSON.stringify(body || {}),
  });
  let answer;
  try { answer = await response.json(); } catch { answer = { ok: false, words: 'HTTP ' + response.status }; }
  return answer;
}

function show(element, answer, text) {
  element.textContent = text || answer.words || (answer.ok ? 'done' : 'failed');
  element.classList.toggle('failed', !answer.ok);
}

// ---- banners -------------------------------------------------------------------

// A fault stays up for a moment even when the next poll is good again, so a
// single bad reply is seen rather than flickering past.
const BANNER_HOLD_MS = 2000;
function banner(element) {
  let since = 0;
  let timer = 0;
  const set = (text) => {
    clearTimeout(timer);
    if (text) {
      element.hidden = false;
      element.textContent = text;
      since = performance.now();
      return;
    }
    const left = since + BANNER_HOLD_MS - performance.now();
    if (left > 0) {
      timer = setTimeout(() => set(''), left);
      return;
    }
    element.hidden = true;
    element.textContent = '';
  };
  return set;
}
const setBanner = banner($('banner'));

// ---- one controller's cards ----------------------------------------------------------

function card(template, device) {
  const element = $(template).content.firstElementChild.cloneNode(true);
  element.dataset.device = device;
  element.querySelector('.device-name').textContent = device;
  return element;
}

function addController(device) {
  const c = {
    device,
    times: [],
    columns: Object.fromEntries(panel.fields.map((f) => [f, []])),
    chosen: panel.fields.includes(FIRST_PLOTTED) ? [FIRST_PLOTTED] : panel.fields.slice(0, 1),
    paused: false,
    zoomed: false,
    plot: null,
    lastSample: 0,
    samples: 0,
    condition: 'starting',
    bootLoader: false,
    firmwareRunning: false,
    document: null,  // the settings file last read from it
    profile: null,   // the profile in force when a file describes the axis (/api/profile)
    motion: card('motion-card', device),
    live: card('live-card', device),
  };
  c.setBanner = banner(c.motion.querySelector('.banner'));
  panel.controllers.set(device, c);
  wireMotion(c);
  wireLive(c);
  $('motion-cards').append(c.motion);
  $('live-cards').append(c.live);
  buildValueTable(c);
  buildPlot(c);
  return c;
}

function removeController(c) {
  if (c.plot) c.plot.destroy();
  c.motion.remove();
  c.live.remove();
  panel.controllers.delete(c.device);
}

// The server's list of open controllers: a card for each, in its order.
function onControllers(list) {
  for (const c of [...panel.controllers.values()]) if (!list.devices.includes(c.device)) removeController(c);
  for (const device of list.devices) if (!panel.controllers.has(device)) addController(device);
  $('no-controllers').hidden = list.devices.length > 0;
  for (const id of ['settings-device', 'firmware-device']) {
    const select = $(id);
    const chosen = select.value;
    select.textContent = '';
    for (const device of list.devices) select.append(new Option(device, device));
    if (list.devices.includes(chosen)) select.value = chosen;
  }
  settingsDeviceChanged();
  firmwareDeviceChanged();
}

function onState(state) {
  const c = panel.controllers.get(state.device) || addController(state.device);
  // Each connection may be another controller, with a profile of its own.
  if (state.condition === 'connected' && c.condition !== 'connected') loadProfile(c);
  c.condition = state.condition;
  const badge = c.motion.querySelector('.condition');
  badge.className = 'condition ' + state.condition;
  badge.textContent = state.condition === 'connected' ? 'connected' : state.condition.replace('-', ' ');
  if (document.activeElement !== $('rate')) $('rate').value = state.rate;
  c.setBanner(state.condition === 'connected' ? '' : state.message || state.condition);
  c.bootLoader = state.condition === 'boot-loader';
  if (c.device === $('firmware-device').value) firmwareDeviceChanged();
}

// A stream that stops without a word is a fault too: say so.
setInterval(() => {
  for (const c of panel.controllers.values()) {
    if (c.condition !== 'connected' || c.paused || c.firmwareRunning) continue;
    const quiet = (performance.now() - c.lastSample) / 1000;
    const shown = c.motion.querySelector('.banner').textContent;
    if (c.lastSample && quiet > 2) c.setBanner('no data from the controller for ' + Math.round(quiet) + ' s');
    else if (shown.startsWith('no data')) c.setBanner('');
  }
}, 500);

// ---- the axis' profile -------------------------------------------------------------

// The names, unit and limits of the profile in force, which the tool's one
// profile library reads; without one the fields keep their own names and
// positions are counts. The samples carry the position in the unit.
async function loadProfile(c) {
  let answer;
  try { answer = await (await fetch(address('/api/profile', { device: c.device }))).json(); } catch { answer = { ok: false }; }
  c.profile = answer.ok && answer.from_file ? answer : null;
  if (answer.faults && answer.faults.length) {
    show(c.motion.querySelector('.command-result'), { ok: false }, 'the profile has faults: ' + answer.faults.join('; '));
  }
  applyProfile(c);
}

// What a field is called where the profile gives it a meaning.
function fieldLabel(c, field) {
  const p = c.profile;
  if (!p) return field;
  for (const meaning of ['position', 'speed', 'moving']) {
    if (p.fields[meaning] !== field) continue;
    const named = (p.name ? p.name + ' ' : '') + meaning;
    return meaning === 'position' && p.unit ? `${named} [${p.unit}] (${field})` : `${named} (${field})`;
  }
  return field;
}

const isPosition = (c, field) => c.profile !== null && field === c.profile.fields.position;

function applyProfile(c) {
  // What was plotted in counts does not go on in the unit.
  c.times = [];
  c.columns = Object.fromEntries(panel.fields.map((f) => [f, []]));
  const p = c.profile;
  const position = p ? p.fields.position : FIRST_PLOTTED;
  if (p && panel.fields.includes(position) && !c.chosen.includes(position)) c.chosen = [position].concat(c.chosen);
  for (const row of c.live.querySelector('.values').tBodies[0].rows) {
    const field = row.cells[2].dataset.field;
    row.cells[1].textContent = fieldLabel(c, field);
    row.cells[0].firstChild.checked = c.chosen.includes(field);
  }
  const target = c.motion.querySelector('.target');
  let unit = c.motion.querySelector('.target-unit');
  if (!unit) {
    unit = document.createElement('span');
    unit.className = 'target-unit';
    target.after(unit);
  }
  unit.textContent = p ? p.unit : '';
  target.step = p ? String(10 ** -p.decimals) : '1';
  target.min = p && p.limits ? String(p.limits[0]) : String(POSITION_LOW);
  target.max = p && p.limits ? String(p.limits[1]) : String(POSITION_HIGH);
  target.title = p && p.limits ? `the limits: ${p.limits[0]} to ${p.limits[1]} ${p.unit}` : '';
  buildPlot(c);
}

// The profile's limits across the position plot, as dashed lines.
function drawLimits(c, u) {
  const p = c.profile;
  c.limitsDrawn = [];
  if (!p || !p.limits || !c.chosen.includes(p.fields.position)) return;
  const ctx = u.ctx;
  ctx.save();
  ctx.strokeStyle = '#d62728';
  ctx.setLineDash([6, 4]);
  ctx.lineWidth = 1;
  for (const limit of p.limits) {
    const y = u.valToPos(limit, 'y', true);
    ctx.beginPath();
    ctx.moveTo(u.bbox.left, y);
    ctx.lineTo(u.bbox.left + u.bbox.width, y);
    ctx.stroke();
    c.limitsDrawn.push(limit);
  }
  ctx.restore();
}

// ---- live plot -----------------------------------------------------------------

function buildPlot(c) {
  if (c.plot) c.plot.destroy();
  const series = [{ label: 's' }].concat(c.chosen.map((f, i) => ({
    label: fieldLabel(c, f), stroke: COLOURS[i % COLOURS.length], width: 1.5,
  })));
  const p = c.profile;
  const withLimits = p && p.limits && c.chosen.includes(p.fields.position);
  const holder = c.live.querySelector('.plot');
  const width = Math.max(360, holder.clientWidth || 640);
  c.plot = new uPlot({
    width, height: 260, series,
    // The position's limits stay in sight with it.
    scales: withLimits
      ? { x: { time: false }, y: { range: (u, min, max) => [Math.min(min, p.limits[0]), Math.max(max, p.limits[1])] } }
      : { x: { time: false } },
    axes: [{ label: 'seconds' }, { size: 70, label: p && c.chosen.includes(p.fields.position) ? p.unit : undefined }],
    cursor: { drag: { x: true, y: false } },
    hooks: {
      setSelect: [(u) => {
        if (u.select.width > 2) c.zoomed = true;
      }],
      draw: [(u) => drawLimits(c, u)],
    },
  }, plotData(c), holder);
}

// Copies: the plot must keep what it shows while the columns grow (pause).
function plotData(c) {
  return [c.times.slice()].concat(c.chosen.map((f) => c.columns[f].slice()));
}

function redraw(c) {
  if (!c.plot || c.paused) return;
  if (c.zoomed) {
    // Keep the user's window while new points arrive.
    const { min, max } = c.plot.scales.x;
    c.plot.setData(plotData(c), false);
    c.plot.setScale('x', { min, max });
  } else {
    c.plot.setData(plotData(c));
  }
}

function buildValueTable(c) {
  const body = c.live.querySelector('.values').tBodies[0];
  body.textContent = '';
  c.cells = {};
  for (const field of panel.fields) {
    const row = body.insertRow();
    const pick = document.createElement('input');
    pick.type = 'checkbox';
    pick.checked = c.chosen.includes(field);
    pick.dataset.field = field;
    pick.addEventListener('change', () => {
      c.chosen = panel.fields.filter((f) => body.querySelector(`input[data-field="${f}"]`).checked);
      buildPlot(c);
    });
    row.insertCell().append(pick);
    row.insertCell().textContent = field;
    const value = row.insertCell();
    value.className = 'value';
    value.dataset.field = field;
    value.textContent = '-';
    c.cells[field] = value;
  }
}

function onSample(sample) {
  const c = panel.controllers.get(sample.device);
  if (!c) return;
  c.lastSample = performance.now();
  c.samples += 1;
  if (c.condition === 'connected' && c.motion.querySelector('.banner').textContent.startsWith('no data')) c.setBanner('');
  c.times.push(sample.t);
  for (const field of panel.fields) {
    const [record, name] = field.split('.');
    if (isPosition(c, field)) {
      // A sample taken before the server adopted the profile has no position in the unit: a gap.
      const units = sample.axis ? sample.axis.position : null;
      c.columns[field].push(units);
      if (units !== null) c.cells[field].textContent = units.toFixed(c.profile.decimals) + (c.profile.unit ? ' ' + c.profile.unit : '');
      continue;
    }
    const value = sample[record][name];
    c.columns[field].push(value);
    c.cells[field].textContent = value;
  }
  // Keep the newest window; a paused plot keeps what it shows.
  while (!c.paused && c.times.length > 2 && c.times[c.times.length - 1] - c.times[0] > WINDOW_SECONDS) {
    c.times.shift();
    for (const field of panel.fields) c.columns[field].shift();
  }
}

function tick() {
  for (const c of panel.controllers.values()) redraw(c);
  requestAnimationFrame(tick);
}

function visibleCsv(c) {
  const scale = c.plot ? c.plot.scales.x : { min: -Infinity, max: Infinity };
  const lines = [['t'].concat(c.chosen).join(',')];
  c.times.forEach((t, i) => {
    if (t < scale.min || t > scale.max) return;
    lines.push([t.toFixed(3)].concat(c.chosen.map((f) => c.columns[f][i])).join(','));
  });
  return lines.join('\n') + '\n';
}
panel.visibleCsv = (device) => visibleCsv(panel.controllers.get(device));

function download(name, text, type) {
  const link = document.createElement('a');
  link.href = URL.createObjectURL(new Blob([text], { type }));
  link.download = name;
  document.body.append(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(link.href), 1000);
}

function wireLive(c) {
  const pause = c.live.querySelector('.pause');
  pause.addEventListener('click', () => {
    c.paused = !c.paused;
    pause.textContent = c.paused ? 'Resume' : 'Pause';
  });
  c.live.querySelector('.unzoom').addEventListener('click', () => { c.zoomed = false; c.plot.setData(plotData(c)); });
  c.live.querySelector('.csv').addEventListener('click', () => download('dcaxis-plot.csv', visibleCsv(c), 'text/csv'));
}

// ---- motion --------------------------------------------------------------------

// A stop's answer on the card of its controller: the words, and how long
// the stop took to reach the controller.
function showStop(c, answer) {
  const took = answer.took_ms === undefined ? '' : ` (the controller answered after ${answer.took_ms} ms)`;
  show(c.motion.querySelector('.command-result'), answer, 'stop: ' + (answer.words || (answer.ok ? 'done' : 'failed')) + took);
  const time = c.motion.querySelector('.stop-time');
  time.textContent = answer.took_ms === undefined ? '' : `the last STOP reached the controller after ${answer.took_ms} ms`;
}

// `value`: counts, or { units } in the profile's unit.
async function command(c, name, value) {
  const body = value === undefined ? { name } : typeof value === 'object' ? { name, ...value } : { name, value };
  const answer = await post('/api/command', body, { device: c.device });
  if (name === 'stop') showStop(c, answer);
  else show(c.motion.querySelector('.command-result'), answer, name + ': ' + (answer.words || (answer.ok ? 'done' : 'failed')));
  return answer;
}

async function stopAll() {
  const answer = await post('/api/stop-all');
  for (const one of answer.controllers || []) {
    const c = panel.controllers.get(one.device);
    if (c) showStop(c, one);
  }
  show($('picker-result'), answer, 'STOP ALL: ' + answer.words);
  return answer;
}

// Positions and offsets are signed 32-bit: the controller would take any
// other number as a wrapped one.
const POSITION_LOW = -2147483648;
const POSITION_HIGH = 2147483647;

function targetValue(c) {
  const text = c.motion.querySelector('.target').value.trim();
  const result = c.motion.querySelector('.command-result');
  // In the unit: the limits are the server's to hold (the profile library's rule).
  if (c.profile) {
    const units = Number(text);
    if (text === '' || !Number.isFinite(units)) {
      show(result, { ok: false }, 'a number is needed');
      return null;
    }
    return { units };
  }
  if (!/^-?\d+$/.test(text)) {
    show(result, { ok: false }, 'a whole number is needed');
    return null;
  }
  const value = Number(text);
  if (value < POSITION_LOW || value > POSITION_HIGH) {
    show(result, { ok: false },
      `${text} is outside ${POSITION_LOW} to ${POSITION_HIGH}; a position does not wrap, and nothing was sent`);
    return null;
  }
  return value;
}

function wireMotion(c) {
  c.motion.querySelector('.stop').addEventListener('click', () => command(c, 'stop'));
  c.motion.querySelector('.remove').addEventListener('click', async () => {
    const answer = await post('/api/remove', {}, { device: c.device });
    if (!answer.ok) show($('picker-result'), answer);
  });
  for (const button of c.motion.querySelectorAll('button[data-command]')) {
    const name = button.dataset.command;
    button.addEventListener('click', () => {
      if (name !== 'move' && name !== 'movr') return command(c, name);
      const v = targetValue(c);
      if (v !== null) command(c, name, v);
    });
  }
}

// ---- settings ------------------------------------------------------------------

const settingsDevice = () => $('settings-device').value || undefined;
const settingsController = () => panel.controllers.get($('settings-device').value);

function buildGroups(groups) {
  panel.groups = groups;
  const holder = $('groups');
  holder.textContent = '';
  for (const group of groups) {
    const set = document.createElement('fieldset');
    set.id = 'group-' + group.name;
    const legend = document.createElement('legend');
    legend.textContent = group.name;
    set.append(legend);
    if (group.summary) set.title = group.summary;
    for (const field of group.fields) {
      const label = document.createElement('label');
      label.textContent = field.name;
      label.title = `the controller holds ${field.low} to ${field.high}`;
      const input = document.createElement('input');
      input.type = 'number';
      input.step = '1';
      input.id = `set-${group.name}-${field.name}`;
      input.min = String(field.low);
      input.max = String(field.high);
      input.dataset.group = group.name;
      input.dataset.field = field.name;
      label.append(input);
      set.append(label);
    }
    holder.append(set);
  }
}

function fillGroups(groups) {
  for (const [name, fields] of Object.entries(groups)) {
    for (const [field, value] of Object.entries(fields)) {
      const input = $(`set-${name}-${field}`);
      if (!input) continue;
      input.value = value;
      input.classList.remove('differs', 'beyond');
      input.title = '';
    }
  }
}

// The form shows the settings of the controller chosen, as last read from it.
let formDevice = null;
function settingsDeviceChanged() {
  const device = $('settings-device').value || null;
  if (device === formDevice) return;
  formDevice = device;
  for (const input of $('groups').querySelectorAll('input')) {
    input.value = '';
    input.classList.remove('differs', 'beyond');
    input.title = '';
  }
  const c = settingsController();
  if (c && c.document) fillGroups(c.document.settings);
  $('settings-result').textContent = '';
}

// The one range rule of the page, as the server's: a value the field's
// wire type holds (low to high from /api/info). Marks the input otherwise
// and returns why, or '' when it fits.
function beyondItsField(input, field, text) {
  const value = Number(text);
  const fits = /^-?\d+$/.test(text) && value >= field.low && value <= field.high;
  input.classList.toggle('beyond', !fits);
  input.title = fits ? '' : `${text} is outside ${field.low} to ${field.high}, what the field holds`;
  return fits ? '' : input.title;
}

// A settings file of every group whose form is complete, on top of the file
// last read from the controller (its serial number and firmware version);
// `refused` names every value its field cannot hold.
function formDocument() {
  const c = settingsController();
  if (!c || !c.document) return null;
  const settings = {};
  const refused = [];
  for (const group of panel.groups) {
    const fields = {};
    let complete = true;
    for (const field of group.fields) {
      const input = $(`set-${group.name}-${field.name}`);
      const text = input.value.trim();
      if (text === '') { complete = false; continue; }
      const why = beyondItsField(input, field, text);
      if (why) refused.push(`${group.name}.${field.name}: ${why}`);
      fields[field.name] = Number(text);
    }
    if (complete) settings[group.name] = fields;
  }
  return { document: { ...c.document, settings }, refused };
}

async function readSettings() {
  const c = settingsController();
  const answer = await post('/api/settings/read', {}, { device: settingsDevice() });
  if (answer.document && c) {
    c.document = answer.document;
    if (c === settingsController()) fillGroups(answer.document.settings);
  }
  show($('settings-result'), answer, answer.ok ? 'read' : answer.words);
  return answer;
}

// `text` is a settings file, as the tool's `settings save` writes it.
async function applySettings(text) {
  const answer = await post('/api/settings/apply', text, { device: settingsDevice() });
  if (!answer.groups) return show($('settings-result'), answer);
  const marked = [];
  for (const [name, entry] of Object.entries(answer.groups)) {
    if (!entry.values) { marked.push(name + ': ' + entry.words); continue; }
    fillGroups({ [name]: entry.values });
    for (const [field, d] of Object.entries(entry.differences || {})) {
      const input = $(`set-${name}-${field}`);
      input.classList.add('differs');
      input.title = `sent ${d.sent}, the controller holds ${d.held}`;
      marked.push(`${name}.${field}: sent ${d.sent}, holds ${d.held}`);
    }
  }
  const note = answer.note ? '; note: ' + answer.note : '';
  show($('settings-result'), answer,
    (marked.length ? 'applied; differs: ' + marked.join('; ') : 'applied; the controller holds every value as sent') + note);
  return answer;
}

// ---- firmware ------------------------------------------------------------------

const firmwareController = () => panel.controllers.get($('firmware-device').value);

function updateFirmwareLabel() {
  $('firmware-update').textContent = $('firmware-no-backup').checked ? 'Update without backup' : 'Back up settings and update';
}

// A controller in its boot loader has no settings to give: its update goes
// without the backup.
let firmwareBootLoader = null;
function firmwareDeviceChanged() {
  const c = firmwareController();
  const bootLoader = Boolean(c && c.bootLoader);
  if (bootLoader === firmwareBootLoader) return;
  firmwareBootLoader = bootLoader;
  $('firmware-no-backup').checked = bootLoader;
  updateFirmwareLabel();
}

// Every tab follows an update, whichever tab started it; that controller's
// polls pause meanwhile, which is no fault.
function onFirmware(event) {
  const c = panel.controllers.get(event.device);
  if (c) c.firmwareRunning = event.phase === 'backup' || event.phase === 'writing';
  if (event.device !== $('firmware-device').value) return;
  $('firmware-progress').value = event.progress;
  if (event.phase === 'backup') $('firmware-result').textContent = 'settings backed up to ' + event.file + '; writing';
}

async function updateFirmware() {
  const file = $('firmware-file').files[0];
  if (!file) return show($('firmware-result'), { ok: false }, 'choose an image first');
  const c = firmwareController();
  if (!c) return show($('firmware-result'), { ok: false }, 'no controller is open');
  const image = await file.text();
  const backup = !$('firmware-no-backup').checked;
  c.firmwareRunning = true;
  $('firmware-update').disabled = true;
  $('firmware-progress').value = 0;
  $('firmware-result').textContent = backup ? 'backing up the settings' : 'writing, without a settings backup';
  try {
    const answer = await post('/api/firmware', image, { device: c.device, backup: backup ? undefined : 'no' });
    const present = answer.has_firmware === true ? 'yes' : answer.has_firmware === false ? 'no' : 'unknown';
    show($('firmware-result'), answer,
      (answer.ok ? 'update complete' : 'update failed: ' + answer.words) + '; has_firmware: ' + present +
      (answer.backup ? '; settings backup ' + answer.backup : '') + (answer.took ? '; ' + answer.took : ''));
    if (answer.ok) $('firmware-progress').value = 1;
  } finally {
    c.firmwareRunning = false;
    $('firmware-update').disabled = false;
  }
}

// ---- wiring --------------------------------------------------------------------

function wire() {
  $('stop-all').addEventListener('click', stopAll);
  document.addEventListener('keydown', (event) => {
    if (event.key === 'Escape') { event.preventDefault(); stopAll(); }
  });

  $('device-add').addEventListener('click', async () => {
    const answer = await post('/api/add', { path: $('device-path').value.trim() });
    show($('picker-result'), answer, answer.ok ? 'added ' + answer.device : answer.words);
  });
  $('device-discover').addEventListener('click', async () => {
    $('device-discover').disabled = true;
    const answer = await post('/api/discover');
    $('device-discover').disabled = false;
    const list = $('device-list');
    list.textContent = '';
    const devices = answer.devices || [];
    for (const device of devices) list.append(new Option(device.label, device.path));
    show($('picker-result'), answer, devices.length ? 'found: ' + devices.map((d) => d.label).join(', ') : 'no controller found');
  });
  $('rate').addEventListener('change', () => post('/api/rate', { rate: Number($('rate').value) }));

  $('settings-device').addEventListener('change', settingsDeviceChanged);
  $('settings-read').addEventListener('click', readSettings);
  $('settings-apply').addEventListener('click', () => {
    const form = formDocument();
    if (!form) return show($('settings-result'), { ok: false }, 'read the settings first');
    if (form.refused.length) {
      return show($('settings-result'), { ok: false }, 'refused: ' + form.refused.join('; ') + '; nothing was sent');
    }
    applySettings(JSON.stringify(form.document, null, 2));
  });
  $('settings-store').addEventListener('click', async () =>
    show($('settings-result'), await post('/api/command', { name: 'store' }, { device: settingsDevice() })));
  $('settings-restore').addEventListener('click', async () => {
    const answer = await post('/api/command', { name: 'restore' }, { device: settingsDevice() });
    show($('settings-result'), answer);
    if (answer.ok) readSettings();
  });
  $('settings-save').addEventListener('click', async () => {
    const c = settingsController();
    const answer = await post('/api/settings/read', {}, { device: settingsDevice() });
    if (!answer.document) return show($('settings-result'), answer);
    if (c) c.document = answer.document;
    fillGroups(answer.document.settings);
    download('dcaxis-settings.json', answer.text, 'application/json');
    show($('settings-result'), answer, 'saved');
  });
  $('settings-load').addEventListener('change', async () => {
    const file = $('settings-load').files[0];
    if (!file) return;
    await applySettings(await file.text());
    $('settings-load').value = '';
  });
  $('firmware-device').addEventListener('change', firmwareDeviceChanged);
  $('firmware-update').addEventListener('click', updateFirmware);
  $('firmware-no-backup').addEventListener('change', updateFirmwareLabel);
}

async function start() {
  wire();
  const info = await (await fetch('/api/info')).json();
  panel.fields = info.readings.flatMap((record) => record.fields.map((f) => record.name + '.' + f.name));
  buildGroups(info.groups);
  $('rate').value = info.rate;
  const events = new EventSource('/api/events');
  events.addEventListener('controllers', (e) => onControllers(JSON.parse(e.data)));
  events.addEventListener('state', (e) => onState(JSON.parse(e.data)));
  events.addEventListener('sample', (e) => onSample(JSON.parse(e.data)));
  events.addEventListener('firmware', (e) => onFirmware(JSON.parse(e.data)));
  events.onerror = () => setBanner('the panel lost its server; reconnecting');
  events.onopen = () => { if ($('banner').textContent.startsWith('the panel lost')) setBanner(''); };
  window.addEventListener('resize', () => {
    for (const c of panel.controllers.values()) {
      c.plot.setSize({ width: c.live.querySelector('.plot').clientWidth, height: 260 });
    }
  });
  tick();
}

start();
