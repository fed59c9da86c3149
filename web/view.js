// Draws the page from the model (web/model.js): each part the model says
// changed, and of the tree only the rows whose contents changed; the rest
// of the rows are kept, moved where the order wants them. Also what the
// page does to the browser beyond drawing: the Log, the dialogs, focus and
// downloads.
'use strict';

// Numbers as the page writes them.
const fmt = (n) => n.toLocaleString('en-US');
const kib = (n) => (n === 0 ? '0' : (n / 1024).toFixed(n < 1024 ? 2 : 1));
const hex = (n) => '0x' + n.toString(16).toUpperCase();
const plural = (n, word) => `${n} ${word}${n === 1 ? '' : 's'}`;

function countFindings(list) {
  const count = (severity) => list.filter((f) => f.severity === severity).length;
  return { errors: count('error'), warnings: count('warning') };
}

function findingsText(list) {
  const { errors, warnings } = countFindings(list);
  const parts = [];
  if (errors) parts.push(plural(errors, 'error'));
  if (warnings) parts.push(plural(warnings, 'warning'));
  return parts.join(', ');
}

function createView(model) {
  const state = model.state;
  const $ = (id) => document.getElementById(id);
  const el = {
    tree: $('tree'), treePane: $('tree-pane'), empty: $('empty'),
    source: $('source-text'), meter: $('meter'), meterBar: $('meter-bar'), meterText: $('meter-text'),
    limit: $('limit-input'), status: $('status'), alert: $('alert'),
    checkSummary: $('check-summary'), checkList: $('check-list'), lines: $('lines'),
    linesTitle: $('lines-title'), log: $('log'), offsetForm: $('offset-form'),
    offsetInput: $('offset-input'), offsetWhy: $('offset-why'), offsetError: $('offset-error'),
    refused: $('refused'), cancel: $('cancel'), progress: $('progress'),
  };
  // The rows drawn: path -> {row, key}, the key what the row shows.
  let rows = new Map();
  // The check and the listing drawn.
  const drawn = { findings: null, listing: null };
  let onReveal = () => {};

  function draw(parts) {
    if (parts.has('rows')) drawRows();
    if (parts.has('rows') || parts.has('marks')) drawMarks();
    if (parts.has('rows') || parts.has('meter')) drawMeter();
    if (parts.has('limit')) el.limit.value = String(state.limit);
    if (parts.has('rows') || parts.has('marks') || parts.has('buttons')) drawButtons();
    if (parts.has('status')) drawStatus();
    if (parts.has('tab')) drawTab();
    if (parts.has('menu')) {
      $('more-menu').hidden = !state.menu;
      $('more').setAttribute('aria-expanded', String(state.menu));
    }
  }

  // --------------------------------------------------------------- rows

  function drawRows() {
    const hadFocus = el.tree.contains(document.activeElement);
    const next = new Map();
    const want = [];
    for (const node of model.visibleNodes()) {
      const key = rowKey(node);
      const old = rows.get(node.path);
      const row = old && old.key === key ? old.row : makeRow(node);
      next.set(node.path, { row, key });
      want.push(row);
    }
    rows = next;
    const keep = new Set(want);
    for (const r of [...el.tree.children]) if (!keep.has(r)) r.remove();
    let at = el.tree.firstChild;
    for (const r of want) {
      if (r === at) at = at.nextSibling;
      else el.tree.insertBefore(r, at);
    }
    const asking = state.asking;
    el.offsetForm.hidden = !asking;
    el.offsetWhy.textContent = asking ? asking.why : '';
    el.offsetError.textContent = asking ? asking.error : '';
    el.refused.hidden = !state.refused;
    el.refused.textContent = state.refused;
    el.empty.hidden = state.open || !!asking || !!state.refused;
    el.tree.hidden = !state.open;
    if (hadFocus) focusRow(state.focused);
    drawSource();
    // A new check comes with new findings, a new listing as a new record:
    // the same ones are drawn already.
    if (drawn.findings !== state.findings) drawCheck();
    if (drawn.listing !== state.listing) {
      el.lines.textContent = state.listing.lines.join('\n');
      const { name, offset } = state.listing;
      el.linesTitle.textContent = name === undefined ? ''
        : name === null ? 'rivlet -l of the image as it would be saved, as a file of its own'
          : `rivlet -l ${name} -f ${hex(offset)}`;
    }
    drawn.findings = state.findings;
    drawn.listing = state.listing;
  }

  const rootLabel = () => (state.source ? `${state.source.name}` : state.newName);

  function rowKey(node) {
    return JSON.stringify([node.name, node.path === '' ? rootLabel() : '', node.level, node.dir, node.size, node.packed,
      node.children.length, state.expanded.has(node.path), node.entry && node.entry.pos, node.findings.map((f) => f.line)]);
  }

  function makeRow(node) {
    const r = document.createElement('div');
    r.className = 'row' + (node.packed || node.path === '' ? '' : ' left-out');
    r.setAttribute('role', 'treeitem');
    r.setAttribute('aria-level', String(node.level));
    r.tabIndex = -1;
    if (node.dir) r.setAttribute('aria-expanded', String(state.expanded.has(node.path)));
    r.dataset.path = node.path;
    r.dataset.size = String(node.size);
    r.dataset.dir = String(node.dir);
    if (node.entry) r.dataset.pos = String(node.entry.pos);
    const what = [];
    if (node.path === '') what.push('root of the image');
    else what.push(node.dir ? 'folder' : 'file');
    if (node.dir) what.push(plural(node.children.length, 'item'));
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
    label.textContent = node.path === '' ? rootLabel() : node.name;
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

  // The selected row, and the one row the Tab key reaches.
  function drawMarks() {
    for (const [path, { row }] of rows) {
      const selected = String(path === state.selected);
      if (row.getAttribute('aria-selected') !== selected) row.setAttribute('aria-selected', selected);
      const tabIndex = path === state.focused ? 0 : -1;
      if (row.tabIndex !== tabIndex) row.tabIndex = tabIndex;
    }
  }

  // Gives the row of `path` the focus.
  function focusRow(path) {
    const r = rows.get(path);
    if (!r) return;
    for (const { row } of rows.values()) if (row !== r.row) row.tabIndex = -1;
    r.row.tabIndex = 0;
    r.row.focus();
    r.row.scrollIntoView({ block: 'nearest' });
  }

  // The row under an event's target: its path, or null.
  function pathAt(target) {
    const r = target.closest && target.closest('[role="treeitem"]');
    return r && rows.has(r.dataset.path) ? r.dataset.path : null;
  }

  // Marks the row of `path` (or the tree's pane, with none) as where a
  // drop would go; with `on` false, clears that.
  function dropTarget(path, on = true) {
    for (const r of el.tree.querySelectorAll('.drop-target')) r.classList.remove('drop-target');
    el.treePane.classList.remove('drop-target');
    if (!on) return;
    const r = rows.get(path);
    if (r) r.row.classList.add('drop-target');
    else el.treePane.classList.add('drop-target');
  }

  // What a drop would do, while something is dragged over the page; null
  // when nothing is.
  function dropHint(text) {
    const hint = $('drop-hint');
    hint.hidden = text === null;
    if (text !== null) hint.textContent = text;
  }

  // ---------------------------------------------------------- the rest

  function drawSource() {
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
      // The counts of the command line's size line, the root a folder: the
      // check's of the image shown, else the rows the pack takes in.
      const image = model.shownImage();
      let counted = image.check && image.check.total;
      if (!counted) {
        const all = [...state.nodes.values()].filter((n) => n.path === '' || n.packed);
        const folders = all.filter((n) => n.dir).length;
        counted = { files: all.length - folders, folders };
      }
      parts.push(`${plural(counted.files, 'file')}, ${plural(counted.folders, 'folder')}`);
    }
    if (state.modified && src) parts.push('changed');
    el.source.textContent = parts.join(' · ');
    document.title = `${src ? src.name : state.newName}${state.modified ? ' (changed)' : ''} · Rivlet`;
  }

  // The space the image of the tree takes, against the limit.
  function drawMeter() {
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

  function drawCheck() {
    const image = model.shownImage();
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
    for (const line of image.check.sizeLines) {
      const li = document.createElement('li');
      li.className = 'size-line';
      li.textContent = line;
      el.checkList.append(li);
    }
    for (const f of state.findings) {
      const li = document.createElement('li');
      li.className = f.severity;
      li.textContent = f.line;
      li.tabIndex = 0;
      li.onclick = li.onkeydown = (e) => {
        if (e.type === 'keydown' && e.key !== 'Enter') return;
        onReveal(f.path);
      };
      el.checkList.append(li);
    }
  }

  function drawButtons() {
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

  function drawStatus() {
    el.status.textContent = state.status;
    el.alert.textContent = state.alert;
    const p = state.progress;
    el.cancel.hidden = !p;
    el.progress.hidden = !p;
    if (p && p.total !== undefined) {
      el.progress.max = p.total;
      el.progress.value = p.done;
    } else if (p) {
      el.progress.removeAttribute('value');
    }
  }

  const TABS = ['check', 'lines', 'log'];

  // The tab shown; the Log at its end.
  function drawTab() {
    for (const tab of TABS) {
      const on = tab === state.tab;
      $('tab-' + tab).setAttribute('aria-selected', String(on));
      $('tab-' + tab).tabIndex = on ? 0 : -1;
      $('panel-' + tab).hidden = !on;
    }
    if (state.tab === 'log') scrollLog();
  }

  // Scrolls the Log to the element `at`, else to its end.
  function scrollLog(at = null) {
    const panel = $('panel-log');  // the panel scrolls, not the text in it
    if (at) panel.scrollTop += at.getBoundingClientRect().top - panel.getBoundingClientRect().top - 6;
    else panel.scrollTop = panel.scrollHeight;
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
    if (state.tab === 'log') scrollLog();
    return marked;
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

  model.listen(draw);
  return {
    el, TABS,
    onReveal(fn) { onReveal = fn; },
    focusRow, pathAt, dropTarget, dropHint, scrollLog, log, download, ask,
    focusOffset() { el.offsetInput.focus(); },
  };
}
