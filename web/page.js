// Rivlet's page: opens an image or a flash dump, shows its tree with the
// listing and the check, lets files be added, renamed and deleted, and
// saves the image or the patched dump. Every rule of the image format and
// of the command line is the core's (compiled from the same C++ sources as
// rivlet), which runs in a Web Worker with its in-memory file system, so
// the page never waits on it.
//
// The page is four scripts, joined into one by web/build-page.mjs:
// web/adapter.js speaks to the core, web/model.js holds the state and its
// transitions, web/view.js draws it, and this one wires the page's events
// to the core and the model.
'use strict';

const DISK_A = 3428652;                 // bytes of a phone's Disk A
const MAX_OPEN = 512 * 1024 * 1024;     // the largest file the page opens
// The in-memory file system takes time that grows steeply with nesting:
// the page edits trees up to this many folders deep, and shows images up
// to 100000 entries (the core hands over no more).
const MAX_DEPTH = 100;
const U32 = 0xFFFFFFFF;

const model = createModel({ diskA: DISK_A });
const state = model.state;
const view = createView(model);
const el = view.el;
const $ = (id) => document.getElementById(id);

const stem = (name) => {
  const dot = name.lastIndexOf('.');
  return dot > 0 ? name.slice(0, dot) : name;
};

// ------------------------------------------------------------ the core

// Runs `step`, a request that may take a while: its progress shown, with
// a Cancel button that stops the core and puts back what was open.
async function long(what, step) {
  model.working(`${what}…`);
  core.progress(({ done, total }) => model.progressed(done, total, `${what}: ${fmt(done)} of ${fmt(total)} bytes`));
  try {
    return await step();
  } finally {
    core.progress(null);
    model.idle();
  }
}

// Stops the core where it is and starts it again with what was open
// before the request began: the opened file, and the tree with the
// changes made to it.
let restoring = null;
function cancel() {
  if (!state.busy || restoring) return;
  core.stop();
  restoring = (async () => {
    await core.start($('core-source').textContent);
    const src = state.source;
    if (src) {
      await core.load(src.file, src.name);
      await core.examine(src.path, src.offset, MAX_DEPTH);
    }
    for (const step of state.journal) await core.change(step);
    if (src && src.blob !== src.file) await core.reload(src.blob, src.name);
    await refresh();
  })().finally(() => { restoring = null; });
  return restoring;
}

// A change of the tree, kept to be made again after a cancel.
async function edit(step) {
  const result = await core.change(step);
  model.edited(step);
  return result;
}

// Measures and checks the tree as it is now, and shows it; `anew` for a
// tree just opened or made, whose pack has told nothing yet.
async function refresh(anew = false) {
  if (!state.open) {
    model.measured(null);
    return;
  }
  const started = performance.now();
  const before = anew ? null : state.measure;
  const result = await core.measure();
  document.body.dataset.measureMs = String(performance.now() - started);
  const m = result.measure;
  if (!m.ok) view.log('The tree cannot be packed', m.lines, m.error);
  else tellPackFindings(before, m);
  model.measured(result);
}

// What the pack of the tree warns of (a name Windows cannot unpack, a file
// Windows Explorer made), which a save would print again: told in the Log
// and the alert once, when first found, and no longer alerted once gone.
function tellPackFindings(before, m) {
  const said = new Set(before && before.ok ? before.findings.map((f) => f.line) : []);
  const fresh = m.findings.filter((f) => f.severity !== 'hint' && !said.has(f.line));
  const now = new Set(m.findings.map((f) => f.line));
  if (said.has(state.alert) && !now.has(state.alert)) model.warn('');
  if (!fresh.length) return;
  view.log(`The tree as it would be packed: ${findingsText(fresh)}`, fresh.map((f) => f.line));
  model.warn(fresh[0].line);
}

// ------------------------------------------------------------ opening

async function openFile(file) {
  model.warn('');
  if (file.size > MAX_OPEN) {
    model.warn(`${file.name} is ${fmt(file.size)} bytes: the page opens files up to 512 MiB. ` +
               'Cut the dump down, or use the command line (rivlet -l FILE).');
    model.say(`Not opened: ${file.name} is over 512 MiB`);
    return;
  }
  const started = performance.now();
  let loaded;
  try {
    // The worker reads the file itself: the page hands over the browser's
    // handle on it, not its bytes.
    loaded = await long(`Opening ${file.name}`, () => core.load(file, file.name));
  } catch (e) {
    if (e.message === core.CANCELLED) throw e;
    model.warn(`${file.name} could not be read: ${e.message}`);
    model.say(`Not opened: ${file.name} could not be read`);
    return;
  }
  const { offsets } = loaded;
  // What was open stays the page's until the new file's image is read: a
  // cancel puts it back.
  const src = { name: file.name, path: loaded.path, size: loaded.size, offset: 0, imageEnd: 0, file, blob: file };
  if (offsets.length === 1) {
    await openAt(offsets[0], src);
    // From the file picked to its tree drawn: what a person waits for.
    document.body.dataset.openFileMs = String(performance.now() - started);
  } else {
    model.picking(src);
  }
  if (offsets.length > 1) {
    const picked = await view.ask({
      title: 'Several images in this file',
      text: `${file.name} holds ${offsets.length} images. Which one should be opened?`,
      choices: offsets.map((o) => ({ label: `the image at ${hex(o)} (${fmt(o)})`, value: o })),
    });
    if (picked === null) askOffset('No image was chosen.');
    else await openAt(picked);
  } else if (!offsets.length) {
    await openAt(0);
  }
}

// Opens the image at `offset` in the opened file; without one there, shows
// the command line's lines and asks for an offset.
async function openAt(offset, src = state.source) {
  const started = performance.now();
  const examined = await long(`Reading the image at ${hex(offset)} in ${src.name}`,
    () => core.examine(src.path, offset, MAX_DEPTH));
  const { ex, unpacked } = examined;
  const how = model.opened(src, offset, examined);
  document.body.dataset.offset = String(offset);
  if (how === 'refused') {
    // Read, listed and checked, but too large a tree for the page to edit.
    model.refuse(ex.list
      ? `The image at ${hex(offset)} nests folders ${ex.depth} deep: the page changes trees up to ${MAX_DEPTH} ` +
        'deep. Its lines and its check are below; the command line unpacks it whole.'
      : `The image at ${hex(offset)} has ${fmt(ex.count)} entries: the page shows images of up to 100,000. ` +
        `Use the command line: rivlet -l ${src.name} -f ${hex(offset)}.`);
    model.showTab(ex.list ? 'check' : 'lines');
    model.say(`Opened ${src.name}: read, not changeable here`);
    return;
  }
  if (how === 'none') {
    model.showTab('lines');
    askOffset(`No image at ${hex(offset)} in ${src.name}: see the lines below.`);
    return;
  }
  view.log(`Opened ${src.name} at ${hex(offset)}`, unpacked.lines, unpacked.error);
  await refresh(true);
  // A small tree opens whole, a large one at its first level.
  if (state.nodes.size <= 200) model.expandAll();
  model.showTab('check');
  const took = performance.now() - started;
  model.say(`Opened ${src.name} in ${Math.round(took)} ms`);
  document.body.dataset.openMs = String(took);
}

function askOffset(why) {
  model.askOffset(why);
  view.focusOffset();
}

async function newImage(name) {
  model.warn('');
  await core.newTree();
  model.newImage(name || 'image');
  await refresh(true);
  model.say(`New image "${state.newName}"`);
}

// --------------------------------------------------------- changing

async function changed() {
  model.changed();
  await refresh();
}

// Selects the row of `path`, its folders opened, and gives it the focus.
function reveal(path) {
  model.reveal(path);
  view.focusRow(path);
}

function select(path) {
  model.select(path);
  view.focusRow(path);
}

function toggle(path, open) {
  model.toggle(path, open);
  view.focusRow(path);
}

// Why a name typed for something in `folder` cannot be taken: the core's
// rule, or the name taken there already ('' when it can).
async function typedNameProblem(folder, name, own = null) {
  const problem = await core.nameProblem(name);
  if (problem) return problem;
  return model.taken(folder, name, own) ? 'That name is taken in this folder' : '';
}

// Adds `items` ({path: "a/b.txt", file} and {path: "a/", dir}) into the
// folder `folder` of the tree, replacing what is there. Names the image
// cannot take are refused and listed.
async function addItems(folder, items) {
  model.warn('');
  const refused = [];
  let added = 0;
  let replaced = 0;
  for (const item of items) {
    const parts = item.path.split('/').filter(Boolean);
    let bad = null;
    for (const part of parts) {
      const problem = await core.nameProblem(part);
      if (problem) {
        bad = [part, problem];
        break;
      }
    }
    if (bad) {
      refused.push(`${item.path}: ${bad[1]}`);
      continue;
    }
    const folders = (folder + parts.join('/')).split('/').filter(Boolean).length - (item.dir ? 0 : 1);
    if (folders > MAX_DEPTH) {
      refused.push(`${item.path}: more than ${MAX_DEPTH} folders deep, the page's limit`);
      continue;
    }
    const path = folder + parts.join('/');
    if (item.dir) {
      await edit({ op: 'mkdir', path });
      continue;
    }
    // The worker reads the file from the browser's handle on it.
    try {
      if (await edit({ op: 'put', path, file: item.file })) replaced++;
      else added++;
    } catch (e) {
      refused.push(`${item.path}: cannot be read (${e.message})`);
    }
  }
  model.expand(folder);
  for (const item of items) {
    const first = item.path.split('/').filter(Boolean)[0];
    if (first && item.path.includes('/')) model.expand(folder + first + '/');
  }
  await changed();
  const done = [`Added ${plural(added, 'file')}`];
  if (replaced) done.push(`replaced ${replaced}`);
  model.say(`${done.join(', ')} in ${folder ? folder : 'the root'}`);
  if (refused.length) {
    model.warn(`Refused ${refused.length}: ${refused.join('; ')}`);
    view.log('Refused names', refused);
  }
}

async function newFolder() {
  const folder = model.targetFolder();
  const name = await view.ask({
    title: 'New folder',
    text: `In ${folder || 'the root'}`,
    label: 'Name',
    value: 'New folder',
    validate: async (n) => (await typedNameProblem(folder, n)) ||
      (folder.split('/').filter(Boolean).length >= MAX_DEPTH ? `More than ${MAX_DEPTH} folders deep, the page's limit` : ''),
  });
  if (name === null) return;
  await edit({ op: 'mkdir', path: folder + name });
  model.expand(folder);
  await changed();
  reveal(folder + name + '/');
  model.say(`New folder ${folder}${name}/`);
}

async function renameSelected() {
  const node = state.nodes.get(state.selected);
  if (!node || node.path === '') return;
  const folder = node.parent.path;
  const name = await view.ask({
    title: 'Rename',
    label: 'New name',
    value: node.name,
    validate: (n) => typedNameProblem(folder, n, node.name),
  });
  if (name === null || name === node.name) return;
  await edit({ op: 'rename', from: node.path.replace(/\/$/, ''), to: folder + name });
  await changed();
  reveal(folder + name + (node.dir ? '/' : ''));
  model.say(`Renamed ${node.path} to ${folder}${name}${node.dir ? '/' : ''}`);
}

async function deleteSelected() {
  const node = state.nodes.get(state.selected);
  if (!node || node.path === '') return;
  if (node.dir && node.children.length) {
    const sure = await view.ask({
      title: `Delete the folder ${node.name}?`,
      text: `It holds ${plural(node.children.length, 'item')}. The opened file itself changes only when you save.`,
      choices: [],
    });
    if (sure === null) return;
  }
  await edit({ op: 'remove', path: node.path });
  const next = node.parent.path;
  await changed();
  model.say(`Deleted ${node.path}`);
  reveal(next);
}

// ------------------------------------------------------------- taking out

function zipName(node) {
  if (node.path === '') return stem(state.source ? state.source.name : state.newName) + '.zip';
  return node.name + '.zip';
}

async function downloadZip(node) {
  const data = await core.zip(node.path);
  view.download(data, zipName(node), 'application/zip');
  model.say(`Made ${zipName(node)}: ${fmt(data.length)} bytes`);
}

async function downloadSelected() {
  const node = state.nodes.get(state.selected);
  if (!node) return;
  if (node.dir) {
    await downloadZip(node);
  } else {
    view.download(await core.file(node.path), node.name);
    model.say(`Downloaded ${node.path}: ${fmt(node.size)} bytes`);
  }
}

async function extractToFolder() {
  let handle;
  try {
    handle = await window.showDirectoryPicker({ mode: 'readwrite' });
  } catch (e) {
    return;  // the user closed the picker
  }
  const node = state.nodes.get(state.selected) || state.nodes.get('');
  const from = node.dir ? node.path : '';
  const failed = [];
  let written = 0;
  model.say('Extracting…');
  // Folder handles by path below `from`; a folder that failed fails what
  // is in it.
  const folders = new Map([['', handle]]);
  for (const { path, dir } of await core.files(from)) {
    const cut = path.replace(/\/$/, '').lastIndexOf('/') + 1;
    const parent = folders.get(path.slice(0, cut));
    const name = path.slice(cut).replace(/\/$/, '');
    try {
      if (!parent) throw new Error('its folder could not be made');
      if (dir) {
        folders.set(path, await parent.getDirectoryHandle(name, { create: true }));
      } else {
        const fh = await parent.getFileHandle(name, { create: true });
        const w = await fh.createWritable();
        await w.write(await core.file(from + path));
        await w.close();
        written++;
      }
    } catch (e) {
      failed.push(`${from}${path}: ${e.message}`);
    }
  }
  model.say(`Extracted ${plural(written, 'file')} into ${handle.name}`);
  if (failed.length) {
    model.warn(`${failed.length} could not be written: ${failed.join('; ')}`);
    view.log('Extract to folder', failed);
  }
}

// ------------------------------------------------------------- saving

// Whether to go on with a save: never when the pack would leave out a
// name that does not begin with a dot (such a name can only come from the
// opened image, as the page refuses it when given: it is to be renamed
// first); after asking when the opened image had errors, as the tree
// holds only what could be read of it. A tree the core cannot pack at
// all is left to the core to refuse, with its own lines.
async function mayWrite(what) {
  const lost = model.lost();
  if (lost.length) {
    const why = [];
    for (const n of lost) why.push(`${n.path}: ${(await core.nameProblem(n.name)) || 'left out by the pack'}`);
    view.log(`${what} refused: rename these first`, why);
    model.warn(`${why[0]}. Rename it, then save${lost.length > 1 ? ` (${lost.length} such names: see the Log)` : ''}.`);
    model.say(`${what}: not saved`);
    return false;
  }
  const errors = model.openedErrors();
  if (!errors) return true;
  const sure = await view.ask({
    title: `${what}?`,
    text: `The opened image had ${plural(errors, 'error')}; the saved image keeps only what could be read.`,
    choices: [],
  });
  if (sure === null) model.say(`${what}: cancelled`);
  return sure !== null;
}

// A save the core refused: its first error line is the message, and the
// Log opens at it.
function refusedSave(what, title, r) {
  const marked = view.log(title, r.lines, r.error);
  model.warn(r.error >= 0 ? r.lines[r.error] : `${what}: not saved, see the Log`);
  model.say(`${what}: not saved`);
  model.showTab('log');
  view.scrollLog(marked);
}

// A save's lines in the Log, its first warning marked: what the status
// says of its warnings (' · 1 warning: see the Log'), or ''.
function savedLog(title, r) {
  const warnings = r.findings.filter((f) => f.severity === 'warning');
  const first = warnings.find((f) => f.at >= 0);
  view.log(title, r.lines, first ? first.at : -1);
  return warnings.length ? ` · ${findingsText(warnings)}: see the Log` : '';
}

async function saveImage() {
  model.warn('');
  if (!await mayWrite('Save image')) return;
  const name = stem(state.source ? state.source.name : state.newName) + '.img';
  const expected = state.measure && state.measure.ok ? state.measure.size : 0;
  const { r, bytes } = await long(`Saving ${name}`, () => core.saveImage(name, state.limit, expected));
  const title = `Save image ${name} (rivlet -p -s ${state.limit})`;
  if (!r.ok) {
    refusedSave('Save image', title, r);
    return;
  }
  view.download(bytes, name);
  model.savedImage();
  model.say(`Saved ${name}: ${fmt(r.size)} bytes${savedLog(title, r)}`);
}

async function saveDump() {
  model.warn('');
  const src = state.source;
  if (!src) return;
  if (!await mayWrite('Save dump')) return;
  // The erased flash found after the image is taken only on the user's
  // word, once: Disk A may end before it.
  if (state.room && !state.limitFromUser) {
    const typed = await view.ask({
      title: 'Where does Disk A end?',
      text: `Erased flash runs from the end of the image to ${hex(state.room)}. If Disk A ends there, ` +
            'the image may grow into all of it; if it ends sooner, type where.',
      label: 'Disk A ends at (a file position, decimal or hexadecimal after 0x)',
      value: hex(state.room),
      validate: async (t) => {
        const v = await core.number(t);
        return v === null || v <= src.offset ? `A file position after the image's start, ${hex(src.offset)}` : '';
      },
    });
    if (typed === null) {
      model.say('Save dump: cancelled');
      return;
    }
    model.setLimit((await core.number(typed)) - src.offset, true);
  }
  // The region is the old image's extent unless the user set a limit.
  const end = state.limitFromUser ? Math.min(src.offset + state.limit, U32) : 0;
  const regionEnd = end || src.imageEnd;
  const { r, region: bytes, ex } = await long(`Saving ${src.name}`,
    () => core.saveDump(src.path, src.offset, end, regionEnd));
  const region = end ? `${hex(src.offset)} to ${hex(end)}` : `${hex(src.offset)} to ${hex(src.imageEnd)}, the old image`;
  const title = `Save dump ${src.name}, image into ${region} (rivlet -p -i -f ${hex(src.offset)}${end ? ' -s ' + hex(end) : ''})`;
  if (!r.ok) {
    refusedSave('Save dump', title, r);
    return;
  }
  const warned = savedLog(title, r);
  // The patched dump is the file as it was opened, with the region the
  // image may take written anew: nothing else changes, and nothing else is
  // copied.
  const blob = new Blob([src.blob.slice(0, src.offset), bytes, src.blob.slice(regionEnd)]);
  view.download(blob, src.name);
  model.savedDump(blob, ex);
  await refresh();
  model.say(`Saved ${src.name}: the image into ${region}${warned}`);
}

// ------------------------------------------------------------- dropping

// Everything dropped, folders walked: [{path, file}] and [{path, dir}],
// plus whether exactly one folder was dropped (and its name).
async function droppedItems(dataTransfer) {
  const items = [];
  const entries = [...(dataTransfer.items || [])]
    .map((i) => (i.webkitGetAsEntry ? i.webkitGetAsEntry() : null))
    .filter(Boolean);
  if (!entries.length) {
    for (const f of dataTransfer.files) items.push({ path: f.webkitRelativePath || f.name, file: f });
    return { items, folder: null };
  }
  const fileOf = (entry) => new Promise((res, rej) => entry.file(res, rej));
  const readAll = async (reader) => {
    const all = [];
    for (;;) {
      const batch = await new Promise((res, rej) => reader.readEntries(res, rej));
      if (!batch.length) return all;
      all.push(...batch);
    }
  };
  const walk = async (entry, prefix) => {
    if (entry.isDirectory) {
      items.push({ path: prefix + entry.name + '/', dir: true });
      for (const child of await readAll(entry.createReader())) await walk(child, prefix + entry.name + '/');
    } else {
      items.push({ path: prefix + entry.name, file: await fileOf(entry) });
    }
  };
  for (const entry of entries) await walk(entry, '');
  const folder = entries.length === 1 && entries[0].isDirectory ? entries[0].name : null;
  return { items, folder };
}

// A folder dropped or chosen with no image open becomes a new image of
// its contents; a file with no image open is opened.
async function dropped(folder, { items, folder: oneFolder }, files) {
  if (!state.open) {
    if (oneFolder) {
      await newImage(oneFolder);
      const inside = items
        .filter((i) => i.path !== oneFolder + '/')
        .map((i) => ({ ...i, path: i.path.slice(oneFolder.length + 1) }));
      await addItems('', inside);
      model.say(`New image of the folder ${oneFolder}`);
      return;
    }
    if (files.length === 1 && items.length === 1 && !items[0].dir) {
      await openFile(files[0]);
      return;
    }
    await newImage('image');
  }
  await addItems(folder, items);
}

// ------------------------------------------------------------- wiring

// Runs a handler; each one that ends bumps a counter on the page, which
// a test (or a person's tool) can wait on.
let actions = 0;
// While a long request runs, only Cancel and what touches no file (the
// tabs, scrolling, the tree's folding) are taken; a cancelled request
// ends once what was open is back.
function act(handler) {
  return async (e) => {
    try {
      if (state.busy || restoring) {
        // A drop or a form's submit the page does not take must not take
        // the browser elsewhere either.
        if (e && e.preventDefault) e.preventDefault();
        if (e && e.target && e.target.type === 'file') e.target.value = '';
        model.say(`${state.status.replace(/ · .*$/, '')} · wait for it, or Cancel`);
        return;
      }
      await handler(e);
    } catch (err) {
      if (err.message !== core.CANCELLED) throw err;
      await restoring;
      model.say('Cancelled: nothing was changed');
    } finally {
      document.body.dataset.actions = String(++actions);
    }
  };
}

function wire() {
  wireToolbar();
  wireMenu();
  wireFields();
  wireTabs();
  wireTree();
  wireDrop();
}

// The toolbar's actions, and Ctrl+O.
function wireToolbar() {
  $('open-input').addEventListener('change', act(async (e) => {
    const file = e.target.files[0];
    e.target.value = '';
    if (file) await openFile(file);
  }));
  // A file input opens its picker on Space; Enter, which opens every
  // other button here, opens it too.
  for (const input of document.querySelectorAll('.file-button input')) {
    input.addEventListener('keydown', (e) => {
      if (e.key !== 'Enter' || input.disabled) return;
      e.preventDefault();
      input.click();
    });
  }
  $('new-image').onclick = act(() => newImage('image'));
  $('add-files-input').addEventListener('change', act(async (e) => {
    const files = [...e.target.files];
    e.target.value = '';
    await addItems(model.targetFolder(), files.map((f) => ({ path: f.name, file: f })));
  }));
  $('add-folder-input').addEventListener('change', act(async (e) => {
    const files = [...e.target.files];
    e.target.value = '';
    const items = files.map((f) => ({ path: f.webkitRelativePath || f.name, file: f }));
    const top = new Set(items.map((i) => i.path.split('/')[0]));
    const folder = top.size === 1 && items.every((i) => i.path.includes('/')) ? [...top][0] : null;
    await dropped(model.targetFolder(), { items, folder }, files);
  }));
  $('new-folder').onclick = act(newFolder);
  $('rename').onclick = act(renameSelected);
  $('delete').onclick = act(deleteSelected);
  $('download').onclick = act(downloadSelected);
  $('download-all').onclick = act(() => downloadZip(state.nodes.get('')));
  $('extract').onclick = act(extractToFolder);
  $('save-image').onclick = act(saveImage);
  $('save-dump').onclick = act(saveDump);
  el.cancel.onclick = () => cancel();
  $('about').onclick = () => $('notices').showModal();
  $('order').addEventListener('change', act((e) => model.setOrder(e.target.value)));
  document.addEventListener('keydown', (e) => {
    if ((e.ctrlKey || e.metaKey) && e.key.toLowerCase() === 'o') {
      e.preventDefault();
      $('open-input').click();
    }
  });
}

// What is typed: an offset to open at, and the limit.
function wireFields() {
  el.offsetForm.addEventListener('submit', act(async (e) => {
    e.preventDefault();
    model.offsetError('');
    const value = await core.number(el.offsetInput.value);
    if (value === null) {
      model.offsetError('Type a start offset in decimal (1024) or hexadecimal (0x400), below 4 GiB.');
      return;
    }
    if (state.source) await openAt(value);
  }));

  // The limit typed, or given by a button.
  const setLimit = (text) => act(async () => {
    const value = await core.number(text);
    if (value === null || value === 0) {
      model.warn('The limit is a number of bytes above 0, in decimal (3428652) or hexadecimal (0x34516C).');
      model.say(`Limit kept at ${fmt(state.limit)} bytes`);
      model.setLimit(state.limit, state.limitFromUser);
      return;
    }
    model.warn('');
    model.setLimit(value, true);
    model.say(`Limit set to ${fmt(value)} bytes`);
  })();
  el.limit.addEventListener('change', () => setLimit(el.limit.value));
  el.limit.addEventListener('keydown', (e) => {
    if (e.key === 'Enter') setLimit(el.limit.value);
  });
  $('limit-disk-a').onclick = () => setLimit(String(DISK_A));
}

// The tabs, clicked or walked with the arrows.
function wireTabs() {
  for (const tab of view.TABS) $('tab-' + tab).onclick = () => model.showTab(tab);
  document.querySelector('[role="tablist"]').addEventListener('keydown', (e) => {
    const tabs = view.TABS;
    const step = e.key === 'ArrowRight' ? 1 : e.key === 'ArrowLeft' ? -1 : 0;
    if (!step) return;
    const next = tabs[(tabs.indexOf(state.tab) + step + tabs.length) % tabs.length];
    model.showTab(next);
    $('tab-' + next).focus();
  });
}

// The tree's rows, and the check's findings that lead to them.
function wireTree() {
  view.onReveal(reveal);
  el.tree.addEventListener('click', (e) => {
    const path = view.pathAt(e.target);
    if (path === null) return;
    if (e.target.classList.contains('twisty')) toggle(path);
    else select(path);
  });
  el.tree.addEventListener('dblclick', (e) => {
    const path = view.pathAt(e.target);
    if (path === null) return;
    if (state.nodes.get(path).dir) toggle(path);
    else downloadSelected();
  });
  el.tree.addEventListener('keydown', act(onTreeKey));
}

// Dropping: on a folder row, into it; elsewhere, into the selected folder.
function wireDrop() {
  let dragDepth = 0;
  document.addEventListener('dragenter', (e) => {
    e.preventDefault();
    dragDepth++;
    view.dropHint(state.open ? 'Drop to add to the image' : 'Drop to open (a folder makes a new image)');
  });
  document.addEventListener('dragleave', () => {
    if (--dragDepth <= 0) {
      dragDepth = 0;
      view.dropHint(null);
      view.dropTarget(null, false);
    }
  });
  document.addEventListener('dragover', (e) => {
    e.preventDefault();
    const path = view.pathAt(e.target);
    view.dropTarget(path === null ? null : model.targetFolder(path), state.open);
  });
  document.addEventListener('drop', act(async (e) => {
    e.preventDefault();
    dragDepth = 0;
    view.dropHint(null);
    view.dropTarget(null, false);
    const path = view.pathAt(e.target);
    const folder = path === null ? model.targetFolder() : model.targetFolder(path);
    const files = [...e.dataTransfer.files];
    const got = await droppedItems(e.dataTransfer);
    await dropped(folder, got, files);
  }));
}

// More: a menu of the less common actions, opened by its button (or
// ArrowDown on it), walked with the arrows, closed by Escape, by a choice
// or by a click elsewhere.
function wireMenu() {
  const more = $('more');
  const menu = $('more-menu');
  const items = () => [...menu.querySelectorAll('[role="menuitem"]')].filter((i) => !i.hidden && !i.disabled);
  const show = (open, focus = open) => {
    model.showMenu(open);
    if (open && focus && items().length) items()[0].focus();
    else if (!open && focus) more.focus();
  };
  more.addEventListener('click', () => show(!state.menu, false));
  more.addEventListener('keydown', (e) => {
    if (e.key !== 'ArrowDown') return;
    e.preventDefault();
    show(true);
  });
  menu.addEventListener('keydown', (e) => {
    const list = items();
    const at = list.indexOf(document.activeElement);
    const step = { ArrowDown: 1, ArrowUp: -1 }[e.key];
    if (step) {
      e.preventDefault();
      list[(at + step + list.length) % list.length].focus();
    } else if (e.key === 'Escape') {
      e.preventDefault();
      show(false, true);
    }
  });
  menu.addEventListener('click', (e) => {
    if (e.target.closest('[role="menuitem"]')) show(false, false);
  });
  document.addEventListener('click', (e) => {
    if (state.menu && !e.target.closest('.menu-wrap')) show(false, false);
  });
}

async function onTreeKey(e) {
  const rows = model.visibleNodes();
  const at = rows.findIndex((n) => n.path === state.focused);
  const node = state.nodes.get(state.focused);
  if (!node) return;
  const keys = ['ArrowDown', 'ArrowUp', 'Home', 'End', 'ArrowRight', 'ArrowLeft', 'Enter', '*', 'Delete', 'F2'];
  if (!keys.includes(e.key)) return;
  e.preventDefault();
  const go = (i) => {
    const n = rows[Math.max(0, Math.min(rows.length - 1, i))];
    if (n) select(n.path);
  };
  switch (e.key) {
    case 'ArrowDown': go(at + 1); break;
    case 'ArrowUp': go(at - 1); break;
    case 'Home': go(0); break;
    case 'End': go(rows.length - 1); break;
    case 'ArrowRight':
      if (node.dir && !state.expanded.has(node.path)) toggle(node.path, true);
      else if (node.dir && node.children.length) go(at + 1);
      break;
    case 'ArrowLeft':
      if (node.dir && state.expanded.has(node.path) && node.path !== '') toggle(node.path, false);
      else if (node.parent) select(node.parent.path);
      break;
    case 'Enter':
      if (node.dir) toggle(node.path);
      else downloadSelected();
      break;
    case '*':
      model.expandAll();
      view.focusRow(node.path);
      break;
    case 'Delete': await deleteSelected(); break;
    case 'F2': await renameSelected(); break;
  }
}

// ------------------------------------------------------------- start

async function start() {
  wire();
  model.say('Starting…');
  try {
    await core.start($('core-source').textContent);
  } catch (e) {
    model.warn(`The page could not start its core: ${e.message}`);
    return;
  }
  await refresh();
  model.say('Ready');
  document.body.dataset.ready = 'true';
}

// A failure of the core (it ran out of memory, say) is reported, never
// left as a silent, half-drawn page.
window.addEventListener('error', (e) => model.warn(`Something went wrong: ${e.message}. Reload the page to start again.`));
window.addEventListener('unhandledrejection', (e) =>
  model.warn(`Something went wrong: ${e.reason && e.reason.message ? e.reason.message : e.reason}. Reload the page to start again.`));

// Changes live in the page only: leaving it asks first.
window.addEventListener('beforeunload', (e) => {
  if (state.open && state.unsaved) e.preventDefault();
});

// For the benchmark and for a curious person's console.
window.rivletPage = { state, call: core.call, work: core.work };
start();
