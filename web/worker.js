// The page's core side, in a Web Worker: the core (compiled from the same
// C++ sources as rivlet) and its in-memory file system live here, so that
// reading, checking and writing a large dump never holds up the page. The
// page sends one request at a time, {id, op, ...}; the answer is {id,
// result} or {id, error}, and a long request sends {progress: {done,
// total}} on the way: the bytes the core has read or written of what the
// request will take.
'use strict';

(function () {
  const IN = '/rivlet/in/';               // the opened file
  const TREE = '/rivlet/tree/';           // the tree being edited
  const OUT = '/rivlet/out/';             // images being saved
  const SCRATCH = '/rivlet/measure.img';  // the image of the tree, to measure and check it
  const TICK = 50;                        // ms between progress messages

  let core = null;
  let FS = null;

  // The bytes of the request running now, counted as the core reads or
  // writes them.
  let counting = null;

  function progress(done, total) {
    const now = performance.now();
    if (now - counting.sent < TICK && done < total) return;
    counting.sent = now;
    postMessage({ progress: { done: Math.min(done, total), total } });
  }

  // Counts what the core reads, or writes, from here on against `total`;
  // nothing with no `total`.
  function count(total, counted = 'read') {
    counting = total ? { done: 0, total, counted, sent: 0 } : null;
  }

  // The size a file being written will reach, when known: a save's.
  let growTo = 0;

  // The in-memory file system grows a file by an eighth at a time once it
  // is past 1 MiB, copying it each time: 8 times its size in all. A file
  // whose size is known is given it at once, any other twice its room.
  function makeRoom(stream, length, position) {
    const node = stream.node;
    const end = (position === undefined ? stream.position : position) + length;
    if (!node || !ArrayBuffer.isView(node.contents) || !node.usedBytes || end <= node.contents.length) return;
    const grown = new Uint8Array(Math.max(end, end <= growTo ? growTo : node.contents.length * 2));
    grown.set(node.contents.subarray(0, node.usedBytes));
    node.contents = grown;
  }

  // Every byte the core reads or writes goes through here.
  function hook() {
    for (const op of ['read', 'write']) {
      const inner = FS[op];
      FS[op] = function (...args) {
        if (op === 'write') makeRoom(args[0], args[3], args[4]);
        const n = inner.apply(this, args);
        if (counting && counting.counted === op) {
          counting.done += n;
          progress(counting.done, counting.total);
        }
        return n;
      };
    }
  }

  function call(name, args) {
    const types = args.map((a) => (typeof a === 'string' ? 'string' : 'number'));
    return JSON.parse(core.UTF8ToString(core.ccall(name, 'number', types, args)));
  }

  function exists(path) {
    try {
      FS.lstat(path);
      return true;
    } catch (e) {
      return false;
    }
  }

  function isDir(path) {
    try {
      return FS.isDir(FS.lstat(path).mode);
    } catch (e) {
      return false;
    }
  }

  function children(path) {
    return FS.readdir(path).filter((n) => n !== '.' && n !== '..');
  }

  function removeTree(path) {
    if (!exists(path)) return;
    if (isDir(path)) {
      for (const name of children(path)) removeTree(path.replace(/\/?$/, '/') + name);
      FS.rmdir(path.replace(/\/$/, ''));
    } else {
      FS.unlink(path);
    }
  }

  function makeDirs(path) {
    let at = '';
    for (const part of path.split('/').filter(Boolean)) {
      at += '/' + part;
      if (!isDir(at)) {
        if (exists(at)) FS.unlink(at);
        FS.mkdir(at);
      }
    }
  }

  // The bytes of a file without a copy of them, as unsigned bytes: a file
  // the core wrote in one piece holds a copy of the core's memory as signed
  // bytes (an Int8Array), which a consumer of numbers would read as -128 to
  // 127.
  function fileBytes(path) {
    const { contents, usedBytes } = FS.lookupPath(path).node;
    if (!contents || !usedBytes) return new Uint8Array(0);
    return ArrayBuffer.isView(contents)
      ? new Uint8Array(contents.buffer, contents.byteOffset, usedBytes)
      : Uint8Array.from(contents.slice(0, usedBytes));
  }

  // A copy of `bytes` of its own, to hand over (transfer) to the page.
  function own(bytes) {
    return bytes.slice();
  }

  // The tree below `fsPath` as the page draws it: in the order the
  // directory gives, sizes of files.
  function tree(fsPath, name) {
    if (!isDir(fsPath)) return { name, dir: false, size: FS.stat(fsPath).size };
    return { name, dir: true, children: children(fsPath).map((n) => tree(fsPath + n + (isDir(fsPath + n) ? '/' : ''), n)) };
  }

  function zipObject(fsPath) {
    const out = Object.create(null);  // a file may be named __proto__
    for (const name of children(fsPath)) {
      const p = fsPath + name;
      out[name] = isDir(p) ? zipObject(p + '/') : fileBytes(p);
    }
    return out;
  }

  function files(fsPath, shown, out) {
    for (const name of children(fsPath)) {
      const p = fsPath + name;
      if (isDir(p)) {
        out.push({ path: shown + name + '/', dir: true });
        files(p + '/', shown + name + '/', out);
      } else {
        out.push({ path: shown + name, dir: false });
      }
    }
    return out;
  }

  function clearWork() {
    removeTree(IN);
    removeTree(TREE);
    removeTree(OUT);
    makeDirs(IN);
    makeDirs(TREE);
    makeDirs(OUT);
  }

  // A file picked by the user, read here from the browser's handle on it
  // (the page hands over no bytes) into the buffer the file system then
  // owns: the dump is held once. Read whole, as reading it in pieces into
  // one buffer took twice as long.
  async function readFile(file) {
    return new Uint8Array(await file.arrayBuffer());
  }

  const ops = {
    // The opened file: read into IN, searched for images as the hints do.
    // With `keepTree`, only the opened file is put back (after a cancel,
    // as it was saved since), and not searched.
    async load({ file, name, keepTree }) {
      const bytes = await readFile(file);
      const path = IN + name;
      if (keepTree) {
        FS.unlink(path);
        FS.writeFile(path, bytes, { canOwn: true });
        return { path };
      }
      clearWork();
      FS.writeFile(path, bytes, { canOwn: true });
      count(bytes.length);
      return { path, found: call('rv_find', [path]) };
    },
    // Looks at the image at `offset` and, when the page can edit it, unpacks
    // it into TREE and finds its room in a dump.
    examine({ path, offset, maxDepth }) {
      count(0);
      const ex = call('rv_examine', [path, offset]);
      removeTree(TREE);
      makeDirs(TREE);
      if (!ex.opened || !ex.list || ex.depth > maxDepth) return { ex };
      const unpacked = call('rv_unpack', [path, offset, TREE]);
      const room = call('rv_room', [path, ex.imageEnd]).end;
      return { ex, unpacked, room };
    },
    call({ name, args }) {
      return call(name, args);
    },
    // What the image of the tree would be, and the tree itself.
    measure() {
      return { measure: call('rv_measure', [TREE, SCRATCH]), tree: tree(TREE, '') };
    },
    nameProblem({ bytes }) {
      return core.UTF8ToString(core.ccall('rv_name_problem', 'number', ['array', 'number'], [bytes, bytes.length]));
    },
    // Puts a file into the tree, replacing what is there: whether
    // something was replaced.
    async put({ path, file, bytes }) {
      const data = bytes || new Uint8Array(await file.arrayBuffer());
      const fsPath = TREE + path;
      makeDirs(fsPath.slice(0, fsPath.lastIndexOf('/')));
      const replaced = exists(fsPath);
      removeTree(fsPath);
      FS.writeFile(fsPath, data, { canOwn: true });
      return replaced;
    },
    mkdir({ path }) {
      makeDirs(TREE + path);
    },
    rename({ from, to }) {
      FS.rename(TREE + from, TREE + to);
    },
    remove({ path }) {
      removeTree(TREE + path);
    },
    newTree() {
      clearWork();
    },
    file({ path }) {
      return own(fileBytes(TREE + path));
    },
    files({ path }) {
      return files(TREE + path, '', []);
    },
    zip({ path }) {
      return self.fflate.zipSync(zipObject(TREE + path), { level: 6 });
    },
    // Save image: rivlet -p -s LIMIT; the image's bytes, when written.
    saveImage({ name, limit, expected }) {
      const path = OUT + name;
      count(expected, 'write');
      growTo = expected;
      const r = call('rv_pack', [path, TREE, 0, limit]);
      growTo = 0;
      const bytes = r.ok ? own(fileBytes(path)) : null;
      removeTree(path);
      return { r, bytes };
    },
    // Save dump: rivlet -p -i -f OFFSET [-s END], into the opened dump. The
    // page builds the download from the file it has, with only the region
    // the image may take handed over.
    saveDump({ path, offset, end, regionEnd }) {
      count(FS.stat(path).size, 'write');
      growTo = FS.stat(path).size;
      const r = call('rv_pack_into', [path, TREE, offset, end]);
      growTo = 0;
      if (!r.ok) return { r, region: null };
      const region = own(fileBytes(path).subarray(offset, regionEnd));
      count(0);
      return { r, region, ex: call('rv_examine', [path, offset]) };
    },
  };

  const started = RivletCore().then((c) => {
    core = c;
    FS = c.FS;
    hook();
    c.ccall('rv_init', null, [], []);
    clearWork();
  });

  // One request at a time, in the order sent.
  let queue = started;
  self.onmessage = (e) => {
    const { id, op } = e.data;
    queue = queue.then(async () => {
      try {
        const result = await ops[op](e.data);
        counting = null;
        const moved = [];
        for (const v of [result, result && result.bytes, result && result.region]) {
          if (v instanceof Uint8Array && v.byteLength) moved.push(v.buffer);
        }
        postMessage({ id, result }, moved);
      } catch (err) {
        counting = null;
        postMessage({ id, error: err && err.message ? err.message : String(err) });
      }
    });
  };
  started.then(() => postMessage({ ready: true }), (err) => postMessage({ failed: String(err && err.message) }));
})();
