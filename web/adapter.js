// The page's side of the core: starts it in a Web Worker (web/worker.js),
// sends it requests and reads its answers. This is the one place that knows
// what the core answers and how its lines are written: everything past it
// sees the answers as these records, their lines naming the image's own
// paths:
//   examination  {opened, imageEnd, fileSize, count, depth,
//                 entries: [{path, dir, pos, size}], list: {lines},
//                 check: {lines, findings: [{kind, line, path}], errors,
//                 sizeLines}}
//   measure      an examination of the image the tree packs into, with the
//                pack's {ok, lines, size}
//   run          a save's {ok, lines, size, error: the index of its first
//                error line, -1 without one}
'use strict';

const core = (() => {
  // The core's working places, which its lines name.
  const IN = '/rivlet/in/';               // the opened file
  const TREE = '/rivlet/tree/';           // the tree being edited
  const OUT = '/rivlet/out/';             // images being saved
  const CANCELLED = 'cancelled';

  let worker = null;
  let nextId = 0;
  const waiting = new Map();  // request id -> {resolve, reject}
  let onProgress = null;

  // Starts the core in a new worker, from its source inside this page.
  function start(source) {
    const url = URL.createObjectURL(new Blob([source], { type: 'text/javascript' }));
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

  // Stops the core where it is: what waits on it fails as cancelled.
  function stop() {
    worker.terminate();
    for (const w of waiting.values()) w.reject(new Error(CANCELLED));
    waiting.clear();
  }

  // Sends the worker a request (see web/worker.js); resolves to its answer.
  function work(op, data = {}) {
    return new Promise((resolve, reject) => {
      const id = ++nextId;
      waiting.set(id, { resolve, reject });
      worker.postMessage({ ...data, id, op });
    });
  }

  // ------------------------------------------------- reading the answers

  // The core's answer, its lines naming what the user knows.
  function owned(value) {
    if (Array.isArray(value)) return value.map(owned);
    if (!value || typeof value !== 'object' || ArrayBuffer.isView(value)) return value;
    const out = {};
    for (const [k, v] of Object.entries(value)) out[k] = k === 'lines' ? ownPaths(v) : owned(v);
    return out;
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

  const isError = (line) => line.startsWith('; error: ');

  // A run's answer, {ok, lines, ...}, with `error`: the index of its first
  // error line, -1 without one.
  function run(r) {
    return { ...r, error: r.lines.findIndex(isError) };
  }

  // A check's lines read: its findings ({kind: 'error' or 'warning', line,
  // path: the entry the line names ("[path] ..."), '' for the root or for
  // none}) and the size lines it ends with. `entries` are the checked
  // image's, [{path}].
  function check(c, entries) {
    if (!c) return null;
    const paths = ['', ...entries.map((e) => e.path)].sort((a, b) => b.length - a.length);
    const findings = [];
    for (const line of c.lines) {
      const m = /^; (error|warning): /.exec(line);
      if (!m) continue;
      const rest = line.slice(m[0].length);
      let path = '';
      if (rest.startsWith('[')) path = paths.find((p) => rest.startsWith('[' + (p || '/') + '] ')) || '';
      findings.push({ kind: m[1], line, path });
    }
    return {
      lines: c.lines,
      findings,
      errors: findings.filter((f) => f.kind === 'error').length,
      sizeLines: c.lines.filter((l) => /^; (Total|Free|Over the limit) /.test(l)),
    };
  }

  // An examination of an image: whether one was opened, its extent, its
  // entries [{path, dir, pos, size}], its listing {lines} and its check.
  function examination(ex) {
    if (!ex) return ex;
    const e = owned(ex);
    e.check = check(e.check, e.entries || []);
    return e;
  }

  // -------------------------------------------------------- the requests

  // Reads `file` into the core and finds the images in it: {path, size,
  // offsets}, the offsets the images may start at.
  async function load(file, name) {
    const { path, found } = await work('load', { file, name });
    const offsets = found.found.slice();
    if (found.signatureAt0 && !offsets.includes(0)) offsets.unshift(0);
    return { path, size: found.size, offsets };
  }

  // The image at `offset` in the loaded file: {ex, unpacked, room}. Past
  // `maxDepth` folders or the entries the core hands over it is not
  // unpacked; `room` is the end of the erased flash after it.
  async function examine(path, offset, maxDepth) {
    const { ex, unpacked, room } = await work('examine', { path, offset, maxDepth });
    return { ex: examination(ex), unpacked: unpacked && owned(unpacked), room };
  }

  // The tree as it is now: {measure, tree}, the measure an examination of
  // the image it packs into, with {ok, lines, size}.
  async function measure() {
    const { measure: m, tree } = await work('measure');
    return { measure: examination(m), tree };
  }

  async function saveImage(name, limit, expected) {
    const { r, bytes } = await work('saveImage', { name, limit, expected });
    return { r: run(owned(r)), bytes };
  }

  async function saveDump(path, offset, end, regionEnd) {
    const { r, region, ex } = await work('saveDump', { path, offset, end, regionEnd });
    return { r: run(owned(r)), region, ex: examination(ex) };
  }

  // Why `name` cannot go into the tree, in the core's words: '' when it can.
  // The core judges the name's own bytes: a NUL or a lone surrogate is kept
  // (as the bytes no UTF-8 reader takes) for it to refuse, never dropped or
  // replaced on the way. Past 1024 units a name breaks the format's limit
  // whatever follows, so no more is handed over.
  function nameProblem(name) {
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

  // A number typed, read as -f and -s are: null when it is not one.
  async function number(text) {
    const r = await work('call', { name: 'rv_number', args: [text.trim()] });
    return r.ok ? r.value : null;
  }

  async function call(name, args) {
    return owned(await work('call', { name, args }));
  }

  return {
    CANCELLED,
    start, stop, work, call,
    progress(handler) { onProgress = handler; },
    load, examine, measure, saveImage, saveDump, nameProblem, number,
    // A change of the tree, made again as it was after a cancel.
    change: (step) => work(step.op, step),
    reload: (file, name) => work('load', { file, name, keepTree: true }),
    newTree: () => work('newTree'),
    file: (path) => work('file', { path }),
    files: (path) => work('files', { path }),
    zip: (path) => work('zip', { path }),
  };
})();
