// The browser page's speed, in headless Chromium and headless Firefox ESR:
// the size of the page; opening a 64 MiB and a 256 MiB dump with a Disk A
// in it (from the file picked to its tree drawn); saving the dump back
// (Save dump, from the click to the file handed to the browser); and the
// longest the page's main thread is held up during the 64 MiB save (the
// longest gap between two turns of a timer loop that asks to run at once).
// The command line's times for the same save are given beside.
//
//   cmake --preset web && cmake --build --preset web   (and npm ci in web/)
//   cmake --preset dev && cmake --build --preset dev --target rivlet
//   node bench/web_bench.mjs [chromium|firefox]...
import { createRequire } from 'node:module';
import { spawnSync } from 'node:child_process';
import { copyFileSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const repo = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const require = createRequire(join(repo, 'web', 'package.json'));
const puppeteer = require('puppeteer-core');
const PAGE = resolve(process.env.RIVLET_PAGE || join(repo, 'build/web/rivlet.html'));
const CLI = resolve(process.env.RIVLET_CLI || join(repo, 'build/dev/rivlet'));
const RUNS = 3;
const browsers = process.argv.slice(2).length ? process.argv.slice(2) : ['chromium', 'firefox'];

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const tmp = mkdtempSync(join(tmpdir(), 'rivlet-web-bench-'));

// The sample image, put 40 MiB into a dump of pseudo-random bytes.
const image = join(tmp, 'sample.img');
const packed = spawnSync(CLI, [join(repo, 'sample', 'Disk_A'), image, '-p'], { encoding: 'utf8' });
if (packed.status !== 0) throw new Error(packed.stdout);
const at = 40 * 1024 * 1024;
function makeDump(mib) {
  const dump = Buffer.alloc(mib * 1024 * 1024);
  let x = 0x12345678;
  for (let i = 0; i < dump.length; i += 4) {
    x ^= x << 13; x ^= x >>> 17; x ^= x << 5;
    dump.writeUInt32LE(x >>> 0, i);
  }
  readFileSync(image).copy(dump, at);
  const path = join(tmp, `dump${mib}.bin`);
  writeFileSync(path, dump);
  return path;
}
const dumps = { 64: makeDump(64), 256: makeDump(256) };

// The command line's save of the same dump: rivlet DIR DUMP -p -i -f OFFSET.
function cliSave(path) {
  const tree = join(tmp, 'tree');
  rmSync(tree, { recursive: true, force: true });
  spawnSync(CLI, [tree, path, '-f', String(at)]);
  const times = [];
  for (let i = 0; i < RUNS; ++i) {
    const copy = join(tmp, 'cli-copy.bin');
    copyFileSync(path, copy);
    const t0 = process.hrtime.bigint();
    const r = spawnSync(CLI, [tree, copy, '-p', '-i', '-f', String(at)]);
    times.push(Number(process.hrtime.bigint() - t0) / 1e6);
    if (r.status !== 0) throw new Error(String(r.stdout));
  }
  return median(times);
}

// Each browser with a home of its own in the scratch folder: Firefox keeps
// crash reports and caches there whatever its profile.
async function launch(name) {
  const home = join(tmp, `home-${name}`);
  const env = { ...process.env, HOME: home, XDG_CONFIG_HOME: join(home, '.config'), XDG_CACHE_HOME: join(home, '.cache') };
  return puppeteer.launch(name === 'firefox'
    ? { browser: 'firefox', protocol: 'webDriverBiDi', executablePath: '/usr/bin/firefox-esr', headless: true,
      userDataDir: join(tmp, 'profile-firefox'), env }
    : { executablePath: process.env.RIVLET_CHROMIUM || '/usr/bin/chromium', headless: true,
      userDataDir: join(tmp, 'profile-chromium'), env,
      args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
        '--disable-component-update', '--disable-sync'] });
}

// Opens `path` in a fresh page, then saves it back: {openMs, saveMs,
// stallMs}. The download is caught before the browser would save it.
async function openAndSave(browser, path) {
  const page = await browser.newPage();
  await page.evaluateOnNewDocument(() => {
    HTMLAnchorElement.prototype.click = function () {
      if (this.download) window.savedAt = performance.now();
    };
  });
  await page.goto(pathToFileURL(PAGE).href);
  await page.waitForSelector('body[data-ready="true"]');
  const actions = () => page.evaluate(() => Number(document.body.dataset.actions || 0));
  const before = await actions();
  await (await page.$('#open-input')).uploadFile(path);
  await page.waitForFunction((n) => Number(document.body.dataset.actions || 0) > n, { timeout: 120000 }, before);
  const opened = await page.evaluate(() => [Number(document.body.dataset.openFileMs), Number(document.body.dataset.offset)]);
  if (opened[1] !== at) throw new Error(`opened at ${opened[1]}`);
  const saved = await page.evaluate(() => new Promise((resolve) => {
    let stall = 0;
    let last = performance.now();
    let ticking = true;
    const tick = () => {
      const now = performance.now();
      stall = Math.max(stall, now - last);
      last = now;
      if (ticking) setTimeout(tick, 0);
    };
    setTimeout(tick, 0);
    const t0 = performance.now();
    document.getElementById('save-dump').click();
    const wait = () => {
      if (window.savedAt === undefined) {
        setTimeout(wait, 5);
        return;
      }
      ticking = false;
      resolve({ saveMs: window.savedAt - t0, stallMs: stall });
    };
    wait();
  }));
  await page.close();
  return { openMs: opened[0], ...saved };
}

const rows = [];
const size = statSync(PAGE).size;
rows.push(['page size', `${(size / 1024).toFixed(0)} KiB (${size} bytes)`, 'under 1.5 MB']);
for (const mib of [64, 256]) rows.push([`command line: save a ${mib} MiB dump (-p -i)`, `${cliSave(dumps[mib]).toFixed(0)} ms`, '']);
try {
  for (const name of browsers) {
    const browser = await launch(name);
    try {
      for (const mib of [64, 256]) {
        const runs = [];
        for (let i = 0; i < RUNS; ++i) runs.push(await openAndSave(browser, dumps[mib]));
        const m = (key) => median(runs.map((r) => r[key])).toFixed(0);
        const goals = mib === 64 ? ['0.3 s', '0.6 s'] : ['0.8 s', '2 s'];
        rows.push([`${name}: open a ${mib} MiB dump, tree drawn`, `${m('openMs')} ms (median of ${RUNS})`, `at most ${goals[0]}`]);
        rows.push([`${name}: save it (Save dump)`, `${m('saveMs')} ms (median of ${RUNS})`, `at most ${goals[1]}`]);
        if (mib === 64) {
          const worst = Math.max(...runs.map((r) => r.stallMs)).toFixed(0);
          rows.push([`${name}: longest main-thread stall during that save`, `${worst} ms (worst of ${RUNS})`, 'at most 100 ms']);
        }
      }
    } finally {
      await browser.close();
    }
  }
} finally {
  rmSync(tmp, { recursive: true, force: true });
}
const w = Math.max(...rows.map((r) => r[0].length));
for (const [what, got, goal] of rows) console.log(`${what.padEnd(w)}  ${got}${goal ? `  [goal: ${goal}]` : ''}`);
