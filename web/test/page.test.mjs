// The page in a real browser, headless Chromium (over the DevTools
// protocol) or Firefox ESR (over WebDriver BiDi), driven by puppeteer-core
// and held to what the command line does on the same files: the same tree,
// the same lines, the same bytes saved.
//
//   RIVLET_BROWSER=chromium|firefox RIVLET_CLI=build/dev/rivlet RIVLET_PAGE=build/web/rivlet.html node --test web/test/
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import {
  cpSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync, truncateSync, writeFileSync,
} from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import puppeteer from 'puppeteer-core';
import { unzipSync } from 'fflate';

const here = dirname(fileURLToPath(import.meta.url));
const repo = resolve(here, '..', '..');
const CLI = resolve(process.env.RIVLET_CLI || join(repo, 'build/dev/rivlet'));
const PAGE = resolve(process.env.RIVLET_PAGE || join(repo, 'build/web/rivlet.html'));
const BROWSER = process.env.RIVLET_BROWSER || 'chromium';
const FIREFOX = BROWSER === 'firefox';
const SHOT = resolve(process.env.RIVLET_SCREENSHOT || join(dirname(PAGE), `rivlet-page-${BROWSER}.png`));
const DISK_A = 3428652;

let tmp;
let browser;
let page;
const requests = [];
const pageErrors = [];

// ------------------------------------------------------------- the CLI

// Runs rivlet; its lines without the final "; Done".
function rivlet(...args) {
  const r = spawnSync(CLI, args, { encoding: 'utf8' });
  if (r.error) throw r.error;
  const lines = r.stdout.split('\n').filter((l, i, all) => i < all.length - 1 || l !== '');
  if (lines[lines.length - 1] === '; Done') lines.pop();
  return { status: r.status, lines };
}

// path -> {dir, size, bytes} of every file and folder below `root`
// ("" the root, folders ending in "/"), folders with the total of the
// files below them.
function diskTree(root) {
  const tree = new Map();
  const walk = (dir, path) => {
    let total = 0;
    for (const name of readdirSync(dir)) {
      const full = join(dir, name);
      if (statSync(full).isDirectory()) {
        total += walk(full, path + name + '/');
      } else {
        const bytes = readFileSync(full);
        tree.set(path + name, { dir: false, size: bytes.length, bytes });
        total += bytes.length;
      }
    }
    tree.set(path, { dir: true, size: total });
    return total;
  };
  walk(root, '');
  return tree;
}

function unpackWithCli(image, offset) {
  const out = mkdtempSync(join(tmp, 'unpacked-'));
  const r = rivlet(join(out, 'tree'), image, '-f', String(offset));
  assert.equal(r.status, 0, r.lines.join('\n'));
  return diskTree(join(out, 'tree'));
}

function packWithCli(dir, ...args) {
  const image = join(mkdtempSync(join(tmp, 'packed-')), 'image.bin');
  const r = rivlet(dir, image, '-p', ...args);
  return { ...r, bytes: r.status === 0 ? readFileSync(image) : null };
}

// A zip read by a second reader, Python's zipfile (which checks every
// entry's CRC): the tree it extracts to.
function unzipWithPython(bytes) {
  const dir = mkdtempSync(join(tmp, 'unzipped-'));
  writeFileSync(join(dir, 'in.zip'), bytes);
  const script = 'import sys, zipfile\nwith zipfile.ZipFile(sys.argv[1]) as z:\n' +
    '    bad = z.testzip()\n    assert bad is None, "bad entry: " + bad\n    z.extractall(sys.argv[2])';
  const r = spawnSync('python3', ['-c', script, join(dir, 'in.zip'), join(dir, 'out')], { encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
  return diskTree(join(dir, 'out'));
}

// The same files and folders below the root, the same bytes in each file.
function assertSameTree(actual, expected, what) {
  const paths = (tree) => [...tree.keys()].filter((p) => p !== '').sort();
  assert.deepEqual(paths(actual), paths(expected), `the entries of ${what}`);
  for (const [path, want] of expected) {
    if (!want.dir) assert.ok(actual.get(path).bytes.equals(want.bytes), `the bytes of ${path} in ${what}`);
  }
}

// A tree like a phone's: folders and binary files of every length modulo 4
// with bytes of every value, named in several scripts, from a fixed seed.
function randomTree(root, seed) {
  let x = seed;
  const rand = (n) => {
    x ^= x << 13; x ^= x >>> 17; x ^= x << 5; x >>>= 0;
    return x % n;
  };
  const words = ['Мелодии', 'звонок', 'café', 'Ærø', 'naïve', '写真', '着信音', '🎵', '📷 фото'];
  const kinds = ['.mid', '.jpg', '.bin', ''];
  let made = 0;
  const fill = (dir, depth) => {
    mkdirSync(dir, { recursive: true });
    for (let i = 0, n = 3 + rand(4); i < n; i++) {
      const name = `${words[rand(words.length)]} ${made++}`;
      if (depth < 3 && (rand(3) === 0 || (depth === 0 && i < 2))) {
        fill(join(dir, name), depth + 1);
      } else {
        const bytes = Buffer.alloc(rand(3000));
        for (let k = 0; k < bytes.length; k++) bytes[k] = rand(256);
        writeFileSync(join(dir, name + kinds[rand(kinds.length)]), bytes);
      }
    }
  };
  fill(root, 0);
  mkdirSync(join(root, 'пустая папка'));
  writeFileSync(join(root, 'пусто.txt'), '');
}

// ------------------------------------------------------------ the page

async function actions() {
  return page.evaluate(() => Number(document.body.dataset.actions || 0));
}

// Does `step` and waits until the page has finished what it started.
async function acting(step) {
  const before = await actions();
  await step();
  await page.waitForFunction((n) => Number(document.body.dataset.actions || 0) > n, { timeout: 20000 }, before);
}

async function openFile(path) {
  await acting(async () => (await page.$('#open-input')).uploadFile(path));
}

// Opens a file that may hold several images: the first one offered is taken.
async function openAny(path) {
  const before = await actions();
  await (await page.$('#open-input')).uploadFile(path);
  await page.waitForFunction((n) => Number(document.body.dataset.actions || 0) > n || document.getElementById('ask').open,
    { timeout: 20000 }, before);
  if (await page.$eval('#ask', (d) => d.open)) await acting(() => page.click('#ask-ok'));
}

async function addFiles(paths) {
  await acting(async () => (await page.$('#add-files-input')).uploadFile(...paths));
}

async function clickRow(path) {
  await page.click(`[role="treeitem"][data-path="${path}"] .label`);
}

async function press(key) {
  await acting(() => page.keyboard.press(key));
}

// Every row of the tree, all folders expanded.
async function pageTree() {
  await clickRow('');
  await press('*');
  return page.$$eval('[role="treeitem"]', (rows) => rows.map((r) => ({
    path: r.dataset.path,
    size: Number(r.dataset.size),
    dir: r.dataset.dir === 'true',
    name: r.getAttribute('aria-label'),
  })));
}

async function assertTreeIs(expected) {
  const rows = await pageTree();
  const shown = new Map(rows.map((r) => [r.path, r]));
  assert.deepEqual([...shown.keys()].sort(), [...expected.keys()].sort(), 'the entries of the tree');
  for (const [path, want] of expected) {
    const row = shown.get(path);
    assert.equal(row.dir, want.dir, path);
    assert.equal(row.size, want.size, `size of ${path || '/'}`);
    const name = path === '' ? '/' : path.replace(/\/$/, '').split('/').pop();
    assert.ok(row.name.startsWith(name + ','), `the accessible name of ${path} begins with ${name}: ${row.name}`);
  }
}

async function text(selector) {
  return page.$eval(selector, (e) => e.textContent);
}

async function pageLines() {
  return (await text('#lines')).split('\n').filter((l) => l !== '');
}

async function meter() {
  return page.$eval('[role="meter"]', (m) => ({
    now: Number(m.getAttribute('aria-valuenow')),
    max: Number(m.getAttribute('aria-valuemax')),
    text: document.getElementById('meter-text').textContent,
    told: m.getAttribute('aria-valuetext'),
    over: m.classList.contains('over'),
  }));
}

// The file `step` makes the page download: what it hands the browser to
// save, caught on the way (a headless browser would save it in the home
// folder).
async function download(step) {
  const before = await page.evaluate(() => window.downloaded.length);
  await acting(step);
  await page.waitForFunction((n) => window.downloaded.length > n && window.downloaded[n].data !== null,
    { timeout: 15000 }, before);
  const { name, data } = await page.evaluate((n) => ({ ...window.downloaded[n], blob: null }), before);
  return { name, bytes: Buffer.from(data, 'base64') };
}

// The SHA-256 of the file `step` makes the page download, for a large one.
async function downloadDigest(step) {
  const before = await page.evaluate(() => window.downloaded.length);
  await acting(step);
  await page.waitForFunction((n) => window.downloaded.length > n, { timeout: 15000 }, before);
  return page.evaluate(async (n) => {
    const digest = await crypto.subtle.digest('SHA-256', await window.downloaded[n].blob.arrayBuffer());
    return [...new Uint8Array(digest)].map((b) => b.toString(16).padStart(2, '0')).join('');
  }, before);
}

async function noDownload(step) {
  const before = await page.evaluate(() => window.downloaded.length);
  await acting(step);
  await new Promise((res) => setTimeout(res, 500));
  assert.equal(await page.evaluate(() => window.downloaded.length), before, 'nothing is downloaded');
}

async function logText() {
  return text('#log');
}

// The button named `name`, in the toolbar or, opened first, in the More menu.
async function button(name) {
  const [b] = await page.$$(`xpath/.//button[normalize-space()="${name}"]`);
  assert.ok(b, `a button named ${name}`);
  if (await b.evaluate((e) => !!e.closest('[role="menu"][hidden]'))) await page.click('#more');
  return b;
}

// ------------------------------------------------------------ fixtures

let workedImage;
let dumpPath;
let sampleImage;

before(async () => {
  tmp = mkdtempSync(join(tmpdir(), 'rivlet-page-'));

  // The worked example: a.txt, bb.bin, d1 (x and the empty folder e), d22.
  const worked = join(tmp, 'worked');
  mkdirSync(join(worked, 'd1', 'e'), { recursive: true });
  mkdirSync(join(worked, 'd22'));
  writeFileSync(join(worked, 'a.txt'), 'hello');
  writeFileSync(join(worked, 'bb.bin'), Buffer.from([1, 2, 3, 4]));
  writeFileSync(join(worked, 'd1', 'x'), '');
  const packed = packWithCli(worked);
  assert.equal(packed.bytes.length, 356);
  workedImage = join(tmp, 'worked.img');
  writeFileSync(workedImage, packed.bytes);

  // A dump: 1 KiB of other data, the sample image at 0x400, 4 KiB of other
  // data after it.
  sampleImage = packWithCli(join(repo, 'sample', 'Disk_A')).bytes;
  dumpPath = join(tmp, 'dump.bin');
  writeFileSync(dumpPath, Buffer.concat([Buffer.alloc(0x400, 0x5A), sampleImage, Buffer.alloc(4096, 0xA5)]));

  // The browser's home is a temporary folder too: Firefox keeps crash
  // reports and caches there whatever its profile.
  const home = join(tmp, 'home');
  mkdirSync(home);
  const env = { ...process.env, HOME: home, XDG_CONFIG_HOME: join(home, '.config'), XDG_CACHE_HOME: join(home, '.cache') };
  browser = await puppeteer.launch(FIREFOX
    ? {
      browser: 'firefox',
      protocol: 'webDriverBiDi',
      executablePath: process.env.RIVLET_FIREFOX || '/usr/bin/firefox-esr',
      headless: true,
      userDataDir: join(tmp, 'profile'),
      env,
    }
    : {
      executablePath: process.env.RIVLET_CHROMIUM || '/usr/bin/chromium',
      headless: true,
      userDataDir: join(tmp, 'profile'),
      env,
      args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
        '--disable-component-update', '--disable-sync'],
    });
  page = await newPage();
});

async function newPage() {
  const p = await browser.newPage();
  await p.setViewport({ width: 1280, height: 800 });
  await p.setRequestInterception(true);
  p.on('request', (r) => {
    requests.push(r.url());
    r.continue();
  });
  p.on('pageerror', (e) => pageErrors.push(e.message));
  // Downloads: the blob behind each link the page clicks, as base64.
  await p.evaluateOnNewDocument(() => {
    window.downloaded = [];
    const blobs = new Map();
    const createObjectURL = URL.createObjectURL;
    URL.createObjectURL = (blob) => {
      const url = createObjectURL.call(URL, blob);
      blobs.set(url, blob);
      return url;
    };
    const click = HTMLAnchorElement.prototype.click;
    HTMLAnchorElement.prototype.click = function () {
      if (!this.download || !blobs.has(this.href)) return click.call(this);
      const got = { name: this.download, data: null, blob: blobs.get(this.href) };
      window.downloaded.push(got);
      const reader = new FileReader();
      reader.onload = () => { got.data = reader.result.slice(reader.result.indexOf(',') + 1); };
      reader.readAsDataURL(blobs.get(this.href));
    };
  });
  // The folder picker of the File System Access API, which a headless
  // browser cannot show: a stand-in that records what is written. Firefox
  // has no such picker, and gets none.
  if (!FIREFOX) await p.evaluateOnNewDocument(() => {
    window.written = {};
    const folder = (prefix) => ({
      name: prefix || 'picked',
      async getDirectoryHandle(name) {
        window.written[prefix + name + '/'] = '';
        return folder(prefix + name + '/');
      },
      async getFileHandle(name) {
        return {
          async createWritable() {
            const parts = [];
            return {
              async write(data) { parts.push(...new Uint8Array(data.buffer ? data.buffer.slice(data.byteOffset, data.byteOffset + data.byteLength) : data)); },
              async close() { window.written[prefix + name] = parts; },
            };
          },
        };
      },
    });
    window.showDirectoryPicker = async () => folder('');
  });
  await p.goto(pathToFileURL(PAGE).href);
  await p.waitForSelector('body[data-ready="true"]', { timeout: 15000 });
  return p;
}

after(async () => {
  if (browser) await browser.close();
  if (tmp) rmSync(tmp, { recursive: true, force: true });
});

// ---------------------------------------------------------------- tests

test('the page is one file under 1.5 MB that names no other file', () => {
  const html = readFileSync(PAGE, 'utf8');
  assert.ok(Buffer.byteLength(html) < 1.5 * 1024 * 1024, `${Buffer.byteLength(html)} bytes`);
  assert.doesNotMatch(html, /<(script|link|img|iframe)[^>]+(src|href)=/i);
});

test('a dump holding the sample image at 0x400 shows the tree, sizes and lines of the command line', async () => {
  await openFile(dumpPath);
  assert.equal(await page.evaluate(() => document.body.dataset.offset), String(0x400));
  await assertTreeIs(unpackWithCli(dumpPath, 0x400));
  const listing = rivlet('-l', dumpPath, '-f', '0x400').lines;
  assert.deepEqual(await pageLines(), listing);
  // The rows in the image's own order, as the listing gives it; by size or
  // by name (folders first) on request.
  const listed = listing.map((l) => /^; (?:Directory | )\[(.*)\] on \[/.exec(l)).filter(Boolean).map((m) => m[1]);
  assert.deepEqual((await pageTree()).map((r) => r.path || '/'), listed);
  const siblings = (rows) => {
    const groups = new Map();
    for (const r of rows.filter((x) => x.path)) {
      const parent = r.path.replace(/[^/]+\/?$/, '');
      groups.set(parent, [...(groups.get(parent) || []), r]);
    }
    return groups.values();
  };
  const leaf = (r) => r.path.replace(/\/$/, '').split('/').pop();
  const orders = {
    size: (a, b) => b.size - a.size,
    name: (a, b) => (b.dir - a.dir) || leaf(a).localeCompare(leaf(b), 'en', { sensitivity: 'base' }),
  };
  for (const [order, compare] of Object.entries(orders)) {
    await acting(() => page.select('#order', order));
    for (const group of siblings(await pageTree())) assert.deepEqual(group, [...group].sort(compare), order);
  }
  await acting(() => page.select('#order', 'image'));
  assert.equal(rivlet('-c', dumpPath, '-f', '0x400').status, 0);
  assert.match(await text('#check-summary'), /: sound$/);
  // The region of a dump is the old image unless the user gives a limit.
  const m = await meter();
  assert.equal(m.now, sampleImage.length);
  assert.equal(m.max, sampleImage.length);
  assert.equal(m.told, '0 bytes free');
  // The counts of the command line's size line, the root a folder.
  const [, files, dirs] = /^; Total (\d+) files, (\d+) directories,/.exec(listing.find((l) => l.startsWith('; Total ')));
  assert.match(await text('#source-text'), new RegExp(` · ${files} files, ${dirs} folders$`));
  // What a screen reader is told: the names and roles the page promises,
  // as Chromium's accessibility tree has them (Firefox's is not reachable
  // over WebDriver BiDi).
  if (!FIREFOX) {
    const told = new Set();
    const walk = (n) => {
      told.add(`${n.role}: ${n.name}`);
      for (const c of n.children || []) walk(c);
    };
    walk(await page.accessibility.snapshot({ interestingOnly: false }));
    for (const want of ['button: Open image or dump', 'button: Save image', 'button: Save dump',
      'button: More', 'meter: Space used', 'tree: Contents of the image',
      'treeitem: Мелодии, folder, 1 item, 10 bytes', 'treeitem: звонок.txt, file, 10 bytes']) {
      assert.ok(told.has(want), want);
    }
  }
  await clickRow('');
  await page.screenshot({ path: SHOT });
});

test('the worked image: tree, lines, check, a zip of everything, one file, and a folder picked to extract into (hidden where the browser has no folder picker)', async () => {
  await openFile(workedImage);
  const expected = unpackWithCli(workedImage, 0);
  await assertTreeIs(expected);
  assert.deepEqual(await pageLines(), rivlet('-l', workedImage).lines);
  assert.match(await text('#check-summary'), /: sound$/);
  const m = await meter();
  assert.deepEqual([m.now, m.max, m.told], [356, DISK_A, `${(DISK_A - 356).toLocaleString('en-US')} bytes free`]);

  const zip = await download(async () => (await button('Download all (.zip)')).click());
  assert.equal(zip.name, 'worked.zip');
  const files = unzipSync(new Uint8Array(zip.bytes));
  const wantNames = [...expected.keys()].filter((p) => p !== '').sort();
  assert.deepEqual(Object.keys(files).sort(), wantNames);
  for (const [path, want] of expected) {
    if (!want.dir) assert.deepEqual(Buffer.from(files[path]), want.bytes, path);
  }

  await clickRow('a.txt');
  const one = await download(async () => (await button('Download')).click());
  assert.deepEqual([one.name, one.bytes.toString()], ['a.txt', 'hello']);

  await clickRow('');
  if (FIREFOX) {
    // No folder picker in Firefox: the action is not offered.
    assert.equal(await page.evaluate(() => typeof window.showDirectoryPicker), 'undefined');
    assert.equal(await page.$eval('#extract', (b) => b.hidden && getComputedStyle(b).display === 'none'), true);
    return;
  }
  await acting(async () => (await button('Extract to folder…')).click());
  const written = await page.evaluate(() => window.written);
  assert.deepEqual(Object.keys(written).sort(), wantNames);
  for (const [path, want] of expected) {
    if (!want.dir) assert.deepEqual(Buffer.from(written[path]), want.bytes, path);
  }
});

test('a random tree of binary files round-trips byte for byte: the zips, Save image and Save dump', async () => {
  const tree = join(tmp, 'random');
  randomTree(tree, 20260509);
  writeFileSync(join(tree, 'старый.bin'), Buffer.alloc(4000, 0xC3));
  const firmware = (n, seed) => Buffer.from(Array.from({ length: n }, (_, i) => (i * 131 + seed) & 0xFF));
  const dump = join(tmp, 'random-dump.bin');
  writeFileSync(dump, Buffer.concat([firmware(0x400, 7), packWithCli(tree).bytes, firmware(0x1000, 11)]));
  await openFile(dump);
  assert.equal(await page.evaluate(() => document.body.dataset.offset), String(0x400));
  const expected = diskTree(tree);
  await assertTreeIs(expected);

  // Everything, and one folder, as the files were read from the image.
  const all = await download(async () => (await button('Download all (.zip)')).click());
  assert.equal(all.name, 'random-dump.zip');
  assertSameTree(unzipWithPython(all.bytes), expected, 'the zip of everything');
  const folder = [...expected.keys()].find((p) => p.endsWith('/') && readdirSync(join(tree, p)).length > 1);
  await clickRow(folder);
  const one = await download(async () => (await button('Download (.zip)')).click());
  assert.equal(one.name, folder.split('/').at(-2) + '.zip');
  assertSameTree(unzipWithPython(one.bytes), diskTree(join(tree, folder)), `the zip of ${folder}`);

  // Changed: the image shrinks, so the dump takes it in the old image's room.
  const add = mkdtempSync(join(tmp, 'bytes-'));
  writeFileSync(join(add, 'все байты.bin'), Buffer.from(Array.from({ length: 512 }, (_, i) => i & 0xFF)));
  writeFileSync(join(add, 'haut de gamme é.bin'), Buffer.from(Array.from({ length: 131 }, (_, i) => 0xFF - i)));
  await clickRow('старый.bin');
  await press('Delete');
  await clickRow('');
  await addFiles([join(add, 'все байты.bin'), join(add, 'haut de gamme é.bin')]);
  rmSync(join(tree, 'старый.bin'));
  cpSync(add, tree, { recursive: true });
  await assertTreeIs(diskTree(tree));

  const image = await download(async () => (await button('Save image')).click());
  assert.ok(image.bytes.equals(packWithCli(tree).bytes), 'Save image gives the bytes of -p');
  const cliDump = join(mkdtempSync(join(tmp, 'cli-random-')), 'random-dump.bin');
  cpSync(dump, cliDump);
  assert.equal(rivlet(tree, cliDump, '-p', '-i', '-f', '0x400').status, 0);
  const saved = await download(async () => (await button('Save dump')).click());
  assert.ok(saved.bytes.equals(readFileSync(cliDump)), 'Save dump gives the bytes of -p -i');
});

test('a file too big for the disk puts the meter over the limit, and saving is refused with the lines of the command line', async () => {
  await openFile(workedImage);
  const big = join(mkdtempSync(join(tmp, 'big-')), 'big.bin');
  writeFileSync(big, Buffer.alloc(DISK_A, 0x42));
  await clickRow('');
  await addFiles([big]);

  const tree = join(tmp, 'worked-big');
  cpSync(join(tmp, 'worked'), tree, { recursive: true });
  cpSync(big, join(tree, 'big.bin'));
  const size = packWithCli(tree).bytes.length;
  const m = await meter();
  assert.equal(m.now, size);
  assert.equal(m.max, DISK_A);
  assert.ok(m.over);
  assert.equal(m.text.startsWith(`Over the limit by ${(size - DISK_A).toLocaleString('en-US')} bytes`), true, m.text);
  assert.equal(m.told, `Over the limit by ${(size - DISK_A).toLocaleString('en-US')} bytes`);

  const refused = packWithCli(tree, '-s', String(DISK_A));
  assert.equal(refused.status, 1);
  await noDownload(async () => (await button('Save image')).click());
  const log = await logText();
  assert.ok(log.includes(refused.lines.join('\n')), log);
  // The core's first error line is the message, and the Log opens at it,
  // however much the Log holds above and below.
  const first = refused.lines.find((l) => l.startsWith('; error: '));
  assert.equal(first, '; error: incorrect filesize');
  assert.equal(await text('#alert'), first);
  const shown = await page.$eval('#panel-log', (panel) => {
    const mark = panel.querySelector('mark');
    const p = panel.getBoundingClientRect();
    const m = mark.getBoundingClientRect();
    return { line: mark.textContent, scrolls: panel.scrollHeight > panel.clientHeight + 2 * m.height,
      inView: m.top >= p.top && m.bottom <= p.bottom };
  });
  assert.deepEqual(shown, { line: first, scrolls: true, inView: true });
});

test('add, replace, delete and rename, then save the image and save into the dump: the bytes of -p and -p -i', async () => {
  await openFile(dumpPath);
  const add = mkdtempSync(join(tmp, 'add-'));
  writeFileSync(join(add, 'new.txt'), 'new\n');
  writeFileSync(join(add, 'settings.ini'), '[short]\n');
  const expect = join(tmp, 'expect');
  cpSync(join(repo, 'sample', 'Disk_A'), expect, { recursive: true });
  cpSync(join(add, 'new.txt'), join(expect, 'System', 'new.txt'));
  cpSync(join(add, 'settings.ini'), join(expect, 'System', 'settings.ini'));
  rmSync(join(expect, 'readme.txt'));
  cpSync(join(expect, 'Photos', 'empty.txt'), join(expect, 'Photos', 'notes.txt'));
  rmSync(join(expect, 'Photos', 'empty.txt'));

  await clickRow('System/');
  await addFiles([join(add, 'new.txt'), join(add, 'settings.ini')]);
  await clickRow('readme.txt');
  await press('Delete');
  // Renaming from the keyboard; names either system refuses are refused.
  await clickRow('Photos/empty.txt');
  await page.keyboard.press('F2');
  await page.waitForSelector('#ask[open]');
  for (const bad of ['CON.txt', 'a:b', 'trailing.', 'x'.repeat(256)]) {
    await page.$eval('#ask-input', (i, v) => { i.value = v; }, bad);
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => document.getElementById('ask-error').textContent !== '');
    assert.equal(await page.$eval('#ask', (d) => d.open), true);
  }
  await page.$eval('#ask-input', (i) => { i.value = 'notes.txt'; });
  await acting(() => page.keyboard.press('Enter'));
  await assertTreeIs(diskTree(expect));

  const image = await download(async () => (await button('Save image')).click());
  assert.equal(image.name, 'dump.img');
  assert.deepEqual(image.bytes, packWithCli(expect).bytes);

  const cliDump = join(mkdtempSync(join(tmp, 'cli-dump-')), 'dump.bin');
  cpSync(dumpPath, cliDump);
  assert.equal(rivlet(expect, cliDump, '-p', '-i', '-f', '0x400').status, 0);
  const dump = await download(async () => (await button('Save dump')).click());
  assert.equal(dump.name, 'dump.bin');
  assert.deepEqual(dump.bytes, readFileSync(cliDump));
  assert.deepEqual(dump.bytes.subarray(0, 0x400), readFileSync(dumpPath).subarray(0, 0x400));

  // More than the old image's room: refused, nothing written over what follows.
  const big = join(add, 'big.bin');
  writeFileSync(big, Buffer.alloc(2000, 7));
  await clickRow('');
  await addFiles([big]);
  assert.equal((await meter()).over, true);
  await noDownload(async () => (await button('Save dump')).click());
  cpSync(big, join(expect, 'big.bin'));
  const refused = rivlet(expect, cliDump, '-p', '-i', '-f', '0x400');
  assert.equal(refused.status, 1);
  assert.ok((await logText()).includes(refused.lines.join('\n')));
  assert.equal(await text('#alert'), refused.lines.find((l) => l.startsWith('; error: ')));
});

test('findings are shown beside their entries; with no image found, a typed offset opens it', async () => {
  const tree = mkdtempSync(join(tmp, 'names-'));
  writeFileSync(join(tree, 'CON.txt'), 'device name on Windows');
  writeFileSync(join(tree, 'ok.txt'), 'fine');
  const image = join(tmp, 'names.img');
  writeFileSync(image, packWithCli(tree).bytes);
  await openFile(image);
  const check = rivlet('-c', image);
  assert.equal(check.status, 0);
  const warning = check.lines.find((l) => l.startsWith('; warning: [CON.txt]'));
  assert.ok(warning);
  assert.match(await text('#check-summary'), /: sound, 1 warning$/);
  // The size lines of -c, then its findings.
  const sizeLines = check.lines.filter((l) => /^; (Total|Free|Over the limit) /.test(l));
  assert.equal(sizeLines.length, 1);
  assert.deepEqual(await page.$$eval('#check-list li', (li) => li.map((l) => l.textContent)), [...sizeLines, warning]);
  const label = await page.$eval('[role="treeitem"][data-path="CON.txt"]', (r) => r.getAttribute('aria-label'));
  assert.match(label, /^CON\.txt, file, 22 bytes, 1 warning$/);

  // The volume header's signature spoilt: the search finds no image, the
  // reader still reads it where it is told to.
  const spoilt = Buffer.from(readFileSync(dumpPath));
  spoilt[0x400 + 128] = 0;
  const file = join(tmp, 'spoilt.bin');
  writeFileSync(file, spoilt);
  await openFile(file);
  assert.equal(await page.$eval('#offset-form', (f) => f.hidden), false);
  assert.deepEqual(await pageLines(), rivlet('-l', file).lines);
  for (const [typed, opens] of [['12ab', false], ['-1', false], ['0x400', true]]) {
    await page.$eval('#offset-input', (i, v) => { i.value = v; }, typed);
    await acting(() => page.click('#offset-form button[type="submit"]'));
    assert.equal(await page.$eval('#offset-error', (e) => e.textContent !== ''), !opens, typed);
  }
  assert.equal(await page.evaluate(() => document.body.dataset.offset), String(0x400));
  assert.deepEqual(await pageLines(), rivlet('-l', file, '-f', '0x400').lines);
  const errors = rivlet('-c', file, '-f', '0x400').lines.filter((l) => l.startsWith('; error:'));
  assert.ok(errors.length > 0);
  assert.deepEqual(await page.$$eval('#check-list li.error', (li) => li.map((l) => l.textContent)), errors);
  assert.match(await text('#check-summary'), /: \d+ errors?/);
});

test('a name Linux cannot make: refused at rename with the core\'s message, never left out of a save unsaid', async () => {
  // An image whose file has a name of 200 Cyrillic units, 400 bytes in
  // UTF-8: packed under a name of 200 ASCII units, then renamed in place.
  const dir = mkdtempSync(join(tmp, 'long-'));
  writeFileSync(join(dir, 'a.txt'), 'short name');
  writeFileSync(join(dir, 'CON.txt'), 'a device on Windows');
  writeFileSync(join(dir, 'x'.repeat(200)), Buffer.from([0x80, 0xFF, 0x00, 0x7F]));
  const bytes = packWithCli(dir).bytes;
  const ascii = Buffer.from('x'.repeat(200), 'utf16le');
  const at = bytes.indexOf(ascii);
  assert.ok(at > 0 && bytes.indexOf(ascii, at + 1) < 0);
  const long = 'ж'.repeat(200);
  Buffer.from(long, 'utf16le').copy(bytes, at);
  const image = join(tmp, 'long.img');
  writeFileSync(image, bytes);
  const check = rivlet('-c', image);
  // A line shows a path of over 256 bytes as at most its first 126 and last
  // 127 bytes, cut between characters, with "..." between.
  const shown = `${'ж'.repeat(63)}...${'ж'.repeat(63)}`;
  const warning = check.lines.find((l) => l.startsWith(`; warning: [${shown}] `));
  assert.ok(warning, check.lines.join('\n'));
  const words = (line) => line.slice(line.indexOf('] ') + 2, line.lastIndexOf(' on ['));
  const message = words(warning);
  assert.equal(message, 'name over 255 bytes in UTF-8, too long for Linux');
  const windows = words(check.lines.find((l) => l.startsWith('; warning: [CON.txt] ')));

  // Opened, it cannot be saved as it is: the page says why.
  await openFile(image);
  await noDownload(async () => (await button('Save image')).click());
  assert.equal(await text('#alert'), `${long}: ${message}. Rename it, then save.`);

  // Names no system or the format takes are refused at rename, in the core's words.
  await clickRow(long);
  await page.keyboard.press('F2');
  await page.waitForSelector('#ask[open]');
  for (const [bad, why] of [
    ['я'.repeat(200), message],
    ['写'.repeat(86), message],
    ['x'.repeat(256), 'name longer than 255 UTF-16 units'],
    // With the rule in words, every device it refuses named.
    ['COM0.txt', `${windows} (holding \\ : * ? " < > | ` +
      'or a control character, ending in a dot or a space, or a device name: CON, PRN, AUX, NUL, CONIN$, CONOUT$, ' +
      'COM0-COM9, LPT0-LPT9 or COM or LPT with ¹ ² ³, in any case, with any extension)'],
  ]) {
    await page.$eval('#ask-input', (i, v) => { i.value = v; }, bad);
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => document.getElementById('ask-error').textContent !== '');
    assert.equal(await text('#ask-error'), why, `${bad.slice(0, 10)}… is refused`);
    assert.equal(await page.$eval('#ask', (d) => d.open), true);
  }
  await page.$eval('#ask-input', (i) => { i.value = 'мелодия.bin'; });
  await acting(() => page.keyboard.press('Enter'));

  const expect = mkdtempSync(join(tmp, 'long-expect-'));
  writeFileSync(join(expect, 'a.txt'), 'short name');
  writeFileSync(join(expect, 'CON.txt'), 'a device on Windows');
  writeFileSync(join(expect, 'мелодия.bin'), Buffer.from([0x80, 0xFF, 0x00, 0x7F]));
  const saved = await download(async () => (await button('Save image')).click());
  assert.ok(saved.bytes.equals(packWithCli(expect).bytes));
});

test('saving what could be read of a damaged image asks first: the bytes of unpacking and packing it', async () => {
  // Two folders of the sample image whose sections are spoilt: their files are lost.
  const image = join(tmp, 'damaged.img');
  writeFileSync(image, sampleImage);
  const listed = rivlet('-l', image).lines;
  const damaged = Buffer.from(sampleImage);
  for (const folder of ['System/', 'Photos/']) {
    const line = listed.find((l) => l.startsWith(`; Directory [${folder}] on [`));
    damaged.writeUInt16LE(0, Number(/on \[(0x[0-9A-F]+)\]/.exec(line)[1]) + 2);
  }
  writeFileSync(image, damaged);
  const errors = rivlet('-c', image).lines.filter((l) => l.startsWith('; error: ')).length;
  assert.equal(errors, 2);
  const out = mkdtempSync(join(tmp, 'damaged-'));
  assert.equal(rivlet(join(out, 'tree'), image).status, 1);

  await openFile(image);
  // The Log names the image's own paths, as the command line's unpack
  // prints them, the root as "/".
  const unpacked = rivlet(join(out, 'again'), image).lines;
  assert.equal(unpacked[5], '; Extracting [again/] on [0xAC] length [0x60]');
  const logged = await logText();
  assert.ok(logged.endsWith(['; Extracting [/] on [0xAC] length [0x60]', ...unpacked.slice(6)].join('\n') + '\n'), logged);
  assert.doesNotMatch(logged, /\/rivlet\/|\[tree\/\]/);
  const asked = [];
  const saveAndAnswer = (answer) => async () => {
    await (await button('Save image')).click();
    await page.waitForSelector('#ask[open]');
    asked.push(await text('#ask-text'));
    await page.click(answer);
  };
  await noDownload(saveAndAnswer('#ask-cancel'));
  const saved = await download(saveAndAnswer('#ask-ok'));
  assert.deepEqual(asked, Array(2).fill('The opened image had 2 errors; the saved image keeps only what could be read.'));
  assert.ok(saved.bytes.equals(packWithCli(join(out, 'tree')).bytes));
});

test('a cut-off image\'s findings name its own paths: in the Log, marked at the first error, and beside their rows', async () => {
  const image = join(tmp, 'cut.img');
  writeFileSync(image, sampleImage.subarray(0, 0x205));
  const out = join(mkdtempSync(join(tmp, 'cut-')), 'tree');
  const unpacked = rivlet(out, image);
  assert.equal(unpacked.status, 1);
  // The command line names the files in the folder it was given; the page
  // names them as the image does.
  const errors = unpacked.lines.filter((l) => l.startsWith('; error: ')).map((l) => l.split(`[${out}/`).join('['));
  assert.ok(errors.includes('; error: truncated file [Photos/café.png] length [0x0]'), errors.join('\n'));
  await openFile(image);
  const logged = await logText();
  for (const line of errors) assert.ok(logged.includes(line + '\n'), line);
  assert.doesNotMatch(logged, /\/rivlet\//);
  assert.equal(await page.$$eval('#log mark', (m) => m.at(-1).textContent), errors[0]);
  // The check's errors beside the rows their paths name.
  const checked = rivlet('-c', image).lines.filter((l) => l.startsWith('; error: truncated file ['));
  const paths = checked.map((l) => /\[([^\]]*)\]/.exec(l)[1]);
  assert.deepEqual(paths.sort(), ['Photos/café.png', 'readme.txt', 'System/Apps/apps.lst', 'System/settings.ini'].sort());
  await pageTree();
  for (const path of paths) {
    const row = await page.$eval(`[role="treeitem"][data-path="${path}"]`, (r) => [r.getAttribute('aria-label'), r.querySelector('.check').title]);
    assert.match(row[0], /, 1 error$/, path);
    assert.equal(row[1], checked.find((l) => l.includes(`[${path}]`)), path);
  }
});

test('the pack\'s warnings reach the page: files Windows Explorer made are told once in the alert and the Log, a save counts them, a refusal shows its first error', async () => {
  const tree = mkdtempSync(join(tmp, 'explorer-'));
  mkdirSync(join(tree, 'Фото'));
  writeFileSync(join(tree, 'Фото', 'Thumbs.db'), Buffer.from([0, 0xFF, 0x80, 0x7F]));
  writeFileSync(join(tree, 'Фото', '写真.jpg'), Buffer.from([0xFF, 0xD8, 0xFF]));
  writeFileSync(join(tree, 'desktop.ini'), '[.ShellClassInfo]\n');
  const packed = packWithCli(tree);
  assert.equal(packed.status, 0);
  const warnings = packed.lines.filter((l) => l.startsWith('; warning: '));
  assert.deepEqual([...warnings].sort(), ['; warning: [desktop.ini] is made by Windows Explorer; packed',
    '; warning: [Фото/Thumbs.db] is made by Windows Explorer; packed']);
  const image = join(tmp, 'explorer.img');
  writeFileSync(image, packed.bytes);
  // The Log from here on, and how often it tells of the pack's warnings.
  const start = (await logText()).length;
  const since = async () => (await logText()).slice(start);
  const told = async () => (await since()).split('The tree as it would be packed: 2 warnings\n').length - 1;

  await openFile(image);
  assert.ok(warnings.includes(await text('#alert')), await text('#alert'));
  const logged = await since();
  assert.equal(await told(), 1, logged);
  for (const line of warnings) assert.ok(logged.includes(line + '\n'), line);

  const saved = await download(async () => (await button('Save image')).click());
  assert.ok(saved.bytes.equals(packed.bytes));
  assert.match(await text('#status'), /^Saved explorer\.img: [\d,]+ bytes · 2 warnings: see the Log$/);
  assert.ok(warnings.includes(await page.$$eval('#log mark', (m) => m.at(-1).textContent)));

  // Too big for the disk: the first error is the message, the warnings
  // before it in the Log.
  const big = join(mkdtempSync(join(tmp, 'explorer-big-')), 'big.bin');
  writeFileSync(big, Buffer.alloc(DISK_A, 0x42));
  await clickRow('');
  await addFiles([big]);
  cpSync(big, join(tree, 'big.bin'));
  const refused = packWithCli(tree, '-s', String(DISK_A));
  assert.equal(refused.status, 1);
  const first = refused.lines.find((l) => l.startsWith('; error: '));
  assert.ok(refused.lines.indexOf(first) > refused.lines.indexOf(warnings[1]));
  await noDownload(async () => (await button('Save image')).click());
  assert.equal(await text('#alert'), first);
  assert.equal(await page.$$eval('#log mark', (m) => m.at(-1).textContent), first);
  // Told once: the changes since found nothing new.
  assert.equal(await told(), 1, await since());

  // Opened again, told again; gone from the tree, no longer alerted.
  await openFile(image);
  assert.ok(warnings.includes(await text('#alert')), await text('#alert'));
  assert.equal(await told(), 2);
  for (const path of ['Фото/Thumbs.db', 'desktop.ini']) {
    await clickRow(path);
    await press('Delete');
  }
  assert.equal(await text('#alert'), '');
});

test('a dump with two images lets the user choose; a new folder and a name the pack leaves out', async () => {
  const worked = readFileSync(workedImage);
  const two = join(tmp, 'two.bin');
  writeFileSync(two, Buffer.concat([Buffer.alloc(0x100, 0xFF), worked, Buffer.alloc(0x1000 - 0x100 - worked.length, 0xFF), sampleImage]));
  const before = await actions();
  await (await page.$('#open-input')).uploadFile(two);
  await page.waitForSelector('#ask[open]');
  const offered = await page.$$eval('#ask-choices label', (l) => l.map((x) => x.textContent.trim()));
  assert.deepEqual(offered, ['the image at 0x100 (256)', 'the image at 0x1000 (4,096)']);
  await page.click('#ask-choices label:nth-child(2) input');
  await page.click('#ask-ok');
  await page.waitForFunction((n) => Number(document.body.dataset.actions || 0) > n, { timeout: 20000 }, before);
  assert.equal(await page.evaluate(() => document.body.dataset.offset), String(0x1000));
  await assertTreeIs(unpackWithCli(two, 0x1000));

  await clickRow('Photos/');
  await page.click('#new-folder');
  await page.waitForSelector('#ask[open]');
  await page.$eval('#ask-input', (i) => { i.value = 'Ringtones'; });
  await acting(() => page.keyboard.press('Enter'));
  const dot = join(mkdtempSync(join(tmp, 'dot-')), '.hidden');
  writeFileSync(dot, 'not packed');
  await clickRow('');
  await addFiles([dot]);
  const row = await page.$eval('[role="treeitem"][data-path=".hidden"]', (r) => [r.className, r.getAttribute('aria-label')]);
  assert.match(row[0], /left-out/);
  assert.match(row[1], /^\.hidden, file, 10 bytes, left out of the image$/);

  const expect = join(tmp, 'expect-two');
  cpSync(join(repo, 'sample', 'Disk_A'), expect, { recursive: true });
  rmSync(join(expect, 'System'), { recursive: true });
  mkdirSync(join(expect, 'Photos', 'Ringtones'));
  cpSync(dot, join(expect, '.hidden'));
  // A new folder grows the image past the old one's room in the dump.
  assert.equal((await meter()).over, true);
  await acting(async () => (await button('Disk A size')).click());
  assert.deepEqual([(await meter()).over, (await meter()).max], [false, DISK_A]);
  // Deleting a folder that holds something asks first.
  await clickRow('System/');
  await page.keyboard.press('Delete');
  await page.waitForSelector('#ask[open]');
  assert.equal(await text('#ask-title'), 'Delete the folder System?');
  await acting(() => page.click('#ask-cancel'));
  assert.ok(await page.$('[role="treeitem"][data-path="System/"]'));
  await page.keyboard.press('Delete');
  await page.waitForSelector('#ask[open]');
  await acting(() => page.click('#ask-ok'));
  assert.equal(await page.$('[role="treeitem"][data-path="System/"]'), null);

  const image = await download(async () => (await button('Save image')).click());
  assert.deepEqual(image.bytes, packWithCli(expect).bytes);
  assert.equal((await meter()).now, image.bytes.length);
});

test('the room of a dump is the erased flash after its image, as the command line finds it; Save dump asks once where Disk A ends', async () => {
  const erased = join(tmp, 'erased.bin');
  const end = 0x400 + sampleImage.length + 0x2000;
  const END = end.toString(16).toUpperCase();
  writeFileSync(erased, Buffer.concat([Buffer.alloc(0x400, 0x5A), sampleImage, Buffer.alloc(0x2000, 0xFF), Buffer.alloc(64, 0x5A)]));
  await openFile(erased);
  const fmt = (n) => n.toLocaleString('en-US');
  const opened = await meter();
  assert.deepEqual([opened.now, opened.max, opened.over], [sampleImage.length, end - 0x400, false]);
  assert.equal(opened.text, `${fmt(sampleImage.length)} bytes of a room of ${fmt(end - 0x400)} (to 0x${END}, erased flash after the image)`);
  const extra = join(mkdtempSync(join(tmp, 'extra-')), 'tune.mid');
  writeFileSync(extra, Buffer.alloc(3000, 9));
  await clickRow('');
  await addFiles([extra]);
  assert.equal((await meter()).over, false);

  // The command line, told no end, finds the same room.
  const tree = join(tmp, 'expect-erased');
  cpSync(join(repo, 'sample', 'Disk_A'), tree, { recursive: true });
  cpSync(extra, join(tree, 'tune.mid'));
  const cliDump = join(mkdtempSync(join(tmp, 'cli-erased-')), 'erased.bin');
  cpSync(erased, cliDump);
  const unsaid = rivlet(tree, cliDump, '-p', '-i', '-f', '0x400');
  assert.ok(unsaid.lines.includes(`; hint: erased flash runs to [0x${END}]; if Disk A ends there, add -s 0x${END}`),
    unsaid.lines.join('\n'));
  assert.equal(rivlet(tree, cliDump, '-p', '-i', '-f', '0x400', '-s', '0x' + END).status, 0);
  const saveAnswering = (answer) => download(async () => {
    await (await button('Save dump')).click();
    if (answer === null) return;
    await page.waitForSelector('#ask[open]');
    assert.equal(await page.$eval('#ask-input', (i) => i.value), '0x' + END);
    await page.$eval('#ask-input', (i, v) => { i.value = v; }, answer);
    await page.keyboard.press('Enter');
  });
  assert.deepEqual((await saveAnswering('0x' + END)).bytes, readFileSync(cliDump));
  // Asked once: the next save takes the answer.
  assert.deepEqual((await saveAnswering(null)).bytes, readFileSync(cliDump));

  // An end typed instead: the room stops there.
  await openFile(erased);
  const typed = 0x400 + sampleImage.length + 0x100;
  const cliTyped = join(mkdtempSync(join(tmp, 'cli-typed-')), 'erased.bin');
  cpSync(erased, cliTyped);
  assert.equal(rivlet(join(repo, 'sample', 'Disk_A'), cliTyped, '-p', '-i', '-f', '0x400', '-s', String(typed)).status, 0);
  assert.deepEqual((await saveAnswering(String(typed))).bytes, readFileSync(cliTyped));
  assert.equal((await meter()).max, typed - 0x400);
});

test('the core works beside the page: a 64 MiB save shows its progress and the page answers a click meanwhile; Cancel leaves the opened image as it was', async () => {
  const big = join(tmp, 'big-dump.bin');
  const bytes = Buffer.alloc(64 * 1024 * 1024, 0x5A);
  sampleImage.copy(bytes, 0x400);
  writeFileSync(big, bytes);
  await openFile(big);
  await clickRow('readme.txt');
  await page.keyboard.press('F2');
  await page.waitForSelector('#ask[open]');
  await page.$eval('#ask-input', (i) => { i.value = 'README.TXT'; });
  await acting(() => page.keyboard.press('Enter'));
  const expect = join(tmp, 'expect-big');
  cpSync(join(repo, 'sample', 'Disk_A'), expect, { recursive: true });
  cpSync(join(expect, 'readme.txt'), join(expect, 'README.TXT'));
  rmSync(join(expect, 'readme.txt'));
  const cliDump = join(mkdtempSync(join(tmp, 'cli-big-')), 'big-dump.bin');
  cpSync(big, cliDump);
  assert.equal(rivlet(expect, cliDump, '-p', '-i', '-f', '0x400').status, 0);
  const cliDigest = createHash('sha256').update(readFileSync(cliDump)).digest('hex');

  // What the status says while the core works, and whether a click on a
  // tab is taken while it does.
  await page.evaluate(() => {
    window.statuses = [];
    new MutationObserver(() => window.statuses.push(document.getElementById('status').textContent))
      .observe(document.getElementById('status'), { childList: true, characterData: true, subtree: true });
    document.getElementById('tab-lines').addEventListener('click', () => {
      window.clickedWhileBusy = !document.getElementById('cancel').hidden;
    });
  });
  // The click comes as the next task after the one that starts the save:
  // a page that waited on the core would take it only once the save ended.
  const digest = await downloadDigest(() => page.evaluate(() => {
    document.getElementById('save-dump').click();
    setTimeout(() => document.getElementById('tab-lines').click(), 0);
  }));
  assert.equal(digest, cliDigest);
  assert.equal(await page.evaluate(() => window.clickedWhileBusy), true);
  assert.ok(await page.evaluate(() => window.statuses.some((t) => /^Saving big-dump\.bin: [\d,]+ of 67,108,864 bytes$/.test(t))));

  // Cancelled at once, a save and an open leave the image as it was.
  const changed = { tree: await pageTree(), lines: await pageLines(), meter: await meter() };
  const cancelled = async (start) => {
    await page.evaluate(() => {
      const cancel = document.getElementById('cancel');
      const watch = new MutationObserver(() => {
        if (cancel.hidden) return;
        watch.disconnect();
        cancel.click();
      });
      watch.observe(cancel, { attributes: true });
    });
    await acting(start);
    assert.equal(await text('#status'), 'Cancelled: nothing was changed');
    assert.deepEqual({ tree: await pageTree(), lines: await pageLines(), meter: await meter() }, changed);
  };
  await cancelled(async () => (await button('Save dump')).click());
  await cancelled(async () => (await page.$('#open-input')).uploadFile(dumpPath));
  assert.equal(await downloadDigest(async () => (await button('Save dump')).click()), cliDigest);
  assert.deepEqual((await download(async () => (await button('Save image')).click())).bytes, packWithCli(expect).bytes);
});

test('hostile images from the fuzz corpus give the lines of rivlet -l and never stop the page', async () => {
  const corpus = join(repo, 'fuzz', 'corpus', 'unpack');
  const picked = [];
  for (const name of readdirSync(corpus).sort()) {
    const input = readFileSync(join(corpus, name));
    if (input.length < 2) continue;
    const file = join(tmp, `hostile-${picked.length}.bin`);
    writeFileSync(file, input.subarray(1));
    const offset = input[0] % 64;
    if (rivlet('-l', file, '-f', String(offset)).lines.some((l) => l.startsWith('; error:'))) picked.push({ file, offset });
    if (picked.length === 8) break;
  }
  assert.equal(picked.length, 8);
  // Offsets that reach past 4 GiB: nothing there, whatever the low 32 bits
  // of the position would find.
  const far = Buffer.from(readFileSync(workedImage));
  far.writeUInt32LE(0xFFFFFF80, 128 + 8);
  picked.push({ file: join(tmp, 'far.bin'), offset: 0 });
  writeFileSync(picked[picked.length - 1].file, far);
  assert.ok(rivlet('-l', join(tmp, 'far.bin')).lines.includes('; error: read on [0x100000000]'));
  for (const { file, offset } of picked) {
    await openAny(file);
    let at = Number(await page.evaluate(() => document.body.dataset.offset));
    if (at !== offset && await page.$eval('#offset-form', (f) => !f.hidden)) {
      await page.$eval('#offset-input', (i, v) => { i.value = v; }, '0x' + offset.toString(16));
      await acting(() => page.click('#offset-form button[type="submit"]'));
      at = Number(await page.evaluate(() => document.body.dataset.offset));
    }
    assert.deepEqual(await pageLines(), rivlet('-l', file, '-f', String(at)).lines, `${file} at ${at}`);
    assert.doesNotMatch(await text('#alert'), /went wrong/);
  }
  assert.deepEqual(pageErrors, []);
});

test('a folder dropped with no image open becomes a new image: the bytes of -p', async () => {
  const fresh = await newPage();
  const sample = join(repo, 'sample', 'Disk_A');
  // What a real drop of the folder hands the page, through the entries
  // interface that a script cannot make.
  const describe = (dir) => readdirSync(dir).map((name) => {
    const full = join(dir, name);
    return statSync(full).isDirectory()
      ? { name, children: describe(full) }
      : { name, bytes: [...readFileSync(full)] };
  });
  const before = await fresh.evaluate(() => Number(document.body.dataset.actions || 0));
  await fresh.evaluate((tree) => {
    const entry = (d) => (d.children
      ? {
        isDirectory: true, isFile: false, name: d.name,
        createReader() {
          let given = false;
          return { readEntries(ok) { ok(given ? [] : d.children.map(entry)); given = true; } };
        },
      }
      : { isDirectory: false, isFile: true, name: d.name, file(ok) { ok(new File([new Uint8Array(d.bytes)], d.name)); } });
    DataTransferItem.prototype.webkitGetAsEntry = function () { return entry(tree); };
    const dt = new DataTransfer();
    dt.items.add(new File([''], tree.name));
    document.getElementById('tree-pane').dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
  }, { name: 'Disk_A', children: [...describe(sample), { name: 'ж'.repeat(200), bytes: [0x80] }] });
  await fresh.waitForFunction((n) => Number(document.body.dataset.actions || 0) > n, { timeout: 20000 }, before);
  const previous = page;
  page = fresh;
  try {
    await assertTreeIs(diskTree(sample));
    // A name Linux cannot make is refused at the drop, in the core's words.
    assert.equal(await text('#alert'), `Refused 1: ${'ж'.repeat(200)}: name over 255 bytes in UTF-8, too long for Linux`);
    const image = await download(async () => (await button('Save image')).click());
    assert.equal(image.name, 'Disk_A.img');
    assert.deepEqual(image.bytes, packWithCli(sample).bytes);
  } finally {
    page = previous;
    await fresh.close();
  }
});

test('an image nested deeper than the page edits is listed and checked, in moments', async () => {
  const deep = mkdtempSync(join(tmp, 'deep-'));
  const leaf = join(deep, ...Array(120).fill('d'));
  mkdirSync(leaf, { recursive: true });
  writeFileSync(join(leaf, 'leaf.txt'), 'deep');
  const image = join(tmp, 'deep.img');
  writeFileSync(image, packWithCli(deep).bytes);
  const started = Date.now();
  await openFile(image);
  assert.ok(Date.now() - started < 10000, `${Date.now() - started} ms`);
  assert.match(await text('#refused'), /nests folders 120 deep: the page changes trees up to 100 deep/);
  assert.deepEqual(await pageLines(), rivlet('-l', image).lines);
  assert.match(await text('#check-summary'), /: sound$/);
  assert.equal(await page.$$eval('[role="treeitem"]', (r) => r.length), 0);
});

test('a file over 512 MiB gets a clear message and is not read', async () => {
  const huge = join(tmp, 'huge.bin');
  writeFileSync(huge, '');
  truncateSync(huge, 512 * 1024 * 1024 + 1);
  await openFile(huge);
  assert.match(await text('#alert'), /^huge\.bin is 536,870,913 bytes: the page opens files up to 512 MiB/);
  assert.equal(await page.evaluate(() => document.body.dataset.ready), 'true');
});

test('Enter on a focused Open… opens the picker; the status tells what came of a file with no image', async () => {
  const plain = join(tmp, 'notes.txt');
  writeFileSync(plain, 'no image in here\n'.repeat(40));
  await page.focus('#open-input');
  const chooser = page.waitForFileChooser({ timeout: 5000 });
  await page.evaluate(() => 0);  // a round trip: the picker is caught from here on
  await page.keyboard.press('Enter');
  await acting(async () => (await chooser).accept([plain]));
  assert.equal(await text('#status'), 'No image at 0x0 in notes.txt: see the lines below.');
  assert.equal(await text('#offset-why'), await text('#status'));
});

test('at 400 px wide nothing is wider than the window: position and check fold under the name, a long name ends in an ellipsis', async () => {
  const narrow = join(tmp, 'narrow');
  cpSync(join(repo, 'sample', 'Disk_A'), narrow, { recursive: true });
  const long = 'Очень длинное имя файла с мелодией для телефона, который давно не звонил.mid';
  writeFileSync(join(narrow, 'Мелодии', long), 'tune');
  const image = join(tmp, 'narrow.img');
  writeFileSync(image, packWithCli(narrow).bytes);
  await page.setViewport({ width: 400, height: 800 });
  try {
    await openFile(image);
    await pageTree();
    await page.click('#more');
    const wide = await page.evaluate(() => [...document.querySelectorAll('body *')]
      .filter((e) => e.getClientRects().length && getComputedStyle(e).visibility !== 'hidden')
      .map((e) => ({ e, r: e.getBoundingClientRect() }))
      .filter(({ r }) => r.width > 0 && (r.left < -0.5 || r.right > innerWidth + 0.5))
      .map(({ e, r }) => `${e.tagName.toLowerCase()}#${e.id}.${e.className} ${r.left}..${r.right}`));
    assert.deepEqual(wide, []);
    assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= innerWidth));
    await page.click('#more');
    const row = await page.$eval(`[role="treeitem"][data-path="Мелодии/${long}"]`, (r) => {
      const label = r.querySelector('.label');
      const top = (s) => r.querySelector(s).getBoundingClientRect().top;
      return { cut: label.scrollWidth > label.clientWidth, title: label.title, told: r.getAttribute('aria-label'),
        folded: top('.pos') > top('.name') };
    });
    assert.deepEqual({ ...row, told: row.told.startsWith(long + ', file,') }, { cut: true, title: long, told: true, folded: true });
    await page.screenshot({ path: SHOT.replace(/\.png$/, '-400px.png') });
  } finally {
    await page.setViewport({ width: 1280, height: 800 });
  }
});

test('the tree draws again only the rows that changed: selecting, folding and ordering keep the others', async () => {
  const image = join(tmp, 'rows.img');
  writeFileSync(image, sampleImage);
  await openFile(image);
  assert.equal(await text('#lines-title'), 'rivlet -l rows.img -f 0x0');
  // Each row drawn is marked: a row drawn anew has no mark.
  const mark = () => page.$$eval('[role="treeitem"]', (rows) => rows.forEach((r) => { r.drawnBefore = true; }));
  const rows = () => page.$$eval('[role="treeitem"]', (all) => all.map((r) => [r.dataset.path, r.drawnBefore === true]));
  const paths = async () => (await rows()).map(([p]) => p);
  const allKept = async (but = []) => {
    for (const [path, kept] of await rows()) assert.equal(kept, !but.includes(path), `the row of ${path || '/'}`);
  };
  await mark();
  const opened = await paths();
  assert.ok(opened.includes('Photos/') && opened.some((p) => p.startsWith('Photos/') && p !== 'Photos/'));
  await clickRow('Photos/');
  await allKept();
  assert.equal(await page.$eval('[data-path="Photos/"]', (r) => r.getAttribute('aria-selected')), 'true');
  // Folding a folder draws it again, with its arrow; its rows go.
  await press('ArrowLeft');
  await allKept(['Photos/']);
  const folded = await paths();
  assert.deepEqual(folded, opened.filter((p) => !p.startsWith('Photos/') || p === 'Photos/'));
  // Ordered by name, the same rows move.
  await mark();
  await acting(() => page.select('#order', 'name'));
  await allKept();
  const byName = await paths();
  assert.notDeepEqual(byName, folded);
  assert.deepEqual([...byName].sort(), [...folded].sort());
  await acting(() => page.select('#order', 'image'));
  assert.deepEqual(await paths(), folded);
});

test('the page made no request of its own', () => {
  const pageUrl = pathToFileURL(PAGE).href;
  const other = requests.filter((u) => u !== pageUrl && !u.startsWith('data:') && !u.startsWith('blob:'));
  assert.deepEqual(other, []);
  // The listener hears requests: the core's own data: address, which the
  // page hands the browser to compile.
  assert.ok(requests.some((u) => u.startsWith('data:application/octet-stream;base64,')));
  assert.deepEqual(pageErrors, []);
});
