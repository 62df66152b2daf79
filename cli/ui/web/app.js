// The panel's page: one event stream from the server for state and samples,
// POST requests for everything that acts on the controller.
'use strict';

const $ = (id) => document.getElementById(id);
const STATUS_FIELDS = ['state', 'status1', 'status2', 'status3', 'status4', 'status5', 'status6', 'status7'];
const ANALOG_FIELDS = Array.from({ length: 20 }, (_, i) => 'value' + (i + 1));
const FIELDS = STATUS_FIELDS.map((f) => 'status.' + f).concat(ANALOG_FIELDS.map((f) => 'analog.' + f));
const COLOURS = ['#1f77b4', '#d62728', '#2ca02c', '#ff7f0e', '#9467bd', '#8c564b', '#e377c2', '#17becf'];
const WINDOW_SECONDS = 30;

const panel = {
  times: [],
  columns: Object.fromEntries(FIELDS.map((f) => [f, []])),
  chosen: ['status.status3'],
  paused: false,
  zoomed: false,
  plot: null,
  groups: [],
  lastSample: 0,
  condition: 'starting',
  samples: 0,
  bootLoader: false,
};
window.dcaxisPanel = panel;

async function post(path, body) {
  const response = await fetch(path, {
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

// ---- banner and connection ---------------------------------------------------

// A fault stays up for a moment even when the next poll is good again, so a
// single bad reply is seen rather than flickering past.
const BANNER_HOLD_MS = 2000;
let bannerSince = 0;
let bannerTimer = 0;
function setBanner(text) {
  const banner = $('banner');
  clearTimeout(bannerTimer);
  if (text) {
    banner.hidden = false;
    banner.textContent = text;
    bannerSince = performance.now();
    return;
  }
  const left = bannerSince + BANNER_HOLD_MS - performance.now();
  if (left > 0) {
    bannerTimer = setTimeout(() => setBanner(''), left);
    return;
  }
  banner.hidden = true;
  banner.textContent = '';
}

function onState(state) {
  panel.condition = state.condition;
  const badge = $('condition');
  badge.className = 'condition ' + state.condition;
  badge.textContent = state.condition === 'connected' ? 'connected' : state.condition.replace('-', ' ');
  if (document.activeElement !== $('device-path')) $('device-path').value = state.device || '';
  if (document.activeElement !== $('rate')) $('rate').value = state.rate;
  setBanner(state.condition === 'connected' ? '' : state.message || state.condition);
  // A controller in its boot loader has no settings to give: its update goes without the backup.
  const bootLoader = state.condition === 'boot-loader';
  if (bootLoader !== panel.bootLoader) {
    panel.bootLoader = bootLoader;
    $('firmware-no-backup').checked = bootLoader;
    updateFirmwareLabel();
  }
}

function updateFirmwareLabel() {
  $('firmware-update').textContent = $('firmware-no-backup').checked ? 'Update without backup' : 'Back up settings and update';
}

// A stream that stops without a word is a fault too: say so.
setInterval(() => {
  if (panel.condition !== 'connected' || panel.paused || firmwareRunning) return;
  const quiet = (performance.now() - panel.lastSample) / 1000;
  if (panel.lastSample && quiet > 2) setBanner('no data from the controller for ' + Math.round(quiet) + ' s');
  else if ($('banner').textContent.startsWith('no data')) setBanner('');
}, 500);

// ---- live plot -----------------------------------------------------------------

function buildPlot() {
  if (panel.plot) panel.plot.destroy();
  const series = [{ label: 's' }].concat(panel.chosen.map((f, i) => ({
    label: f, stroke: COLOURS[i % COLOURS.length], width: 1.5,
  })));
  const width = Math.max(360, $('plot').clientWidth || 640);
  panel.plot = new uPlot({
    width, height: 300, series,
    scales: { x: { time: false } },
    axes: [{ label: 'seconds' }, { size: 70 }],
    cursor: { drag: { x: true, y: false } },
    hooks: {
      setSelect: [(u) => {
        if (u.select.width > 2) panel.zoomed = true;
      }],
    },
  }, plotData(), $('plot'));
}

// Copies: the plot must keep what it shows while the columns grow (pause).
function plotData() {
  return [panel.times.slice()].concat(panel.chosen.map((f) => panel.columns[f].slice()));
}

function redraw() {
  if (!panel.plot || panel.paused) return;
  if (panel.zoomed) {
    // Keep the user's window while new points arrive.
    const { min, max } = panel.plot.scales.x;
    panel.plot.setData(plotData(), false);
    panel.plot.setScale('x', { min, max });
  } else {
    panel.plot.setData(plotData());
  }
}

function buildValueTable() {
  const body = $('values').tBodies[0];
  body.textContent = '';
  for (const field of FIELDS) {
    const row = body.insertRow();
    const pick = document.createElement('input');
    pick.type = 'checkbox';
    pick.checked = panel.chosen.includes(field);
    pick.dataset.field = field;
    pick.addEventListener('change', () => {
      panel.chosen = FIELDS.filter((f) => body.querySelector(`input[data-field="${f}"]`).checked);
      buildPlot();
    });
    row.insertCell().append(pick);
    row.insertCell().textContent = field;
    const value = row.insertCell();
    value.id = 'value-' + field.replace('.', '-');
    value.textContent = '-';
  }
}

function onSample(sample) {
  panel.lastSample = performance.now();
  panel.samples += 1;
  if (panel.condition === 'connected' && $('banner').textContent.startsWith('no data')) setBanner('');
  panel.times.push(sample.t);
  for (const field of FIELDS) {
    const [record, name] = field.split('.');
    const value = sample[record][name];
    panel.columns[field].push(value);
    const cell = $('value-' + record + '-' + name);
    if (cell) cell.textContent = value;
  }
  // Keep the newest window; a paused plot keeps what it shows.
  while (!panel.paused && panel.times.length > 2 && panel.times[panel.times.length - 1] - panel.times[0] > WINDOW_SECONDS) {
    panel.times.shift();
    for (const field of FIELDS) panel.columns[field].shift();
  }
}

let frame = 0;
function tick() {
  redraw();
  frame = requestAnimationFrame(tick);
}

function visibleCsv() {
  const scale = panel.plot ? panel.plot.scales.x : { min: -Infinity, max: Infinity };
  const lines = [['t'].concat(panel.chosen).join(',')];
  panel.times.forEach((t, i) => {
    if (t < scale.min || t > scale.max) return;
    lines.push([t.toFixed(3)].concat(panel.chosen.map((f) => panel.columns[f][i])).join(','));
  });
  return lines.join('\n') + '\n';
}
panel.visibleCsv = visibleCsv;

function download(name, text, type) {
  const link = document.createElement('a');
  link.href = URL.createObjectURL(new Blob([text], { type }));
  link.download = name;
  document.body.append(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(link.href), 1000);
}

// ---- motion --------------------------------------------------------------------

async function command(name, value) {
  const answer = await post('/api/command', value === undefined ? { name } : { name, value });
  const took = answer.took_ms === undefined ? '' : ` (the controller answered after ${answer.took_ms} ms)`;
  show($('command-result'), answer, name + ': ' + (answer.words || (answer.ok ? 'done' : 'failed')) + took);
  return answer;
}

// Positions and offsets are signed 32-bit: the controller would take any
// other number as a wrapped one.
const POSITION_LOW = -2147483648;
const POSITION_HIGH = 2147483647;

function targetValue() {
  const text = $('target').value.trim();
  if (!/^-?\d+$/.test(text)) {
    show($('command-result'), { ok: false }, 'a whole number is needed');
    return null;
  }
  const value = Number(text);
  if (value < POSITION_LOW || value > POSITION_HIGH) {
    show($('command-result'), { ok: false },
      `${text} is outside ${POSITION_LOW} to ${POSITION_HIGH}; a position does not wrap, and nothing was sent`);
    return null;
  }
  return value;
}

// ---- settings ------------------------------------------------------------------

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
  if (!panel.document) return null;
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
  return { document: { ...panel.document, settings }, refused };
}

async function readSettings() {
  const answer = await post('/api/settings/read');
  if (answer.document) {
    panel.document = answer.document;
    fillGroups(answer.document.settings);
  }
  show($('settings-result'), answer, answer.ok ? 'read' : answer.words);
  return answer;
}

// `text` is a settings file, as the tool's `settings save` writes it.
async function applySettings(text) {
  const answer = await post('/api/settings/apply', text);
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

let firmwareRunning = false;
// Every tab follows an update, whichever tab started it; the polls pause
// meanwhile, which is no fault.
function onFirmware(event) {
  firmwareRunning = event.phase === 'backup' || event.phase === 'writing';
  $('firmware-progress').value = event.progress;
  if (event.phase === 'backup') $('firmware-result').textContent = 'settings backed up to ' + event.file + '; writing';
}

async function updateFirmware() {
  const file = $('firmware-file').files[0];
  if (!file) return show($('firmware-result'), { ok: false }, 'choose an image first');
  const image = await file.text();
  const backup = !$('firmware-no-backup').checked;
  firmwareRunning = true;
  $('firmware-update').disabled = true;
  $('firmware-progress').value = 0;
  $('firmware-result').textContent = backup ? 'backing up the settings' : 'writing, without a settings backup';
  try {
    const answer = await post(backup ? '/api/firmware' : '/api/firmware?backup=no', image);
    const present = answer.has_firmware === true ? 'yes' : answer.has_firmware === false ? 'no' : 'unknown';
    show($('firmware-result'), answer,
      (answer.ok ? 'update complete' : 'update failed: ' + answer.words) + '; has_firmware: ' + present +
      (answer.backup ? '; settings backup ' + answer.backup : '') + (answer.took ? '; ' + answer.took : ''));
    if (answer.ok) $('firmware-progress').value = 1;
  } finally {
    firmwareRunning = false;
    $('firmware-update').disabled = false;
  }
}

// ---- wiring --------------------------------------------------------------------

function wire() {
  $('stop').addEventListener('click', () => command('stop'));
  document.addEventListener('keydown', (event) => {
    if (event.key === 'Escape') { event.preventDefault(); command('stop'); }
  });
  for (const name of ['left', 'right', 'home', 'zero', 'calibrate']) $(name).addEventListener('click', () => command(name));
  $('move').addEventListener('click', () => { const v = targetValue(); if (v !== null) command('move', v); });
  $('movr').addEventListener('click', () => { const v = targetValue(); if (v !== null) command('movr', v); });

  $('device-open').addEventListener('click', () => post('/api/select', { path: $('device-path').value.trim() }));
  $('device-discover').addEventListener('click', async () => {
    $('device-discover').disabled = true;
    const answer = await post('/api/discover');
    $('device-discover').disabled = false;
    const list = $('device-list');
    list.textContent = '';
    const devices = answer.devices || [];
    for (const device of devices) list.append(new Option(device.label, device.path));
    show($('command-result'), answer, devices.length ? 'found: ' + devices.map((d) => d.label).join(', ') : 'no controller found');
  });
  $('rate').addEventListener('change', () => post('/api/rate', { rate: Number($('rate').value) }));

  $('pause').addEventListener('click', () => {
    panel.paused = !panel.paused;
    $('pause').textContent = panel.paused ? 'Resume' : 'Pause';
  });
  $('unzoom').addEventListener('click', () => { panel.zoomed = false; panel.plot.setData(plotData()); });
  $('csv').addEventListener('click', () => download('dcaxis-plot.csv', visibleCsv(), 'text/csv'));

  $('settings-read').addEventListener('click', readSettings);
  $('settings-apply').addEventListener('click', () => {
    const form = formDocument();
    if (!form) return show($('settings-result'), { ok: false }, 'read the settings first');
    if (form.refused.length) {
      return show($('settings-result'), { ok: false }, 'refused: ' + form.refused.join('; ') + '; nothing was sent');
    }
    applySettings(JSON.stringify(form.document, null, 2));
  });
  $('settings-store').addEventListener('click', async () => show($('settings-result'), await post('/api/command', { name: 'store' })));
  $('settings-restore').addEventListener('click', async () => {
    const answer = await post('/api/command', { name: 'restore' });
    show($('settings-result'), answer);
    if (answer.ok) readSettings();
  });
  $('settings-save').addEventListener('click', async () => {
    const answer = await post('/api/settings/read');
    if (!answer.document) return show($('settings-result'), answer);
    panel.document = answer.document;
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
  $('firmware-update').addEventListener('click', updateFirmware);
  $('firmware-no-backup').addEventListener('change', updateFirmwareLabel);
}

async function start() {
  wire();
  buildValueTable();
  const info = await (await fetch('/api/info')).json();
  buildGroups(info.groups);
  buildPlot();
  const events = new EventSource('/api/events');
  events.addEventListener('state', (e) => onState(JSON.parse(e.data)));
  events.addEventListener('sample', (e) => onSample(JSON.parse(e.data)));
  events.addEventListener('firmware', (e) => onFirmware(JSON.parse(e.data)));
  events.onerror = () => setBanner('the panel lost its server; reconnecting');
  events.onopen = () => { if ($('banner').textContent.startsWith('the panel lost')) setBanner(''); };
  window.addEventListener('resize', () => panel.plot && panel.plot.setSize({ width: $('plot').clientWidth, height: 300 }));
  tick();
}

start();
