// Rivlet's page: opens an image or a flash dump, shows its tree with the
// listing and the check, lets files be added, renamed and deleted, and
// saves the image or the patched dump. Every rule of the image format and
// of the command line is the core's (compiled from the same C++ sources as
// rivlet), which runs in a Web Worker (web/worker.js) with its in-memory
// file system: this script asks it for what to draw and draws it, and the
// page never waits on the core.
'use strict';

(function () {
  const DISK_A = 3428652;                 // bytes of a phone's Disk A
  const MAX_OPEN = 512 * 1024 * 1024;     // the largest file the page opens
  // The in-memory file system takes time that grows steeply with nesting:
  // the page edits trees up to this many folders deep, and shows images up
  // to 100000 entries (the core hands over no more).
  const MAX_DEPTH = 100;
  const U32 = 0xFFFFFFFF;
  // The core's working places, which its lines name.
  const IN = '/rivlet/in/';               // the opened file
  const TREE = '/rivlet/tree/';           // the tree being edited
  const OUT = '/rivlet/out/';             // images being saved
  const CANCELLED = 'cancelled';

  const $ = (id) => document.getElementById(id);
  const el = {
    tree: $('tree'), treePane: $('tree-pane'), empty: $('empty'),
    source: $('source-text'), meter: $('meter'), meterBar: $('meter-bar'), meterText: $('meter-text'),
    limit: $('limit-input'), status: $('status'), alert: $('alert'),
    checkSummary: $('check-summary'), checkList: $('check-list'), lines: $('lines'),
    linesTitle: $('lines-title'), log: $('log'), offsetForm: $('offset-form'),
    offsetInput: $('offset-input'), offsetWhy: $('offset-why'), offsetError: $('offset-error'),
    dropHint: $('drop-hint'), refused: $('refused'), cancel: $('cancel'), progress: $('progress'),
  };

  const state = {
    open: false,        // a tree is being shown (an opened image or a new one)
    source: null,       // the opened file: {name, path, size, offset, imageEnd, file (as
                        // opened), blob (as saved since)}
    journal: [],        // the changes made to the tree since it was opened, to make again
    busy: false,        // a request the user may cancel is running
    opened: null,       // the core's examination of the opened image
    measure: null,      // the core's measure of the tree as it is now
    modified: false,    // the tree differs from the opened image
    limit: DISK_A,
    limitFromUser: false,
    room: null,         // the end of the erased flash after the opened image in a dump, when there is some
    nodes: new Map(),   // path -> node of the tree being shown
    findings: [],       // the check's lines, each with the entry it names
    expanded: new Set(['']),
    selected: '',
    focused: '',
    order: 'image',     // of the rows in a folder: 'image' (as rivlet -l lists them), 'name' or 'size'
  };

  // ------------------------------------------------------------- the core

  let worker = null;
  let nextId = 0;
  const waiting = new Map();  // request id -> {resolve, reject}
  let onProgress = null;

  // Starts the core in a new worker, from its source inside this page.
  function startWorker() {
    const url = URL.createObjectURL(new Blob([$('core-source').textContent], { type: 'text/javascript' }));
    worker = new Worker(url);
    return new Promise((resolve, reject) => {
      worker.onmessage = (e) => {
        const m = e.data;
        if (m.ready || m.failed) {
          URL.revokeObjectURL(url);
          if (m.ready) resolve();
          else reject(new Error(m.failed));
        } else if (m.progress) {
          if (onProgress) onProgress(m.progress);
        } else {
          const w = waiting.get(m.id);
          waiting.delete(m.id);
          if (m.error === undefined) w.resolve(m.result);
          else w.reject(new Error(m.error));
        }
      };
      // A core that stopped answers nothing more: what waits on it fails.
      worker.onerror = (e) => {
        const failed = new Error(e.message || 'the core stopped');
        for (const w of waiting.values()) w.reject(failed);
        waiting.clear();
        reject(failed);
      };
    });
  }

  // Sends the worker a request (see web/worker.js); resolves to its answer.
  function work(op, data = {}) {
    return new Promise((resolve, reject) => {
      const id = ++nextId;
      waiting.set(id, { resolve, reject });
      worker.postMessage({ ...data, id, op });
    });
  }

  // The core's answer, its lines naming what the user knows.
  function owned(value) {
    if (Array.isArray(value)) return value.map(owned);
    if (!value || typeof value !== 'object' || ArrayBuffer.isView(value)) return value;
    const out = {};
    for (const [k, v] of Object.entries(value)) out[k] = k === 'lines' ? ownPaths(v) : owned(v);
    return out;
  }

  async function call(name, args) {
    return owned(await work('call', { name, args }));
  }

  // The core's lines name the places the page works in, in its in-memory
  // file system; a person knows them as the image's own paths ("/" its
  // root, as rivlet -l says) and the files' names. The first directory line
  // of an unpack or a pack names the root by the last part of its path.
  function ownPaths(lines) {
    let root = true;
    return lines.map((line) => {
      let own = line.split(`[${TREE}]`).join('[/]');
      for (const place of [TREE, IN, OUT, '/rivlet/']) own = own.split('[' + place).join('[');
      if (root && /^; (Extracting|Packing) \[/.test(own)) {
        root = false;
        own = own.replace(/^(; \w+ )\[[^\]]*\]/, '$1[/]');
      }
      return own;
    });
  }

  // Why `name` cannot go into the tree, in the core's words: '' when it can.
  // The core judges the name's own bytes: a NUL or a lone surrogate is kept
  // (as the bytes no UTF-8 reader takes) for it to refuse, never dropped or
  // replaced on the way. Past 1024 units a name breaks the format's limit
  // whatever follows, so no more is handed over.
  async function nameProblem(name) {
    const bytes = [];
    const text = name.slice(0, 1024);
    for (let i = 0; i < text.length; i++) {
      const c = text.codePointAt(i);
      if (c > 0xFFFF) i++;
      if (c < 0x80) bytes.push(c);
      else if (c < 0x800) bytes.push(0xC0 | (c >> 6), 0x80 | (c & 63));
      else if (c < 0x10000) bytes.push(0xE0 | (c >> 12), 0x80 | ((c >> 6) & 63), 0x80 | (c & 63));
      else bytes.push(0xF0 | (c >> 18), 0x80 | ((c >> 12) & 63), 0x80 | ((c >> 6) & 63), 0x80 | (c & 63));
    }
    return work('nameProblem', { bytes: new Uint8Array(bytes) });
  }

  async function parseNumber(text) {
    const r = await call('rv_number', [text.trim()]);
    return r.ok ? r.value : null;
  }

  // Runs `step`, a request that may take a while: its progress shown, with
  // a Cancel button that stops the core and puts back what was open.
  async function long(what, step) {
    state.busy = true;
    renderButtons();
    el.cancel.hidden = false;
    el.progress.hidden = false;
    el.progress.removeAttribute('value');
    setStatus(`${what}…`);
    onProgress = ({ done, total }) => {
      el.progress.max = total;
      el.progress.value = done;
      setStatus(`${what}: ${fmt(done)} of ${fmt(total)} bytes`);
    };
    try {
      return await step();
    } finally {
      onProgress = null;
      el.cancel.hidden = true;
      el.progress.hidden = true;
      state.busy = false;
      renderButtons();
    }
  }

  // Stops the core where it is and starts it again with what was open
  // before the request began: the opened file, and the tree with the
  // changes made to it.
  let restoring = null;
  function cancel() {
    if (!state.busy || restoring) return;
    worker.terminate();
    for (const w of waiting.values()) w.reject(new Error(CANCELLED));
    waiting.clear();
    restoring = (async () => {
      await startWorker();
      const src = state.source;
      if (src) {
        await work('load', { file: src.file, name: src.name });
        await work('examine', { path: src.path, offset: src.offset, maxDepth: MAX_DEPTH });
        for (const step of state.journal) await work(step.op, step);
        if (src.blob !== src.file) await work('load', { file: src.blob, name: src.name, keepTree: true });
      } else {
        for (const step of state.journal) await work(step.op, step);
      }
      if (state.open) await refresh();
      else render();
    })().finally(() => { restoring = null; });
    return restoring;
  }

  // A change of the tree, kept to be made again after a cancel.
  async function edit(step) {
    const result = await work(step.op, step);
    state.journal.push(step);
    return result;
  }

  // -------------------------------------------------------------- helpers

  const fmt = (n) => n.toLocaleString('en-US');
  const kib = (n) => (n === 0 ? '0' : (n / 1024).toFixed(n < 1024 ? 2 : 1));
  const hex = (n) => '0x' + n.toString(16).toUpperCase();

  function setStatus(text) {
    el.status.textContent = text;
  }

  function setAlert(text) {
    el.alert.textContent = text || '';
  }

  // Adds `lines` to the Log under `title`. The line at `mark`, when given,
  // is marked, and its element returned for the Log to open at it.
  function log(title, lines, mark = -1) {
    const stamp = new Date().toLocaleTimeString();
    const text = (from, to) => lines.slice(from, to).map((l) => l + '\n').join('');
    el.log.append(`${el.log.firstChild ? '\n' : ''}[${stamp}] ${title}\n${text(0, mark < 0 ? lines.length : mark)}`);
    let marked = null;
    if (mark >= 0) {
      marked = document.createElement('mark');
      marked.textContent = lines[mark];
      el.log.append(marked, '\n' + text(mark + 1));
    }
    if (!$('panel-log').hidden) showTab('log');
    return marked;
  }

  // Shows a tab; the Log at the element `at`, else at its end.
  function showTab(name, at = null) {
    for (const tab of ['check', 'lines', 'log']) {
      const on = tab === name;
      $('tab-' + tab).setAttribute('aria-selected', String(on));
      $('tab-' + tab).tabIndex = on ? 0 : -1;
      $('panel-' + tab).hidden = !on;
    }
    if (name !== 'log') return;
    const panel = $('panel-log');  // the panel scrolls, not the text in it
    if (at) panel.scrollTop += at.getBoundingClientRect().top - panel.getBoundingClientRect().top - 6;
    else panel.scrollTop = panel.scrollHeight;
  }

  function download(bytes, name, type) {
    const url = URL.createObjectURL(new Blob([bytes], { type: type || 'application/octet-stream' }));
    const a = document.createElement('a');
    a.href = url;
    a.download = name;
    a.hidden = true;
    document.body.append(a);
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(url), 60000);
  }

  function stem(name) {
    const dot = name.lastIndexOf('.');
    return dot > 0 ? name.slice(0, dot) : name;
  }

  // --------------------------------------------------------------- dialogs

  // Asks for a name, or for one of `choices`; resolves to the answer, or to
  // null when cancelled. `validate` returns an error text or ''.
  function ask({ title, text = '', label = '', value = '', choices = null, validate = () => '' }) {
    const dialog = $('ask');
    $('ask-title').textContent = title;
    $('ask-text').textContent = text;
    $('ask-label').textContent = label;
    $('ask-label').hidden = !label;
    const input = $('ask-input');
    input.hidden = !!choices;
    input.value = value;
    $('ask-error').textContent = '';
    const box = $('ask-choices');
    box.textContent = '';
    box.hidden = !choices || !choices.length;
    if (choices) {
      choices.forEach((c, i) => {
        const l = document.createElement('label');
        const r = document.createElement('input');
        r.type = 'radio';
        r.name = 'ask-choice';
        r.value = String(i);
        r.checked = i === 0;
        l.append(r, ' ' + c.label);
        box.append(l);
      });
    }
    return new Promise((resolve) => {
      const form = $('ask-form');
      const finish = (answer) => {
        form.onsubmit = null;
        $('ask-cancel').onclick = null;
        dialog.oncancel = null;
        dialog.close();
        resolve(answer);
      };
      form.onsubmit = async (e) => {
        e.preventDefault();
        let answer;
        if (choices && !choices.length) {
          answer = true;
        } else if (choices) {
          const picked = box.querySelector('input:checked');
          answer = choices[Number(picked ? picked.value : 0)].value;
        } else {
          answer = input.value;
          $('ask-error').textContent = '';
          const problem = await validate(answer);
          if (problem) {
            $('ask-error').textContent = problem;
            input.focus();
            return;
          }
        }
        finish(answer);
      };
      $('ask-cancel').onclick = () => finish(null);
      dialog.oncancel = (e) => {
        e.preventDefault();
        finish(null);
      };
      dialog.showModal();
      if (choices && choices.length) box.querySelector('input').focus();
      else if (choices) $('ask-ok').focus();
      else {
        input.focus();
        const dot = value.lastIndexOf('.');
        input.setSelectionRange(0, dot > 0 ? dot : value.length);
      }
    });
  }

  // ------------------------------------------------------------ opening

  async function openFile(file) {
    setAlert('');
    if (file.size > MAX_OPEN) {
      setAlert(`${file.name} is ${fmt(file.size)} bytes: the page opens files up to 512 MiB. ` +
               'Cut the dump down, or use the command line (rivlet -l FILE).');
      setStatus(`Not opened: ${file.name} is over 512 MiB`);
      return;
    }
    const started = performance.now();
    let loaded;
    try {
      // The worker reads the file itself: the page hands over the browser's
      // handle on it, not its bytes.
      loaded = await long(`Opening ${file.name}`, () => work('load', { file, name: file.name }));
    } catch (e) {
      if (e.message === CANCELLED) throw e;
      setAlert(`${file.name} could not be read: ${e.message}`);
      setStatus(`Not opened: ${file.name} could not be read`);
      return;
    }
    const { found } = loaded;
    // What was open stays the page's until the new file's image is read: a
    // cancel puts it back.
    const src = { name: file.name, path: loaded.path, size: found.size, offset: 0, imageEnd: 0, file, blob: file };
    const offsets = found.found.slice();
    if (found.signatureAt0 && !offsets.includes(0)) offsets.unshift(0);
    if (offsets.length === 1) {
      await openAt(offsets[0], src);
      // From the file picked to its tree drawn: what a person waits for.
      document.body.dataset.openFileMs = String(performance.now() - started);
    } else {
      state.source = src;
      state.journal = [];
      state.open = false;
      state.limitFromUser = false;
      render();
    }
    if (offsets.length > 1) {
      const picked = await ask({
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
  async function openAt(offset, source = state.source) {
    const src = source;
    const started = performance.now();
    const { ex, unpacked, room } = owned(await long(`Reading the image at ${hex(offset)} in ${src.name}`,
      () => work('examine', { path: src.path, offset, maxDepth: MAX_DEPTH })));
    // A new file's limit is its own, unless the user gives one.
    if (src !== state.source) state.limitFromUser = false;
    state.source = src;
    src.offset = offset;
    state.opened = ex;
    state.journal = [];
    document.body.dataset.offset = String(offset);
    el.lines.textContent = ex.list ? ex.list.lines.join('\n') : '';
    el.linesTitle.textContent = `rivlet -l ${src.name} -f ${hex(offset)}`;
    el.refused.hidden = true;
    if (ex.opened && !unpacked) {
      // Read, listed and checked, but too large a tree for the page to edit.
      state.open = false;
      state.measure = null;
      el.offsetForm.hidden = true;
      el.refused.hidden = false;
      buildNodes();
      render();
      el.refused.textContent = ex.list
        ? `The image at ${hex(offset)} nests folders ${ex.depth} deep: the page changes trees up to ${MAX_DEPTH} ` +
          'deep. Its lines and its check are below; the command line unpacks it whole.'
        : `The image at ${hex(offset)} has ${fmt(ex.count)} entries: the page shows images of up to 100,000. ` +
          `Use the command line: rivlet -l ${src.name} -f ${hex(offset)}.`;
      showTab(ex.list ? 'check' : 'lines');
      setStatus(`Opened ${src.name}: read, not changeable here`);
      return;
    }
    if (!ex.opened) {
      state.open = false;
      state.measure = null;
      render();
      showTab('lines');
      askOffset(`No image at ${hex(offset)} in ${src.name}: see the lines below.`);
      return;
    }
    el.offsetForm.hidden = true;
    src.imageEnd = ex.imageEnd;
    log(`Opened ${src.name} at ${hex(offset)}`, unpacked.lines);
    state.open = true;
    state.modified = false;
    state.unsaved = false;
    state.dump = offset > 0 || ex.fileSize > ex.imageEnd;
    // In a dump, the room the image may take is the erased flash after it,
    // as the command line's hint finds it; with none, the old image's own.
    const roomEnd = state.dump ? room : ex.imageEnd;
    state.room = roomEnd > ex.imageEnd ? roomEnd : null;
    if (!state.limitFromUser) state.limit = state.dump ? roomEnd - offset : DISK_A;
    el.limit.value = String(state.limit);
    state.expanded = new Set(['']);
    state.selected = '';
    state.focused = '';
    await refresh();
    // A small tree opens whole, a large one at its first level.
    if (state.nodes.size <= 200) {
      for (const node of state.nodes.values()) if (node.dir) state.expanded.add(node.path);
      render();
    }
    showTab('check');
    const took = performance.now() - started;
    setStatus(`Opened ${src.name} in ${Math.round(took)} ms`);
    document.body.dataset.openMs = String(took);
  }

  function askOffset(why) {
    setStatus(why);
    el.offsetWhy.textContent = why;
    el.offsetError.textContent = '';
    el.offsetForm.hidden = false;
    el.empty.hidden = true;
    el.offsetInput.focus();
  }

  async function newImage(name) {
    setAlert('');
    await work('newTree');
    state.source = null;
    state.journal = [];
    state.opened = null;
    state.open = true;
    state.modified = true;
    state.dump = false;
    state.newName = name || 'image';
    if (!state.limitFromUser) state.limit = DISK_A;
    el.limit.value = String(state.limit);
    el.offsetForm.hidden = true;
    el.refused.hidden = true;
    el.lines.textContent = '';
    state.expanded = new Set(['']);
    state.selected = '';
    state.focused = '';
    await refresh();
    setStatus(`New image "${state.newName}"`);
  }

  // -------------------------------------------------------- the tree model

  // Measures and checks the tree as it is now, and builds what is shown.
  async function refresh() {
    if (state.open) {
      const started = performance.now();
      const { measure, tree } = owned(await work('measure'));
      state.measure = measure;
      state.tree = tree;
      document.body.dataset.measureMs = String(performance.now() - started);
      if (!state.measure.ok) log('The tree cannot be packed', state.measure.lines);
    } else {
      state.measure = null;
    }
    buildNodes();
    render();
  }

  // The entries of the image the tree is shown against: the opened one
  // while nothing has changed, else the image of the tree as it is now.
  function shownImage() {
    if (!state.modified && state.opened && state.opened.opened) {
      return { entries: state.opened.entries, check: state.opened.check, list: state.opened.list, shift: 0 };
    }
    // The image of the tree is measured as a file of its own; in a dump it
    // would lie at the start offset.
    const m = state.measure;
    const shift = state.source && state.source.offset ? state.source.offset : 0;
    if (!m || !m.entries) return { entries: [], check: null, list: null, shift };
    return { entries: m.entries, check: m.check, list: m.list, shift };
  }

  function buildNodes() {
    const nodes = new Map();
    state.nodes = nodes;
    state.findings = [];
    if (!state.open) {
      if (state.opened && state.opened.check) attachFindings(state.opened.check.lines);
      return;
    }
    const image = shownImage();
    const inImage = new Map(image.entries.map((e, i) => [e.path, { ...e, pos: e.pos + image.shift, at: i }]));
    // What the pack of the tree as it is now takes in: the rest is left out.
    const packed = new Set(((state.measure && state.measure.entries) || []).map((e) => e.path));
    const walk = (t, path, name, level, parent) => {
      const dir = t.dir;
      const node = {
        path, name, dir, level, parent, children: [],
        size: dir ? 0 : t.size,
        entry: inImage.get(path) || null,
        packed: packed.has(path),
        findings: [],
      };
      nodes.set(path, node);
      if (dir) {
        for (const c of t.children) node.children.push(walk(c, path + c.name + (c.dir ? '/' : ''), c.name, level + 1, node));
        node.size = node.children.reduce((sum, c) => sum + (c.packed ? c.size : 0), 0);
      }
      return node;
    };
    walk(state.tree, '', '/', 1, null);
    sortNodes();
    attachFindings(image.check ? image.check.lines : []);
  }

  // Puts the rows of every folder in the order chosen: as the image lists
  // them (files, then folders, each as stored), by name (folders first), or
  // largest first. What the image does not hold comes last, by name.
  function sortNodes() {
    const byName = (a, b) => (b.dir - a.dir) || a.name.localeCompare(b.name, undefined, { sensitivity: 'base' }) ||
      (a.name < b.name ? -1 : a.name > b.name ? 1 : 0);
    const inImage = (a, b) => {
      if (a.entry && b.entry) return a.entry.at - b.entry.at;
      return (!a.entry - !b.entry) || byName(a, b);
    };
    const order = { image: inImage, name: byName, size: (a, b) => (b.size - a.size) || byName(a, b) }[state.order];
    for (const node of state.nodes.values()) if (node.dir) node.children.sort(order);
  }

  // Puts each line of the check beside the entry it names ("[path] ..."),
  // else on the root.
  function attachFindings(lines) {
    const paths = [...state.nodes.keys()].sort((a, b) => b.length - a.length);
    state.findings = [];
    for (const line of lines) {
      const m = /^; (error|warning): /.exec(line);
      if (!m) continue;
      const rest = line.slice(m[0].length);
      let target = '';
      if (rest.startsWith('[')) {
        for (const p of paths) {
          if (rest.startsWith('[' + (p || '/') + '] ')) {
            target = p;
            break;
          }
        }
      }
      const finding = { kind: m[1], line, path: target };
      state.findings.push(finding);
      const node = state.nodes.get(target);
      if (node) node.findings.push(finding);
    }
  }

  // ------------------------------------------------------------- drawing

  function visibleNodes() {
    const out = [];
    const add = (node) => {
      out.push(node);
      if (node.dir && state.expanded.has(node.path)) node.children.forEach(add);
    };
    const root = state.nodes.get('');
    if (root) add(root);
    return out;
  }

  function countFindings(list) {
    const errors = list.filter((f) => f.kind === 'error').length;
    return { errors, warnings: list.length - errors };
  }

  function findingsText(list) {
    const { errors, warnings } = countFindings(list);
    const parts = [];
    if (errors) parts.push(`${errors} error${errors > 1 ? 's' : ''}`);
    if (warnings) parts.push(`${warnings} warning${warnings > 1 ? 's' : ''}`);
    return parts.join(', ');
  }

  function render() {
    const rows = visibleNodes();
    if (!state.nodes.has(state.focused)) state.focused = '';
    if (!state.nodes.has(state.selected)) state.selected = '';
    const hadFocus = el.tree.contains(document.activeElement);
    el.tree.textContent = '';
    for (const node of rows) el.tree.append(row(node));
    el.empty.hidden = state.open || !el.offsetForm.hidden || !el.refused.hidden;
    el.tree.hidden = !state.open;
    if (hadFocus) focusRow(state.focused);
    renderSource();
    renderMeter();
    renderCheck();
    renderButtons();
  }

  function row(node) {
    const r = document.createElement('div');
    r.className = 'row' + (node.packed || node.path === '' ? '' : ' left-out');
    r.setAttribute('role', 'treeitem');
    r.setAttribute('aria-level', String(node.level));
    r.setAttribute('aria-selected', String(node.path === state.selected));
    if (node.dir) r.setAttribute('aria-expanded', String(state.expanded.has(node.path)));
    r.tabIndex = node.path === state.focused ? 0 : -1;
    r.dataset.path = node.path;
    r.dataset.size = String(node.size);
    r.dataset.dir = String(node.dir);
    if (node.entry) r.dataset.pos = String(node.entry.pos);
    const what = [];
    if (node.path === '') what.push('root of the image');
    else what.push(node.dir ? 'folder' : 'file');
    if (node.dir) what.push(`${node.children.length} item${node.children.length === 1 ? '' : 's'}`);
    what.push(`${fmt(node.size)} bytes`);
    const found = findingsText(node.findings);
    if (found) what.push(found);
    if (!node.packed && node.path !== '') what.push('left out of the image');
    r.setAttribute('aria-label', `${node.name}, ${what.join(', ')}`);

    const name = document.createElement('span');
    name.className = 'name';
    name.style.paddingLeft = `${(node.level - 1) * 16 + 4}px`;
    r.style.setProperty('--indent', `${(node.level - 1) * 16}px`);
    const twisty = document.createElement('span');
    twisty.className = 'twisty';
    twisty.textContent = node.dir && node.children.length ? (state.expanded.has(node.path) ? '▾' : '▸') : '';
    const icon = document.createElement('span');
    icon.className = 'icon ' + (node.dir ? 'folder' : 'file');
    const label = document.createElement('span');
    label.className = 'label';
    label.textContent = node.path === '' ? (state.source ? `${state.source.name}` : state.newName) : node.name;
    label.title = label.textContent;  // the whole name, when the row cuts it short
    name.append(twisty, icon, label);
    if (!node.packed && node.path !== '') {
      const tag = document.createElement('span');
      tag.className = 'tag';
      tag.textContent = 'left out';
      tag.title = 'The pack leaves this name out (names beginning with "." and names it cannot store)';
      name.append(tag);
    }
    const size = document.createElement('span');
    size.className = 'size';
    size.textContent = fmt(node.size);
    const k = document.createElement('span');
    k.className = 'kib';
    k.textContent = kib(node.size);
    const pos = document.createElement('span');
    pos.className = 'pos';
    pos.textContent = node.entry ? hex(node.entry.pos) : '';
    const check = document.createElement('span');
    const counts = countFindings(node.findings);
    check.className = 'check' + (counts.errors ? ' error' : counts.warnings ? ' warning' : '');
    check.textContent = found;
    check.title = node.findings.map((f) => f.line).join('\n');
    r.append(name, size, k, pos, check);
    return r;
  }

  function renderSource() {
    const src = state.source;
    if (!state.open && !src) {
      el.source.textContent = 'No image open. Open an image or a flash dump, or drop one here; drop a folder to make a new image.';
      return;
    }
    const parts = [];
    if (src) {
      parts.push(`${src.name} (${fmt(src.size)} bytes)`);
      if (state.open) {
        parts.push(`image at ${hex(src.offset)} to ${hex(src.imageEnd)}, ${fmt(src.imageEnd - src.offset)} bytes`);
        parts.push(state.dump ? 'a dump: Save dump writes the image back into it' : 'an image');
      }
    } else {
      parts.push(`New image "${state.newName}"`);
    }
    if (state.open) {
      // Counted as the command line's size line counts: the root is a folder.
      const all = [...state.nodes.values()].filter((n) => n.path === '' || n.packed);
      const folders = all.filter((n) => n.dir).length;
      parts.push(`${all.length - folders} file${all.length - folders === 1 ? '' : 's'}, ${folders} folder${folders === 1 ? '' : 's'}`);
    }
    if (state.modified && src) parts.push('changed');
    el.source.textContent = parts.join(' · ');
    document.title = `${src ? src.name : state.newName}${state.modified ? ' (changed)' : ''} · Rivlet`;
  }

  // The space the image of the tree takes, against the limit.
  function renderMeter() {
    const m = state.measure;
    const used = m && m.ok ? m.size : 0;
    const limit = state.limit;
    el.meter.setAttribute('aria-valuemax', String(limit));
    el.meter.setAttribute('aria-valuenow', String(used));
    const over = used > limit;
    el.meter.classList.toggle('over', over);
    el.meterText.classList.toggle('over', over);
    el.meterBar.style.width = `${Math.min(100, limit ? (used / limit) * 100 : 100)}%`;
    let text;
    if (!state.open) text = 'Empty';
    else if (!m || !m.ok) text = 'The tree cannot be packed: see the Log';
    else if (over) text = `Over the limit by ${fmt(used - limit)} bytes: the image takes ${fmt(used)} of ${fmt(limit)}`;
    else if (state.dump && state.room && !state.limitFromUser) {
      text = `${fmt(used)} bytes of a room of ${fmt(limit)} (to ${hex(state.room)}, erased flash after the image)`;
    } else text = `${fmt(used)} of ${fmt(limit)} bytes used (${((used / limit) * 100).toFixed(1)} %), ${fmt(limit - used)} free`;
    if (state.open && state.dump && !state.room && !state.limitFromUser) {
      text += ' · in a dump the limit is the old image\'s room: give a larger one to let it grow';
    }
    el.meterText.textContent = text;
    // What a screen reader says of the meter: the room left, or the excess.
    let told = text;
    if (state.open && m && m.ok) told = over ? `Over the limit by ${fmt(used - limit)} bytes` : `${fmt(limit - used)} bytes free`;
    el.meter.setAttribute('aria-valuetext', told);
  }

  function renderCheck() {
    const image = state.open ? shownImage() : { check: state.opened && state.opened.check, list: null };
    el.checkList.textContent = '';
    el.checkSummary.className = 'summary';
    if (!image.check) {
      el.checkSummary.textContent = state.open ? 'Nothing to check.' : 'Nothing checked yet.';
      return;
    }
    const what = !state.modified && state.source
      ? `Check of the image at ${hex(state.source.offset)} in ${state.source.name}`
      : 'Check of the image as it would be saved';
    const { errors, warnings } = countFindings(state.findings);
    const verdict = errors ? findingsText(state.findings) : warnings ? `sound, ${findingsText(state.findings)}` : 'sound';
    el.checkSummary.textContent = `${what}: ${verdict}`;
    el.checkSummary.classList.add(errors ? 'errors' : warnings ? 'warnings' : 'sound');
    // The size lines the check ends with, as the command line prints them.
    for (const line of image.check.lines.filter((l) => /^; (Total|Free|Over the limit) /.test(l))) {
      const li = document.createElement('li');
      li.className = 'size-line';
      li.textContent = line;
      el.checkList.append(li);
    }
    for (const f of state.findings) {
      const li = document.createElement('li');
      li.className = f.kind;
      li.textContent = f.line;
      li.tabIndex = 0;
      li.onclick = li.onkeydown = (e) => {
        if (e.type === 'keydown' && e.key !== 'Enter') return;
        revealNode(f.path);
      };
      el.checkList.append(li);
    }
    if (image.list) {
      el.lines.textContent = image.list.lines.join('\n');
      el.linesTitle.textContent = !state.modified && state.source
        ? `rivlet -l ${state.source.name} -f ${hex(state.source.offset)}`
        : 'rivlet -l of the image as it would be saved, as a file of its own';
    }
  }

  function renderButtons() {
    const open = state.open && !state.busy;
    $('open-input').disabled = state.busy;
    $('new-image').disabled = state.busy;
    const sel = state.nodes.get(state.selected);
    $('add-files-input').disabled = !open;
    $('new-folder').disabled = !open;
    $('rename').disabled = !open || !sel || sel.path === '';
    $('delete').disabled = !open || !sel || sel.path === '';
    $('download').disabled = !open || !sel;
    $('download').textContent = sel && sel.dir ? 'Download (.zip)' : 'Download';
    $('download-all').disabled = !open;
    $('extract').hidden = typeof window.showDirectoryPicker !== 'function';
    $('extract').disabled = !open;
    $('save-image').disabled = !open;
    $('save-dump').disabled = !open || !state.source;
  }

  function revealNode(path) {
    let node = state.nodes.get(path);
    if (!node) return;
    for (let p = node.parent; p; p = p.parent) state.expanded.add(p.path);
    state.selected = state.focused = path;
    render();
    focusRow(path);
  }

  function rowOf(path) {
    for (const r of el.tree.children) if (r.dataset.path === path) return r;
    return null;
  }

  function focusRow(path) {
    const r = rowOf(path);
    if (!r) return;
    for (const other of el.tree.children) other.tabIndex = -1;
    r.tabIndex = 0;
    r.focus();
    r.scrollIntoView({ block: 'nearest' });
  }

  function select(path) {
    state.selected = state.focused = path;
    for (const r of el.tree.children) {
      r.setAttribute('aria-selected', String(r.dataset.path === path));
    }
    focusRow(path);
    renderButtons();
  }

  function toggle(path, open) {
    const node = state.nodes.get(path);
    if (!node || !node.dir) return;
    const want = open === undefined ? !state.expanded.has(path) : open;
    if (want) state.expanded.add(path);
    else state.expanded.delete(path);
    state.focused = state.selected = path;
    render();
    focusRow(path);
  }

  // --------------------------------------------------------- changing

  // The folder something goes into: the selected folder, or the folder of
  // the selected file.
  function targetFolder(path) {
    const node = state.nodes.get(path === undefined ? state.selected : path);
    if (!node) return '';
    return node.dir ? node.path : node.parent.path;
  }

  async function changed() {
    state.modified = true;
    state.unsaved = true;
    await refresh();
  }

  // Why a name typed for something in `folder` cannot be taken: the core's
  // rule, or the name taken there already ('' when it can).
  async function typedNameProblem(folder, name, own = null) {
    const problem = await nameProblem(name);
    if (problem) return problem;
    const taken = name !== own && (state.nodes.has(folder + name) || state.nodes.has(folder + name + '/'));
    return taken ? 'That name is taken in this folder' : '';
  }

  // Adds `items` ({path: "a/b.txt", file} and {path: "a/", dir}) into the
  // folder `folder` of the tree, replacing what is there. Names the image
  // cannot take are refused and listed.
  async function addItems(folder, items) {
    setAlert('');
    const refused = [];
    let added = 0;
    let replaced = 0;
    for (const item of items) {
      const parts = item.path.split('/').filter(Boolean);
      let bad = null;
      for (const part of parts) {
        const problem = await nameProblem(part);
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
    state.expanded.add(folder);
    for (const item of items) {
      const first = item.path.split('/').filter(Boolean)[0];
      if (first && item.path.includes('/')) state.expanded.add(folder + first + '/');
    }
    await changed();
    const done = [`Added ${added} file${added === 1 ? '' : 's'}`];
    if (replaced) done.push(`replaced ${replaced}`);
    setStatus(`${done.join(', ')} in ${folder ? folder : 'the root'}`);
    if (refused.length) {
      setAlert(`Refused ${refused.length}: ${refused.join('; ')}`);
      log('Refused names', refused);
    }
  }

  async function newFolder() {
    const folder = targetFolder();
    const name = await ask({
      title: 'New folder',
      text: `In ${folder || 'the root'}`,
      label: 'Name',
      value: 'New folder',
      validate: async (n) => (await typedNameProblem(folder, n)) ||
        (folder.split('/').filter(Boolean).length >= MAX_DEPTH ? `More than ${MAX_DEPTH} folders deep, the page's limit` : ''),
    });
    if (name === null) return;
    await edit({ op: 'mkdir', path: folder + name });
    state.expanded.add(folder);
    await changed();
    revealNode(folder + name + '/');
    setStatus(`New folder ${folder}${name}/`);
  }

  async function renameSelected() {
    const node = state.nodes.get(state.selected);
    if (!node || node.path === '') return;
    const folder = node.parent.path;
    const name = await ask({
      title: 'Rename',
      label: 'New name',
      value: node.name,
      validate: (n) => typedNameProblem(folder, n, node.name),
    });
    if (name === null || name === node.name) return;
    await edit({ op: 'rename', from: node.path.replace(/\/$/, ''), to: folder + name });
    await changed();
    revealNode(folder + name + (node.dir ? '/' : ''));
    setStatus(`Renamed ${node.path} to ${folder}${name}${node.dir ? '/' : ''}`);
  }

  async function deleteSelected() {
    const node = state.nodes.get(state.selected);
    if (!node || node.path === '') return;
    if (node.dir && node.children.length) {
      const sure = await ask({
        title: `Delete the folder ${node.name}?`,
        text: `It holds ${node.children.length} item${node.children.length === 1 ? '' : 's'}. ` +
              'The opened file itself changes only when you save.',
        choices: [],
      });
      if (sure === null) return;
    }
    await edit({ op: 'remove', path: node.path });
    const next = node.parent.path;
    await changed();
    setStatus(`Deleted ${node.path}`);
    revealNode(next);
  }

  // ------------------------------------------------------------- taking out

  function zipName(node) {
    if (node.path === '') return stem(state.source ? state.source.name : state.newName) + '.zip';
    return node.name + '.zip';
  }

  async function downloadZip(node) {
    const data = await work('zip', { path: node.path });
    download(data, zipName(node), 'application/zip');
    setStatus(`Made ${zipName(node)}: ${fmt(data.length)} bytes`);
  }

  async function downloadSelected() {
    const node = state.nodes.get(state.selected);
    if (!node) return;
    if (node.dir) {
      await downloadZip(node);
    } else {
      download(await work('file', { path: node.path }), node.name);
      setStatus(`Downloaded ${node.path}: ${fmt(node.size)} bytes`);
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
    setStatus('Extracting…');
    // Folder handles by path below `from`; a folder that failed fails what
    // is in it.
    const folders = new Map([['', handle]]);
    for (const { path, dir } of await work('files', { path: from })) {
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
          await w.write(await work('file', { path: from + path }));
          await w.close();
          written++;
        }
      } catch (e) {
        failed.push(`${from}${path}: ${e.message}`);
      }
    }
    setStatus(`Extracted ${written} file${written === 1 ? '' : 's'} into ${handle.name}`);
    if (failed.length) {
      setAlert(`${failed.length} could not be written: ${failed.join('; ')}`);
      log('Extract to folder', failed);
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
    const packs = state.measure && state.measure.ok;
    const lost = [...state.nodes.values()].filter((n) => packs &&
      n.path !== '' && !n.packed && !n.name.startsWith('.') && (n.parent.path === '' || n.parent.packed));
    if (lost.length) {
      const why = [];
      for (const n of lost) why.push(`${n.path}: ${(await nameProblem(n.name)) || 'left out by the pack'}`);
      log(`${what} refused: rename these first`, why);
      setAlert(`${why[0]}. Rename it, then save${lost.length > 1 ? ` (${lost.length} such names: see the Log)` : ''}.`);
      setStatus(`${what}: not saved`);
      return false;
    }
    const errors = state.source && state.opened && state.opened.check
      ? state.opened.check.lines.filter((l) => l.startsWith('; error: ')).length : 0;
    if (!errors) return true;
    const sure = await ask({
      title: `${what}?`,
      text: `The opened image had ${errors} error${errors === 1 ? '' : 's'}; the saved image keeps only what could be read.`,
      choices: [],
    });
    if (sure === null) setStatus(`${what}: cancelled`);
    return sure !== null;
  }

  // A save the core refused: its first error line is the message, and the
  // Log opens at it.
  function refusedSave(what, title, lines) {
    const first = lines.findIndex((l) => l.startsWith('; error: '));
    const marked = log(title, lines, first);
    setAlert(first >= 0 ? lines[first] : `${what}: not saved, see the Log`);
    setStatus(`${what}: not saved`);
    showTab('log', marked);
  }

  async function saveImage() {
    setAlert('');
    if (!await mayWrite('Save image')) return;
    const name = stem(state.source ? state.source.name : state.newName) + '.img';
    const expected = state.measure && state.measure.ok ? state.measure.size : 0;
    const { r, bytes } = owned(await long(`Saving ${name}`,
      () => work('saveImage', { name, limit: state.limit, expected })));
    const title = `Save image ${name} (rivlet -p -s ${state.limit})`;
    if (!r.ok) {
      refusedSave('Save image', title, r.lines);
      return;
    }
    log(title, r.lines);
    download(bytes, name);
    state.unsaved = false;
    setStatus(`Saved ${name}: ${fmt(r.size)} bytes`);
  }

  async function saveDump() {
    setAlert('');
    const src = state.source;
    if (!src) return;
    if (!await mayWrite('Save dump')) return;
    // The erased flash found after the image is taken only on the user's
    // word, once: Disk A may end before it.
    if (state.room && !state.limitFromUser) {
      const typed = await ask({
        title: 'Where does Disk A end?',
        text: `Erased flash runs from the end of the image to ${hex(state.room)}. If Disk A ends there, ` +
              'the image may grow into all of it; if it ends sooner, type where.',
        label: 'Disk A ends at (a file position, decimal or hexadecimal after 0x)',
        value: hex(state.room),
        validate: async (t) => {
          const v = await parseNumber(t);
          return v === null || v <= src.offset ? `A file position after the image's start, ${hex(src.offset)}` : '';
        },
      });
      if (typed === null) {
        setStatus('Save dump: cancelled');
        return;
      }
      state.limit = (await parseNumber(typed)) - src.offset;
      state.limitFromUser = true;
      el.limit.value = String(state.limit);
      renderMeter();
    }
    // The region is the old image's extent unless the user set a limit.
    const end = state.limitFromUser ? Math.min(src.offset + state.limit, U32) : 0;
    const regionEnd = end || src.imageEnd;
    const { r, region: bytes, ex } = owned(await long(`Saving ${src.name}`,
      () => work('saveDump', { path: src.path, offset: src.offset, end, regionEnd })));
    const region = end ? `${hex(src.offset)} to ${hex(end)}` : `${hex(src.offset)} to ${hex(src.imageEnd)}, the old image`;
    const title = `Save dump ${src.name}, image into ${region} (rivlet -p -i -f ${hex(src.offset)}${end ? ' -s ' + hex(end) : ''})`;
    if (!r.ok) {
      refusedSave('Save dump', title, r.lines);
      return;
    }
    log(title, r.lines);
    // The patched dump is the file as it was opened, with the region the
    // image may take written anew: nothing else changes, and nothing else is
    // copied.
    src.blob = new Blob([src.blob.slice(0, src.offset), bytes, src.blob.slice(regionEnd)]);
    download(src.blob, src.name);
    state.opened = ex;
    src.size = ex.fileSize;
    src.imageEnd = ex.imageEnd || src.imageEnd;
    state.modified = false;
    state.unsaved = false;
    await refresh();
    setStatus(`Saved ${src.name}: the image into ${region}`);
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
        setStatus(`New image of the folder ${oneFolder}`);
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
          setStatus(`${el.status.textContent.replace(/ · .*$/, '')} · wait for it, or Cancel`);
          return;
        }
        await handler(e);
      } catch (err) {
        if (err.message !== CANCELLED) throw err;
        await restoring;
        setStatus('Cancelled: nothing was changed');
      } finally {
        document.body.dataset.actions = String(++actions);
      }
    };
  }

  function wire() {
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
      await addItems(targetFolder(), files.map((f) => ({ path: f.name, file: f })));
    }));
    $('add-folder-input').addEventListener('change', act(async (e) => {
      const files = [...e.target.files];
      e.target.value = '';
      const items = files.map((f) => ({ path: f.webkitRelativePath || f.name, file: f }));
      const top = new Set(items.map((i) => i.path.split('/')[0]));
      const folder = top.size === 1 && items.every((i) => i.path.includes('/')) ? [...top][0] : null;
      await dropped(targetFolder(), { items, folder }, files);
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
    wireMenu();
    $('about').onclick = () => $('notices').showModal();
    $('order').addEventListener('change', act((e) => {
      state.order = e.target.value;
      sortNodes();
      render();
    }));

    el.offsetForm.addEventListener('submit', act(async (e) => {
      e.preventDefault();
      el.offsetError.textContent = '';
      const value = await parseNumber(el.offsetInput.value);
      if (value === null) {
        el.offsetError.textContent = 'Type a start offset in decimal (1024) or hexadecimal (0x400), below 4 GiB.';
        return;
      }
      if (state.source) await openAt(value);
    }));

    const setLimit = act(async () => {
      const value = await parseNumber(el.limit.value);
      if (value === null || value === 0) {
        setAlert('The limit is a number of bytes above 0, in decimal (3428652) or hexadecimal (0x34516C).');
        setStatus(`Limit kept at ${fmt(state.limit)} bytes`);
        el.limit.value = String(state.limit);
        return;
      }
      setAlert('');
      state.limit = value;
      state.limitFromUser = true;
      el.limit.value = String(value);
      renderMeter();
      setStatus(`Limit set to ${fmt(value)} bytes`);
    });
    el.limit.addEventListener('change', setLimit);
    el.limit.addEventListener('keydown', (e) => {
      if (e.key === 'Enter') setLimit();
    });
    $('limit-disk-a').onclick = () => {
      el.limit.value = String(DISK_A);
      setLimit();
    };

    for (const tab of ['check', 'lines', 'log']) $('tab-' + tab).onclick = () => showTab(tab);
    document.querySelector('[role="tablist"]').addEventListener('keydown', (e) => {
      const tabs = ['check', 'lines', 'log'];
      const at = tabs.findIndex((t) => $('tab-' + t).getAttribute('aria-selected') === 'true');
      const step = e.key === 'ArrowRight' ? 1 : e.key === 'ArrowLeft' ? -1 : 0;
      if (!step) return;
      const next = tabs[(at + step + tabs.length) % tabs.length];
      showTab(next);
      $('tab-' + next).focus();
    });

    el.tree.addEventListener('click', (e) => {
      const r = e.target.closest('[role="treeitem"]');
      if (!r) return;
      if (e.target.classList.contains('twisty')) toggle(r.dataset.path);
      else select(r.dataset.path);
    });
    el.tree.addEventListener('dblclick', (e) => {
      const r = e.target.closest('[role="treeitem"]');
      if (!r) return;
      if (r.dataset.dir === 'true') toggle(r.dataset.path);
      else downloadSelected();
    });
    el.tree.addEventListener('keydown', act(onTreeKey));

    // Dropping: on a folder row, into it; elsewhere, into the selected folder.
    let dragDepth = 0;
    const clearTargets = () => {
      for (const r of el.tree.querySelectorAll('.drop-target')) r.classList.remove('drop-target');
      el.treePane.classList.remove('drop-target');
    };
    document.addEventListener('dragenter', (e) => {
      e.preventDefault();
      dragDepth++;
      el.dropHint.hidden = false;
      el.dropHint.textContent = state.open ? 'Drop to add to the image' : 'Drop to open (a folder makes a new image)';
    });
    document.addEventListener('dragleave', () => {
      if (--dragDepth <= 0) {
        dragDepth = 0;
        el.dropHint.hidden = true;
        clearTargets();
      }
    });
    document.addEventListener('dragover', (e) => {
      e.preventDefault();
      clearTargets();
      const r = e.target.closest && e.target.closest('[role="treeitem"]');
      if (r && state.open) rowOf(targetFolder(r.dataset.path)).classList.add('drop-target');
      else if (state.open) el.treePane.classList.add('drop-target');
    });
    document.addEventListener('drop', act(async (e) => {
      e.preventDefault();
      dragDepth = 0;
      el.dropHint.hidden = true;
      clearTargets();
      const r = e.target.closest && e.target.closest('[role="treeitem"]');
      const folder = r ? targetFolder(r.dataset.path) : targetFolder();
      const files = [...e.dataTransfer.files];
      const got = await droppedItems(e.dataTransfer);
      await dropped(folder, got, files);
    }));

    document.addEventListener('keydown', (e) => {
      if ((e.ctrlKey || e.metaKey) && e.key.toLowerCase() === 'o') {
        e.preventDefault();
        $('open-input').click();
      }
    });
  }

  // More: a menu of the less common actions, opened by its button (or
  // ArrowDown on it), walked with the arrows, closed by Escape, by a choice
  // or by a click elsewhere.
  function wireMenu() {
    const more = $('more');
    const menu = $('more-menu');
    const items = () => [...menu.querySelectorAll('[role="menuitem"]')].filter((i) => !i.hidden && !i.disabled);
    const show = (open, focus = open) => {
      menu.hidden = !open;
      more.setAttribute('aria-expanded', String(open));
      if (open && focus && items().length) items()[0].focus();
      else if (!open && focus) more.focus();
    };
    more.addEventListener('click', () => show(menu.hidden, false));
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
      if (!menu.hidden && !e.target.closest('.menu-wrap')) show(false, false);
    });
  }

  async function onTreeKey(e) {
    const rows = [...el.tree.children];
    const at = rows.findIndex((r) => r.dataset.path === state.focused);
    const node = state.nodes.get(state.focused);
    if (!node) return;
    const keys = ['ArrowDown', 'ArrowUp', 'Home', 'End', 'ArrowRight', 'ArrowLeft', 'Enter', '*', 'Delete', 'F2'];
    if (!keys.includes(e.key)) return;
    e.preventDefault();
    const go = (i) => {
      const r = rows[Math.max(0, Math.min(rows.length - 1, i))];
      if (r) select(r.dataset.path);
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
        for (const n of state.nodes.values()) if (n.dir) state.expanded.add(n.path);
        render();
        focusRow(node.path);
        break;
      case 'Delete': await deleteSelected(); break;
      case 'F2': await renameSelected(); break;
    }
  }

  // ------------------------------------------------------------- start

  async function start() {
    wire();
    setStatus('Starting…');
    try {
      await startWorker();
    } catch (e) {
      setAlert(`The page could not start its core: ${e.message}`);
      return;
    }
    render();
    setStatus('Ready');
    document.body.dataset.ready = 'true';
  }

  // A failure of the core (it ran out of memory, say) is reported, never
  // left as a silent, half-drawn page.
  window.addEventListener('error', (e) => setAlert(`Something went wrong: ${e.message}. Reload the page to start again.`));
  window.addEventListener('unhandledrejection', (e) =>
    setAlert(`Something went wrong: ${e.reason && e.reason.message ? e.reason.message : e.reason}. Reload the page to start again.`));

  // For the benchmark and for a curious person's console.
  // Changes live in the page only: leaving it asks first.
  window.addEventListener('beforeunload', (e) => {
    if (state.open && state.unsaved) e.preventDefault();
  });

  window.rivletPage = { state, call, work };
  start();
})();
