// Start-up benchmark: the app (a twin build, against the stand-in service)
// and Debian's MiniBrowser load the same sign-in page, in turns, in one run.
// For each launch: the time from process start until the page reports that
// it has loaded (its load event, seen by the stand-in), and the peak memory
// of the whole process tree (UI, web and network processes): the sum of
// RSS, and of PSS, which counts shared pages once.
//
//   node measure.mjs --app BIN --cert PEM --origin URL [--rounds N]
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const opt = { rounds: '5' };
for (let i = 2; i < process.argv.length; i += 2) opt[process.argv[i].slice(2)] = process.argv[i + 1];
const MINIBROWSER = '/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser';
const origin = new URL(opt.origin);
const port = Number(origin.port);
const page = `${opt.origin}/signin`;
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'zarvo-bench-'));
const records = path.join(work, 'records.jsonl');
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function tree(root) {
  const parent = new Map();
  for (const d of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${d}/stat`, 'utf8');
      parent.set(Number(d), Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]));
    } catch {}
  }
  const out = [root];
  for (let i = 0; i < out.length; i++) for (const [p, pp] of parent) if (pp === out[i]) out.push(p);
  return out;
}
function field(file, name) {
  try {
    const m = fs.readFileSync(file, 'utf8').match(new RegExp(`^${name}:\\s+(\\d+)`, 'm'));
    return m ? Number(m[1]) : 0;
  } catch { return 0; }
}
function loadedCount() {
  if (!fs.existsSync(records)) return 0;
  return fs.readFileSync(records, 'utf8').split('\n').filter((l) => l.includes('"loaded"')).length;
}

async function launch(cmd, args, env) {
  const before = loadedCount();
  const t0 = process.hrtime.bigint();
  const child = spawn(cmd, args, { env: { ...process.env, ...env }, stdio: 'ignore' });
  let peakRss = 0, peakPss = 0, loadedAt = null, n = 0;
  const deadline = Date.now() + 30000;
  while (Date.now() < deadline) {
    const pids = tree(child.pid);
    peakRss = Math.max(peakRss, pids.reduce((s, p) => s + field(`/proc/${p}/status`, 'VmRSS'), 0));
    if (n++ % 3 === 0) peakPss = Math.max(peakPss, pids.reduce((s, p) => s + field(`/proc/${p}/smaps_rollup`, 'Pss'), 0));
    if (loadedAt === null && loadedCount() > before) loadedAt = process.hrtime.bigint();
    // Keep sampling briefly after the load: memory peaks as it settles.
    if (loadedAt !== null && process.hrtime.bigint() - loadedAt > 500_000_000n) break;
    await sleep(10);
  }
  child.kill('SIGTERM');
  await new Promise((r) => child.on('exit', r));
  await sleep(500);
  if (loadedAt === null) throw new Error(`${path.basename(cmd)} did not load the page`);
  return { seconds: Number(loadedAt - t0) / 1e9, rssMb: peakRss / 1024, pssMb: peakPss / 1024 };
}

function median(xs) { const s = [...xs].sort((a, b) => a - b); return s[Math.floor(s.length / 2)]; }

async function main() {
  const standin = spawn('node', [path.join(here, '../../tests/service/server.mjs'), '--port', port,
    '--other-port', port + 1, '--cert-out', opt.cert, '--records', records, '--beacon'], { stdio: ['ignore', 'pipe', 'inherit'] });
  await new Promise((r) => standin.stdout.on('data', r));
  const results = { app: [], minibrowser: [] };
  try {
    // The system's caches (fonts, shaders) stay warm across launches, as on
    // a desktop; the browsers' own data starts fresh every time. The first
    // round only warms up and is not counted.
    const cache = path.join(work, 'cache');
    fs.mkdirSync(cache, { recursive: true });
    for (let round = 0; round <= Number(opt.rounds); round++) {
      const home = fs.mkdtempSync(path.join(work, 'home-'));
      const env = { HOME: home, XDG_DATA_HOME: path.join(home, 'data'), XDG_CACHE_HOME: cache,
                    XDG_CONFIG_HOME: path.join(home, 'config'), NO_AT_BRIDGE: '1' };
      for (const d of ['email.zarvo.desktop', 'MiniBrowser']) fs.rmSync(path.join(cache, d), { recursive: true, force: true });
      const app = await launch(opt.app, [], env);
      const mb = await launch(MINIBROWSER, ['--enable-sandbox', '--ignore-tls-errors',
        `--cookies-file=${path.join(home, 'mb-cookies.sqlite')}`, page], env);
      if (round === 0) continue;
      results.app.push(app);
      results.minibrowser.push(mb);
    }
  } finally {
    standin.kill('SIGTERM');
  }
  const row = (name, rs) => {
    const m = { seconds: median(rs.map((r) => r.seconds)), rssMb: median(rs.map((r) => r.rssMb)), pssMb: median(rs.map((r) => r.pssMb)) };
    console.log(`${name.padEnd(12)} start to load ${m.seconds.toFixed(3)} s   peak RSS ${m.rssMb.toFixed(0)} MB   peak PSS ${m.pssMb.toFixed(0)} MB`);
    return m;
  };
  console.log(`medians of ${opt.rounds} launches each, page ${page}`);
  const a = row('app', results.app), b = row('MiniBrowser', results.minibrowser);
  const ratio = (x, y, goal) => `${(x / y).toFixed(2)}x (goal at most ${goal}x)`;
  console.log(`ratio time ${ratio(a.seconds, b.seconds, 1.15)}`);
  console.log(`ratio RSS  ${ratio(a.rssMb, b.rssMb, 1.10)}`);
  console.log(`ratio PSS  ${ratio(a.pssMb, b.pssMb, 1.10)}`);
  fs.rmSync(work, { recursive: true, force: true });
}
main().catch((e) => { console.error(e); process.exit(1); });
