// The page's state and its transitions: everything the page shows is drawn
// from this state (web/view.js), which only these functions write. It holds
// the core's answers as web/adapter.js gives them and knows nothing of the
// page's elements. Each transition tells its listener which parts of the
// page it changed:
//   'rows'    the tree: its rows, what is counted and checked of it, its
//             listing, and what shows in its place (the form asking for an
//             offset, why it cannot be changed here)
//   'marks'   which row is selected and which takes the focus
//   'meter'   the space used against the limit
//   'limit'   the limit itself, as its field shows it
//   'buttons' which actions are open
//   'status'  the status line, the alert and the progress
//   'tab'     the tab shown
//   'menu'    whether the More menu is open
'use strict';

// `diskA`: the limit an image has when nothing else gives one.
function createModel({ diskA }) {
  const state = {
    open: false,        // a tree is being shown (an opened image or a new one)
    source: null,       // the opened file: {name, path, size, offset, imageEnd, file (as
                        // opened), blob (as saved since)}
    newName: 'image',   // the name of a new image
    journal: [],        // the changes made to the tree since it was opened, to make again
    busy: false,        // a request the user may cancel is running
    opened: null,       // the core's examination of the opened image
    measure: null,      // the core's measure of the tree as it is now
    tree: null,         // the tree as the core holds it: {name, dir, size, children}
    modified: false,    // the tree differs from the opened image
    unsaved: false,     // it differs from what was last saved
    dump: false,        // the opened file is a dump: the image lies among other bytes
    limit: diskA,
    limitFromUser: false,
    room: null,         // the end of the erased flash after the opened image in a dump, when there is some
    nodes: new Map(),   // path -> node of the tree being shown
    findings: [],       // the check's errors and warnings, each with the entry it names
    expanded: new Set(['']),
    selected: '',
    focused: '',
    order: 'image',     // of the rows in a folder: 'image' (as rivlet -l lists them), 'name' or 'size'
    // The Lines tab: the lines of the listing of the image at `offset` in
    // the file `name`, or with `name` null of the image as it would be saved
    // (with no `name` at all, nothing is listed yet).
    listing: { lines: [] },
    asking: null,       // no image where asked: {why, error}, the form for an offset
    refused: '',        // why the opened image is shown but cannot be changed here
    tab: 'check',       // 'check', 'lines' or 'log'
    menu: false,        // the More menu is open
    status: '',
    alert: '',
    progress: null,     // a long request's: {done, total}, or {} before it counts
  };

  let listener = () => {};
  const tell = (...parts) => listener(new Set(parts));
  const ALL = ['rows', 'marks', 'meter', 'buttons', 'status', 'tab'];

  // ------------------------------------------------------------ the tree

  // The entries of the image the tree is shown against: the opened one
  // while nothing has changed, else the image of the tree as it is now.
  function shownImage() {
    if (!state.open) return { entries: [], check: state.opened && state.opened.check, list: null, shift: 0 };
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

  // Builds the nodes shown from the tree, the image it is shown against and
  // what the pack of it takes in (the rest is left out).
  function build() {
    const nodes = new Map();
    state.nodes = nodes;
    const image = shownImage();
    if (state.open) {
      const inImage = new Map(image.entries.map((e, i) => [e.path, { ...e, pos: e.pos + image.shift, at: i }]));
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
      sort();
      if (image.list) {
        const src = !state.modified && state.source;
        state.listing = { lines: image.list.lines, name: src ? src.name : null, offset: src ? src.offset : 0 };
      }
    }
    // Each error and warning of the check beside the entry its path names
    // (a folder's with or without its closing "/"), else on the root.
    state.findings = [];
    const checked = image.check ? image.check.findings : [];
    for (const f of checked.filter((x) => x.severity === 'error' || x.severity === 'warning')) {
      const path = nodes.has(f.path) ? f.path : nodes.has(f.path + '/') ? f.path + '/' : '';
      const finding = { ...f, path };
      state.findings.push(finding);
      const node = nodes.get(finding.path);
      if (node) node.findings.push(finding);
    }
    if (!nodes.has(state.focused)) state.focused = '';
    if (!nodes.has(state.selected)) state.selected = '';
  }

  // Puts the rows of every folder in the order chosen: as the image lists
  // them (files, then folders, each as stored), by name (folders first), or
  // largest first. What the image does not hold comes last, by name.
  function sort() {
    const byName = (a, b) => (b.dir - a.dir) || a.name.localeCompare(b.name, undefined, { sensitivity: 'base' }) ||
      (a.name < b.name ? -1 : a.name > b.name ? 1 : 0);
    const inImage = (a, b) => {
      if (a.entry && b.entry) return a.entry.at - b.entry.at;
      return (!a.entry - !b.entry) || byName(a, b);
    };
    const order = { image: inImage, name: byName, size: (a, b) => (b.size - a.size) || byName(a, b) }[state.order];
    for (const node of state.nodes.values()) if (node.dir) node.children.sort(order);
  }

  // The rows shown, in order: the folders expanded show what they hold.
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

  // The folder something goes into: the folder `path` names (by default
  // the selected one), or the folder of the file it names.
  function targetFolder(path = state.selected) {
    const node = state.nodes.get(path);
    if (!node) return '';
    return node.dir ? node.path : node.parent.path;
  }

  // Whether `name` is taken in `folder` (by another than `own`).
  function taken(folder, name, own = null) {
    return name !== own && (state.nodes.has(folder + name) || state.nodes.has(folder + name + '/'));
  }

  // The nodes the pack of a tree it can pack leaves out unsaid: names that
  // do not begin with a dot, in folders it takes in.
  function lost() {
    if (!state.measure || !state.measure.ok) return [];
    return [...state.nodes.values()].filter((n) =>
      n.path !== '' && !n.packed && !n.name.startsWith('.') && (n.parent.path === '' || n.parent.packed));
  }

  // The errors the check of the opened file's image counted.
  function openedErrors() {
    return state.source && state.opened && state.opened.check ? state.opened.check.errors : 0;
  }

  // ----------------------------------------------------- transitions

  function say(status) {
    state.status = status;
    tell('status');
  }

  function warn(alert) {
    state.alert = alert || '';
    tell('status');
  }

  function working(status) {
    state.busy = true;
    state.progress = {};
    state.status = status;
    tell('status', 'buttons');
  }

  function progressed(done, total, status) {
    state.progress = { done, total };
    state.status = status;
    tell('status');
  }

  function idle() {
    state.busy = false;
    state.progress = null;
    tell('status', 'buttons');
  }

  function showTab(tab) {
    state.tab = tab;
    tell('tab');
  }

  function showMenu(open) {
    state.menu = open;
    tell('menu');
  }

  // A file read, its image not yet chosen: what was open is closed.
  function picking(source) {
    state.source = source;
    state.journal = [];
    state.open = false;
    state.limitFromUser = false;
    build();
    tell(...ALL);
  }

  // The image at `offset` in `source` examined by the core: `ex`, and
  // `unpacked` when its tree was unpacked to be changed. Then either the
  // tree is open (to be measured), or it was read but cannot be changed
  // here ('refused'), or no image was found there ('none').
  function opened(source, offset, { ex, unpacked, room }) {
    // A new file's limit is its own, unless the user gives one.
    if (source !== state.source) state.limitFromUser = false;
    state.source = source;
    source.offset = offset;
    state.opened = ex;
    state.journal = [];
    state.listing = { lines: ex.list ? ex.list.lines : [], name: source.name, offset };
    state.refused = '';
    if (!ex.opened || !unpacked) {
      state.open = false;
      state.measure = null;
      state.asking = null;
      build();
      tell(...ALL);
      return ex.opened ? 'refused' : 'none';
    }
    state.asking = null;
    source.imageEnd = ex.imageEnd;
    state.open = true;
    state.modified = false;
    state.unsaved = false;
    state.dump = offset > 0 || ex.fileSize > ex.imageEnd;
    // In a dump, the room the image may take is the erased flash after it,
    // as the command line's hint finds it; with none, the old image's own.
    const roomEnd = state.dump ? room : ex.imageEnd;
    state.room = roomEnd > ex.imageEnd ? roomEnd : null;
    if (!state.limitFromUser) state.limit = state.dump ? roomEnd - offset : diskA;
    state.expanded = new Set(['']);
    state.selected = '';
    state.focused = '';
    tell('limit');
    return 'open';
  }

  // An opened image shown, but too large a tree to change here: `why`.
  function refuse(why) {
    state.refused = why;
    tell('rows');
  }

  // No image where asked: the form for an offset, with `why`.
  function askOffset(why) {
    state.asking = { why, error: '' };
    state.status = why;
    tell('rows', 'status');
  }

  function offsetError(error) {
    if (state.asking) state.asking.error = error;
    tell('rows');
  }

  // An empty tree, a new image named `name`.
  function newImage(name) {
    state.source = null;
    state.journal = [];
    state.opened = null;
    state.open = true;
    state.modified = true;
    state.dump = false;
    state.newName = name;
    if (!state.limitFromUser) state.limit = diskA;
    state.asking = null;
    state.refused = '';
    state.listing = { ...state.listing, lines: [] };
    state.expanded = new Set(['']);
    state.selected = '';
    state.focused = '';
    tell('limit');
  }

  // The core's measure of the tree as it is now, and the tree (none when
  // no tree is open).
  function measured(result) {
    state.measure = result ? result.measure : null;
    if (result) state.tree = result.tree;
    build();
    tell(...ALL);
  }

  // A change made to the tree, kept to be made again after a cancel.
  function edited(step) {
    state.journal.push(step);
  }

  // The tree changed: it is to be measured again.
  function changed() {
    state.modified = true;
    state.unsaved = true;
  }

  function savedImage() {
    state.unsaved = false;
  }

  // The dump saved: `blob` the file as it is now, `ex` the examination of
  // its image as saved. The tree is to be measured again.
  function savedDump(blob, ex) {
    const src = state.source;
    src.blob = blob;
    state.opened = ex;
    src.size = ex.fileSize;
    src.imageEnd = ex.imageEnd || src.imageEnd;
    state.modified = false;
    state.unsaved = false;
  }

  // The limit, given by the user or not.
  function setLimit(limit, fromUser) {
    state.limit = limit;
    state.limitFromUser = fromUser;
    tell('meter', 'limit');
  }

  function setOrder(order) {
    state.order = order;
    sort();
    tell('rows');
  }

  function select(path) {
    state.selected = state.focused = path;
    tell('marks', 'buttons');
  }

  // Opens or closes the folder `path` (the other way round by default) and
  // selects it.
  function toggle(path, open) {
    const node = state.nodes.get(path);
    if (!node || !node.dir) return;
    const want = open === undefined ? !state.expanded.has(path) : open;
    if (want) state.expanded.add(path);
    else state.expanded.delete(path);
    state.focused = state.selected = path;
    tell('rows', 'marks', 'buttons');
  }

  // Opens the folders `paths` without telling: a change to come draws them.
  function expand(...paths) {
    for (const p of paths) state.expanded.add(p);
  }

  function expandAll() {
    for (const n of state.nodes.values()) if (n.dir) state.expanded.add(n.path);
    tell('rows');
  }

  // Selects `path`, its folders opened.
  function reveal(path) {
    const node = state.nodes.get(path);
    if (!node) return;
    for (let p = node.parent; p; p = p.parent) state.expanded.add(p.path);
    state.selected = state.focused = path;
    tell('rows', 'marks', 'buttons');
  }

  return {
    state,
    listen(fn) { listener = fn; },
    shownImage, visibleNodes, targetFolder, taken, lost, openedErrors,
    say, warn, working, progressed, idle, showTab, showMenu,
    picking, opened, refuse, askOffset, offsetError, newImage, measured,
    edited, changed, savedImage, savedDump, setLimit, setOrder,
    select, toggle, expand, expandAll, reveal,
  };
}
