// The browser page's speed and memory, in headless Chromium: the size of
// the page, opening a 64 MiB dump with a Disk A in it (from the file picked
// to its tree drawn), packing the sample tree, and whether the dump is held
// once (the bytes read from the file are the ones the core reads, and the
// WebAssembly memory stays far below the dump's size).
//
//   cmake --preset web && cmake --build --preset web   (and npm ci in web/)
//   cmake --preset dev && cmake --build --preset dev --target rivlet
//   node bench/web_bench.mjs
import { createRequire } from 'node:module';
import { spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const repo = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const require = createRequire(join(repo, 'web', 'package.json'));
const puppeteer = require('puppeteer-core');
const PAGE = resolve(process.env.RIVLET_PAGE || join(repo, 'build/web/rivlet.html'));
const CLI = resolve(process.env.RIVLET_CLI || join(repo, 'build/dev/rivlet'));
const RUNS = 15;

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const tmp = mkdtempSync(join(tmpdir(), 'rivlet-web-bench-'));

// The sample image, put 40 MiB into a 64 MiB dump of pseudo-random bytes.
const image = join(tmp, 'sample.img');
const packed = spawnSync(CLI, [join(repo, 'sample', 'Disk_A'), image, '-p'], { encoding: 'utf8' });
if (packed.status !== 0) throw new Error(packed.stdout);
const dump = Buffer.alloc(64 * 1024 * 1024);
let x = 0x12345678;
for (let i = 0; i < dump.length; i += 4) {
  x ^= x << 13; x ^= x >>> 17; x ^= x << 5;
  dump.writeUInt32LE(x >>> 0, i);
}
const at = 40 * 1024 * 1024;
readFileSync(image).copy(dump, at);
const dumpPath = join(tmp, 'dump64.bin');
writeFileSync(dumpPath, dump);
// The largest dump the page opens: 512 MiB, the image near its end.
const bigPath = join(tmp, 'dump512.bin');
const big = Buffer.alloc(512 * 1024 * 1024);
for (let i = 0; i < 8; ++i) {
  dump.copy(big, i * dump.length);
  big.fill(0, i * dump.length + at, i * dump.length + at + 0x10000);  // one image only
}
const bigAt = 500 * 1024 * 1024;
readFileSync(image).copy(big, bigAt);
writeFileSync(bigPath, big);

const browser = await puppeteer.launch({
  executablePath: process.env.RIVLET_CHROMIUM || '/usr/bin/chromium',
  headless: true,
  userDataDir: join(tmp, 'profile'),
  args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync'],
});
try {
  const opens = [];
  const walls = [];
  let packs = [];
  let measures = [];
  let memory = null;
  for (let run = 0; run < 5; ++run) {
    const page = await browser.newPage();
    await page.goto(pathToFileURL(PAGE).href);
    await page.waitForSelector('body[data-ready="true"]');
    const before = await page.evaluate(() => Number(document.body.dataset.actions || 0));
    const input = await page.$('#open-input');
    const t0 = Date.now();
    await input.uploadFile(dumpPath);
    await page.waitForFunction((n) => Number(document.body.dataset.actions || 0) > n, { timeout: 60000 }, before);
    walls.push(Date.now() - t0);
    const r = await page.evaluate(() => ({
      openMs: Number(document.body.dataset.openFileMs),
      offset: Number(document.body.dataset.offset),
      rows: document.querySelectorAll('[role="treeitem"]').length,
    }));
    if (r.offset !== at || r.rows !== 11) throw new Error(`opened ${JSON.stringify(r)}`);
    opens.push(r.openMs);
    if (run === 0) {
      ({ packs, measures, memory } = await page.evaluate((runs) => {
        const { call, tree, core, state } = window.rivletPage;
        const packs = [];
        const measures = [];
        for (let i = 0; i < runs; ++i) {
          let t = performance.now();
          const r = call('rv_pack', ['/rivlet/out/bench.img', tree, 0, 0]);
          packs.push(performance.now() - t);
          if (!r.ok) throw new Error(r.lines.join('\n'));
          core.FS.unlink('/rivlet/out/bench.img');
          t = performance.now();
          call('rv_measure', [tree, '/rivlet/measure.img']);
          measures.push(performance.now() - t);
        }
        const node = core.FS.lookupPath(state.source.path).node;
        return {
          packs,
          measures,
          memory: {
            dumpBytes: node.usedBytes,
            heldBuffer: node.contents.buffer.byteLength,
            heldOffset: node.contents.byteOffset,
            wasmMemory: core.HEAP8.length,
          },
        };
      }, RUNS));
    }
    await page.close();
  }
  // One run for the largest dump.
  const page = await browser.newPage();
  await page.goto(pathToFileURL(PAGE).href);
  await page.waitForSelector('body[data-ready="true"]');
  const before = await page.evaluate(() => Number(document.body.dataset.actions || 0));
  await (await page.$('#open-input')).uploadFile(bigPath);
  await page.waitForFunction((n) => Number(document.body.dataset.actions || 0) > n, { timeout: 120000 }, before);
  const bigOpen = await page.evaluate(() => [Number(document.body.dataset.openFileMs), Number(document.body.dataset.offset)]);
  if (bigOpen[1] !== bigAt) throw new Error(`the 512 MiB dump opened at ${bigOpen[1]}`);
  await page.close();

  const size = statSync(PAGE).size;
  const rows = [
    ['page size', `${(size / 1024).toFixed(0)} KiB (${size} bytes)`, 'under 1.5 MB'],
    ['open a 64 MiB dump, image at 40 MiB, tree drawn (in the page)', `${median(opens).toFixed(0)} ms (median of ${opens.length})`, 'under 1 s'],
    ['the same, from the file handed to the browser (puppeteer)', `${median(walls)} ms (median of ${walls.length})`, ''],
    ['open a 512 MiB dump, image at 500 MiB (in the page)', `${bigOpen[0].toFixed(0)} ms (one run)`, 'opens'],
    ['pack the sample tree (rv_pack)', `${median(packs).toFixed(1)} ms (median of ${packs.length})`, 'under 100 ms'],
    ['measure and check it after a change (rv_measure)', `${median(measures).toFixed(1)} ms (median of ${measures.length})`, ''],
    ['dump held by the page', `${memory.dumpBytes} bytes, in the very buffer read from the file (${memory.heldBuffer} bytes at ${memory.heldOffset})`, 'once'],
    ['WebAssembly memory after opening it', `${(memory.wasmMemory / 1048576).toFixed(0)} MiB`, 'no copy of the dump'],
  ];
  const w = Math.max(...rows.map((r) => r[0].length));
  for (const [what, got, goal] of rows) console.log(`${what.padEnd(w)}  ${got}${goal ? `  [goal: ${goal}]` : ''}`);
} finally {
  await browser.close();
  rmSync(tmp, { recursive: true, force: true });
}
