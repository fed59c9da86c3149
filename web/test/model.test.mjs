// The page's model alone, without a browser: the state its transitions
// make from the core's answers (as web/adapter.js gives them).
//
//   node --test web/test/model.test.mjs
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';

const source = readFileSync(new URL('../model.js', import.meta.url), 'utf8');
// The file is a plain script of the page: run here, in this test's realm.
const createModel = new Function(`${source}\nreturn createModel;`)();

const DISK_A = 3428652;

// A dump of 0x10000 bytes with an image at 0x400 to 0x800 and erased flash
// after it to 0x9000: a root holding b.txt (10 bytes), a.txt (300 bytes),
// and Мелодии/ with звонок.mp3 (5 bytes).
const entries = [
  { path: '', dir: true, pos: 0x400, size: 0 },
  { path: 'b.txt', dir: false, pos: 0x440, size: 10 },
  { path: 'a.txt', dir: false, pos: 0x460, size: 300 },
  { path: 'Мелодии/', dir: true, pos: 0x480, size: 0 },
  { path: 'Мелодии/звонок.mp3', dir: false, pos: 0x4A0, size: 5 },
];
const warning = '; warning: [Мелодии/звонок.mp3] a finding on [0x4A0]';
const error = '; error: a finding of the image on [0x400]';
const hint = '; hint: a hint';
const elsewhere = '; warning: [gone.txt] a finding';
// A finding as the adapter reads it off the report: the line printed for
// it at `at`.
const finding = (severity, path, line, at) => ({
  severity, kind: 'a finding', message: line.slice(line.indexOf(': ') + 2), path, position: null, line, at,
});
const examination = {
  opened: true, imageEnd: 0x800, fileSize: 0x10000, entries,
  list: { lines: ['; Directory [/] on [0x400]'] },
  check: {
    lines: [warning, error, hint, elsewhere, '; Total 3 files, 2 directories'],
    // A folder's path as a host path names it, without its "/".
    findings: [finding('warning', 'Мелодии/звонок.mp3', warning, 0), finding('error', 'Мелодии', error, 1),
      finding('hint', '', hint, 2), finding('warning', 'gone.txt', elsewhere, 3)],
    errors: 1,
    error: 1,
    total: { files: 3, folders: 2, bytes: 315, image: 0x400, limit: 0, free: null, over: null },
    sizeLines: ['; Total 3 files, 2 directories'],
  },
};
const file = (name, size) => ({ name, dir: false, size });
const tree = {
  name: '', dir: true, children: [
    file('b.txt', 10), file('a.txt', 300), file('.hidden', 7), file('лишнее', 9),
    { name: 'Мелодии', dir: true, children: [file('звонок.mp3', 5)] },
  ],
};
// The pack of the tree takes in all but .hidden and лишнее.
const measure = { ok: true, size: 0x400, entries, check: examination.check, list: examination.list, lines: [] };

function opened() {
  const model = createModel({ diskA: DISK_A });
  const told = [];
  model.listen((parts) => told.push([...parts].sort().join(' ')));
  const src = { name: 'dump.bin', path: '/in/dump.bin', size: 0x10000 };
  assert.equal(model.opened(src, 0x400, { ex: examination, unpacked: { lines: [] }, room: 0x9000 }), 'open');
  model.measured({ measure, tree });
  return { model, state: model.state, told };
}

test('an image opened in a dump: its room, its tree against its entries, its findings beside them', () => {
  const { model, state } = opened();
  assert.equal(state.dump, true);
  assert.equal(state.room, 0x9000);
  assert.equal(state.limit, 0x9000 - 0x400);
  assert.equal(state.limitFromUser, false);
  const node = (path) => state.nodes.get(path);
  assert.deepEqual([...state.nodes.keys()].sort(),
    ['', '.hidden', 'a.txt', 'b.txt', 'лишнее', 'Мелодии/', 'Мелодии/звонок.mp3'].sort());
  // A folder's size is what the pack takes in of it.
  assert.equal(node('').size, 315);
  assert.equal(node('Мелодии/звонок.mp3').entry.pos, 0x4A0);
  assert.equal(node('лишнее').packed, false);
  assert.equal(node('лишнее').entry, null);
  // Each error and warning beside the entry its path names, else on the
  // root; hints are no finding of the check.
  assert.deepEqual(node('Мелодии/звонок.mp3').findings.map((f) => f.line), [warning]);
  assert.deepEqual(node('Мелодии/').findings.map((f) => f.line), [error]);
  assert.deepEqual(node('').findings.map((f) => f.line), [elsewhere]);
  assert.deepEqual(state.findings.map((f) => f.line), [warning, error, elsewhere]);
  assert.equal(model.openedErrors(), 1);
  // Left out unsaid: a name that does not begin with a dot.
  assert.deepEqual(model.lost().map((n) => n.path), ['лишнее']);
  assert.equal(model.targetFolder('Мелодии/звонок.mp3'), 'Мелодии/');
  assert.equal(model.taken('Мелодии/', 'звонок.mp3'), true);
  assert.equal(model.taken('Мелодии/', 'звонок.mp3', 'звонок.mp3'), false);
  assert.deepEqual(state.listing, { lines: examination.list.lines, name: 'dump.bin', offset: 0x400 });
});

test('the rows in the order chosen, the folders closed keeping theirs hidden', () => {
  const { model } = opened();
  const rows = () => model.visibleNodes().map((n) => n.path);
  // As the image lists them, what it does not hold last by name (folders first).
  assert.deepEqual(rows(), ['', 'b.txt', 'a.txt', 'Мелодии/', '.hidden', 'лишнее']);
  model.toggle('');
  assert.deepEqual(rows(), ['']);
  model.toggle('', true);
  model.setOrder('size');
  assert.deepEqual(rows(), ['', 'a.txt', 'b.txt', 'лишнее', '.hidden', 'Мелодии/']);
  model.setOrder('name');
  assert.deepEqual(rows(), ['', 'Мелодии/', '.hidden', 'a.txt', 'b.txt', 'лишнее']);
  model.reveal('Мелодии/звонок.mp3');
  assert.deepEqual(rows(), ['', 'Мелодии/', 'Мелодии/звонок.mp3', '.hidden', 'a.txt', 'b.txt', 'лишнее']);
  assert.equal(model.state.selected, 'Мелодии/звонок.mp3');
});

test('each transition tells which parts of the page it changed: a selection redraws no rows', () => {
  const { model, state, told } = opened();
  told.length = 0;
  model.select('a.txt');
  model.setLimit(5000, true);
  model.say('Ready');
  model.toggle('Мелодии/');
  assert.deepEqual(told, ['buttons marks', 'limit meter', 'status', 'buttons marks rows']);
  assert.equal(state.selected, 'Мелодии/');
  assert.equal(state.limit, 5000);
});

test('changed, the tree is shown against the image it would save, which in a dump lies at the offset', () => {
  const { model, state } = opened();
  model.changed();
  const moved = { ...measure, entries: entries.map((e) => ({ ...e, pos: e.pos - 0x400 })), check: null };
  model.measured({ measure: moved, tree });
  assert.equal(state.modified, true);
  assert.equal(state.unsaved, true);
  assert.equal(state.nodes.get('a.txt').entry.pos, 0x460);
  assert.equal(state.findings.length, 0);
  assert.equal(state.listing.name, null);
  // No image at an offset: nothing open, the form asks for one.
  assert.equal(model.opened(state.source, 0x20, { ex: { opened: false, list: { lines: ['x'] }, check: null } }), 'none');
  model.askOffset('No image here');
  assert.equal(state.open, false);
  assert.equal(state.nodes.size, 0);
  assert.deepEqual(state.asking, { why: 'No image here', error: '' });
  assert.deepEqual(state.listing.lines, ['x']);
});
