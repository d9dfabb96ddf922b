// Shared pieces of the end-to-end suites: options, checks, child processes,
// the stand-in's records, real input through xdotool and the end of a run.
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

// The command line's `--key value` pairs, each of `required` among them. A
// suite that starts an X server of its own passes { display: false }.
export function options(required, { display = true } = {}) {
  const opt = {};
  for (let i = 2; i < process.argv.length; i += 2) opt[process.argv[i].slice(2)] = process.argv[i + 1];
  for (const k of required) {
    if (!opt[k]) { console.error(`missing --${k}`); process.exit(2); }
  }
  if (display && !process.env.DISPLAY) { console.error('no DISPLAY: run under an X server (scripts/test starts Xvfb)'); process.exit(2); }
  return opt;
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// What `pred` returns once it is truthy, asked every `every` ms; its last
// answer after `ms`.
export async function until(pred, ms, every = 100) {
  const end = Date.now() + ms;
  for (;;) {
    const hit = pred();
    if (hit || Date.now() > end) return hit;
    await sleep(every);
  }
}

// Counts and prints the checks. A failed check's detail is cut after
// `cutAt` characters of JSON.
export function checker({ cutAt = Infinity } = {}) {
  const c = { passed: 0, failed: 0 };
  const shown = (detail) => {
    const text = JSON.stringify(detail);
    return text && text.length > cutAt ? text.slice(0, cutAt) + '...' : text;
  };
  c.check = (name, ok, detail) => {
    if (ok) c.passed++; else c.failed++;
    console.log(`${ok ? 'PASS' : 'FAIL'} ${name}${ok ? '' : ' :: ' + shown(detail)}`);
  };
  return c;
}

// Children write their standard error (and output) to a log in `artifacts`,
// made if missing. They are stopped last first, so that what the others
// need (an X server, the stand-in) ends after them.
export function processes(artifacts) {
  fs.mkdirSync(artifacts, { recursive: true });
  const children = [];
  const start = (cmd, args, env, logName) => {
    const file = path.join(artifacts, logName);
    fs.writeFileSync(file, '');
    const log = fs.openSync(file, 'a');
    const child = spawn(cmd, args, { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', log] });
    child.output = '';
    child.log = file;
    child.stdout.on('data', (d) => { child.output += d; fs.appendFileSync(file, d); });
    child.exited = new Promise((r) => child.on('exit', (code, signal) => r(code ?? signal)));
    children.push(child);
    return child;
  };
  // A child started otherwise, stopped with the others.
  const track = (child) => { children.push(child); return child; };
  const stopAll = () => {
    for (const c of children.slice().reverse()) if (c.exitCode === null && c.signalCode === null) c.kill('SIGTERM');
  };
  process.on('exit', stopAll);
  return { start, track, stopAll };
}

export function records(file) {
  const read = () => {
    if (!fs.existsSync(file)) return [];
    return fs.readFileSync(file, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l));
  };
  const waitFor = (pred, ms) => until(() => pred(read()), ms);
  return { file, read, waitFor };
}

// The `nth` record of that name (the first by default).
export const named = (name, nth = 0) => (rs) => rs.filter((r) => r.name === name)[nth];

export function xdo(...args) { return execFileSync('xdotool', args.map(String), { encoding: 'utf8' }).trim(); }

function visibleWindows(...which) {
  try { return xdo('search', '--onlyvisible', ...which).split('\n').filter(Boolean); } catch { return []; }
}
// The visible windows of a process.
export const windowsOf = (pid) => visibleWindows('--pid', pid);
// The visible windows whose name matches `title`.
export const windowsNamed = (title) => visibleWindows('--name', title);

// A window's place and size: X, Y, WIDTH and HEIGHT, as numbers.
export function geometryOf(win) {
  return Object.fromEntries(xdo('getwindowgeometry', '--shell', win).split('\n').map((s) => s.split('='))
    .map(([k, v]) => [k, Number(v)]));
}

export function appEnv(home) {
  fs.mkdirSync(path.join(home, 'cache'), { recursive: true });
  return { HOME: home, XDG_DATA_HOME: path.join(home, 'data'), XDG_CACHE_HOME: path.join(home, 'cache'),
           XDG_CONFIG_HOME: path.join(home, 'config'), NO_AT_BRIDGE: '1' };
}

// Clicks at a point of the page shown in the window named `title`, whose
// viewport is `inner` ({width, height}) and centred in the window.
export async function clickInPage(title, inner, x, y) {
  const win = xdo('search', '--onlyvisible', '--name', title).split('\n')[0];
  const g = geometryOf(win);
  const ox = g.X + Math.round((g.WIDTH - inner.width) / 2), oy = g.Y + Math.round((g.HEIGHT - inner.height) / 2);
  xdo('mousemove', '--sync', ox + x, oy + y, 'click', 1);
  await sleep(200);
}

// The apps' web processes may still be writing their caches for a moment
// after the apps ended: the removal tries again for a while.
export function removeWork(work) {
  try { fs.rmSync(work, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 }); }
  catch (e) { console.log(`left ${work}: ${e.message}`); }
}

// Runs a suite's `main`, whose exception is a failed check. Then stops the
// children, prints the counts, removes the work folder (or keeps it after a
// failure, with `keepFailed`) and sets the exit status.
export function run(main, { result, stopAll, work, keepFailed = false }) {
  return main().catch((e) => { result.check('the run completes', false, String(e && e.stack || e)); })
    .finally(() => {
      stopAll();
      console.log(`${result.passed} passed, ${result.failed} failed`);
      if (keepFailed && result.failed) console.log(`kept ${work}`);
      else removeWork(work);
      process.exitCode = result.failed ? 1 : 0;
    });
}
