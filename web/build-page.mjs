// Puts rivlet.html together: the page's template with its styles, the
// worker's source (the zip library, the core, the Emscripten output with
// the WebAssembly inside, and the worker's script) and the page's script
// (its four files, in one scope) written into it, and the notices of
// everything in it.
//
//   node build-page.mjs CORE.js FFLATE.js OUT.html
import { readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const root = join(here, '..');
const [core, fflate, out] = process.argv.slice(2);
if (!out) {
  console.error('usage: node build-page.mjs CORE.js FFLATE.js OUT.html');
  process.exit(2);
}

const read = (path) => readFileSync(path, 'utf8');

// A script inside the page ends at the first "</script": none may hold it.
function script(text, what) {
  if (/<\/script/i.test(text)) throw new Error(`${what} holds "</script"`);
  return text;
}

function escapeHtml(text) {
  return text.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');
}

// The zip library's notice, as the packages ship it, must be the one of
// the version inlined here.
const fflateLicense = read(join(dirname(fflate), '..', 'LICENSE')).trim();
const fflateVersion = JSON.parse(read(join(dirname(fflate), '..', 'package.json'))).version;
const fflateNotice = read(join(root, 'doc/notices/fflate.txt'));
if (!fflateNotice.startsWith(`fflate ${fflateVersion}\n`) || !fflateNotice.includes(fflateLicense)) {
  throw new Error(`doc/notices/fflate.txt is not the notice of fflate ${fflateVersion}`);
}
const notices = [
  'Rivlet\n\n' + read(join(root, 'LICENSE')).trim(),
  read(join(root, 'doc/notices/unicode.txt')).trim(),
  fflateNotice.trim(),
].join('\n\n' + '-'.repeat(72) + '\n\n');

// The page's script: the adapter to the core, the model, the view and the
// wiring, in that order, each seeing what the ones before it declare and
// nothing of the page's other scripts.
const app = ['adapter.js', 'model.js', 'view.js', 'page.js']
  .map((name) => `// ---- web/${name}\n` + script(read(join(here, name)), `web/${name}`))
  .join('\n');

const parts = {
  STYLE: read(join(here, 'page.css')),
  FFLATE: script(read(fflate), 'the zip library'),
  CORE: script(read(core), 'the core'),
  WORKER: script(read(join(here, 'worker.js')), 'the worker script'),
  APP: `(function () {\n'use strict';\n${app}})();`,
  NOTICES: escapeHtml(notices),
};

let page = read(join(here, 'page.html'));
for (const [name, text] of Object.entries(parts)) {
  const mark = `/*@${name}@*/`;
  if (!page.includes(mark)) throw new Error(`page.html has no ${mark}`);
  page = page.split(mark).join(text);
}
writeFileSync(out, page);
console.log(`${out}: ${Buffer.byteLength(page)} bytes`);
