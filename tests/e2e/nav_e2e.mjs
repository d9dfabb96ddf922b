// End-to-end checks of where the app lets pages go: downloads, new windows,
// frames and the bridge's sender. The real app (a twin build) against the
// stand-in in its --nav mode, under the X server in DISPLAY; the twin
// records what it would hand to the system's opener in a file instead of
// starting a browser.
//
//   node nav_e2e.mjs --app BIN --cert PEM --origin URL \
//                    --other-port N --opener-records FILE --artifacts DIR
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { appEnv, checker, clickInPage, named, options, processes, records, sleep, windowsOf } from './harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const opt = options(['app', 'cert', 'origin', 'other-port', 'opener-records', 'artifacts']);
const origin = new URL(opt.origin);
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'zarvo-nav-e2e-'));
fs.mkdirSync(opt.artifacts, { recursive: true });
const result = checker();
const check = result.check;
const { start, stopAll } = processes(opt.artifacts);
const recs = records(path.join(work, 'records.jsonl'));
const opened = () => (fs.existsSync(opt['opener-records'])
  ? fs.readFileSync(opt['opener-records'], 'utf8').split('\n').filter(Boolean) : []);

async function main() {
  fs.writeFileSync(opt['opener-records'], '');
  const standin = start('node', [path.join(here, '../service/server.mjs'), '--port', origin.port, '--other-port',
    opt['other-port'], '--cert-out', opt.cert, '--records', path.join(work, 'records.jsonl'), '--nav'], {}, 'nav-standin.log');
  const end = Date.now() + 15000;
  while (!standin.output.includes('stand-in service on') && Date.now() < end) await sleep(50);
  if (!standin.output.includes('stand-in service on')) throw new Error('the stand-in did not start');

  const home = path.join(work, 'home');
  // A user's Downloads folder exists already.
  fs.mkdirSync(path.join(home, 'Downloads'), { recursive: true });
  const app = start(opt.app, [], appEnv(home), 'nav-app.log');

  // A download whose suggested name is 300 characters long.
  const long = await recs.waitFor(named('long-download'), 40000);
  const downloads = path.join(home, 'Downloads');
  const saved = fs.existsSync(downloads) ? fs.readdirSync(downloads) : [];
  check('the app lives through a download with a 300-character name', app.exitCode === null && app.signalCode === null && long, { exit: app.exitCode, signal: app.signalCode, long });
  check('it is saved under a name shortened to fit 255 bytes, extension kept',
    long && long.data.detail === true && saved.length === 1 && Buffer.byteLength(saved[0]) <= 255 &&
    saved[0].startsWith('notes-xxx') && saved[0].endsWith('.txt'), { saved, long: long?.data });
}

main().catch((e) => { check('the run completes', false, String(e && e.stack || e)); })
  .finally(() => {
    stopAll();
    console.log(`${result.passed} passed, ${result.failed} failed`);
    try { fs.rmSync(work, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 }); }
    catch (e) { console.log(`left ${work}: ${e.message}`); }
    process.exitCode = result.failed ? 1 : 0;
  });
