// The page's side of the core: starts it in a Web Worker (web/worker.js),
// sends it requests and reads its answers. This is the one place that knows
// what the core answers: everything past it sees the answers as these
// records, their lines and the paths their findings name being the
// image's own:
//   run          {ok, lines, findings, errors, error, total, sizeLines}: the
//                lines a step printed, as the core's printer writes them;
//                its report: the findings [{severity ('error', 'warning' or
//                'hint'), kind, message, path ('' for the root or none),
//                position (null for none), line: the line printed for it, at:
//                that line's index in lines (-1 when not among them)}], the
//                count of errors, `error` the index of the line of the first
//                error (-1 without one), `total` the size of the image
//                ({files, folders, bytes, image, limit, free, over}, null
//                when none was noted), and the size lines a listing or a
//                check ends with, as printed
//   examination  {opened, imageEnd, fileSize, count, depth,
//                 entries: [{path, dir, pos, size}], list: run, check: run}
//   measure      an examination of the image the tree packs into, with the
//                pack's run and its {size}
//   save         a pack's run, with its {size}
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

  // A path the core names, as the user knows it: the page's working
  // places in its in-memory file system are the image's own paths ("/" its
  // root, as rivlet -l says) and the files' names.
  function ownPath(path) {
    if (path === TREE || path === TREE.slice(0, -1)) return '/';
    for (const place of [TREE, IN, OUT, '/rivlet/']) if (path.startsWith(place)) return path.slice(place.length);
    return path;
  }

  // The same in a text: each path in brackets.
  function ownText(text) {
    let own = text.split(`[${TREE}]`).join('[/]');
    for (const place of [TREE, IN, OUT, '/rivlet/']) own = own.split('[' + place).join('[');
    return own;
  }

  // A run's lines, naming what the user knows. The first directory line of
  // an unpack or a pack names the root by the last part of its path.
  function ownLines(lines) {
    let root = true;
    return lines.map((line) => {
      let own = ownText(line);
      if (root && /^; (Extracting|Packing) \[/.test(own)) {
        root = false;
        own = own.replace(/^(; \w+ )\[[^\]]*\]/, '$1[/]');
      }
      return own;
    });
  }

  // The core's answer for a step it ran (see above): its report read, with
  // the line the core printed for each finding.
  function run(r) {
    if (!r) return r;
    const { report, findingLines, sizeLines, ...rest } = r;
    const lines = ownLines(r.lines);
    const findings = report.findings.map((f, i) => {
      const at = findingLines[i] === null ? -1 : findingLines[i];
      const path = f.path === undefined ? '' : ownPath(f.path);
      return {
        severity: f.severity,
        kind: f.kind,
        message: ownText(f.message),
        path: path === '/' ? '' : path,
        position: f.position === undefined ? null : f.position,
        line: at >= 0 ? lines[at] : ownText(f.message),  // every finding of a captured step is printed
        at,
      };
    });
    const first = findings.find((f) => f.severity === 'error');
    let total = null;
    if (report.total) {
      const { type, ...figures } = report.total;
      total = { limit: 0, free: null, over: null, ...figures };
    }
    return {
      ...rest, lines, findings, errors: report.errors, error: first ? first.at : -1, total, sizeLines,
    };
  }

  // An examination of an image: whether one was opened, its extent, its
  // entries [{path, dir, pos, size}], its listing and its check.
  function examination(ex) {
    if (!ex) return ex;
    const { list, check, ...rest } = ex;
    return { ...rest, list: run(list), check: run(check) };
  }

  // The measure of the tree: the pack's run and the examination of the
  // image it made.
  function measured(m) {
    const { list, check, ...pack } = m;
    return { ...run(pack), ...examination({ list, check }) };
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
    return { ex: examination(ex), unpacked: run(unpacked), room };
  }

  // The tree as it is now: {measure, tree}.
  async function measure() {
    const { measure: m, tree } = await work('measure');
    return { measure: measured(m), tree };
  }

  async function saveImage(name, limit, expected) {
    const { r, bytes } = await work('saveImage', { name, limit, expected });
    return { r: run(r), bytes };
  }

  async function saveDump(path, offset, end, regionEnd) {
    const { r, region, ex } = await work('saveDump', { path, offset, end, regionEnd });
    return { r: run(r), region, ex: examination(ex) };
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

  // Any of the core's calls, for the benchmark and a curious person's
  // console: its answer as the core gives it.
  function call(name, args) {
    return work('call', { name, args });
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
