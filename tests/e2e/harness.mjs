// Shared pieces of the end-to-end suites: options, checks, child processes,
// the stand-in's records, real input through xdotool.
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

export function options(required) {
  const opt = {};
  for (let i = 2; i < process.argv.length; i += 2) opt[process.argv[i].slice(2)] = process.argv[i + 1];
  for (const k of required) {
    if (!opt[k]) { console.error(`missing --${k}`); process.exit(2); }
  }
  if (!process.env.DISPLAY) { console.error('no DISPLAY: run under an X server (scripts/test starts Xvfb)'); process.exit(2); }
  return opt;
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export function checker() {
  const c = { passed: 0, failed: 0 };
  c.check = (name, ok, detail) => {
    if (ok) c.passed++; else c.failed++;
    console.log(`${ok ? 'PASS' : 'FAIL'} ${name}${ok ? '' : ' :: ' + JSON.stringify(detail)}`);
  };
  return c;
}

// Children write their standard error (and output) to a log in `artifacts`.
export function processes(artifacts) {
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
  const stopAll = () => { for (const c of children) if (c.exitCode === null && c.signalCode === null) c.kill('SIGTERM'); };
  process.on('exit', stopAll);
  return { start, stopAll };
}

export function records(file) {
  const read = () => {
    if (!fs.existsSync(file)) return [];
    return fs.readFileSync(file, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l));
  };
  const waitFor = async (pred, ms) => {
    const end = Date.now() + ms;
    for (;;) {
      const hit = pred(read());
      if (hit || Date.now() > end) return hit;
      await sleep(100);
    }
  };
  return { read, waitFor };
}

export const named = (name) => (rs) => rs.find((r) => r.name === name);

export function xdo(...args) { return execFileSync('xdotool', args.map(String), { encoding: 'utf8' }).trim(); }

// The visible windows of a process.
export function windowsOf(pid) {
  try { return xdo('search', '--onlyvisible', '--pid', pid).split('\n').filter(Boolean); } catch { return []; }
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
  const g = Object.fromEntries(xdo('getwindowgeometry', '--shell', win).split('\n').map((s) => s.split('='))
    .map(([k, v]) => [k, Number(v)]));
  const ox = g.X + Math.round((g.WIDTH - inner.width) / 2), oy = g.Y + Math.round((g.HEIGHT - inner.height) / 2);
  xdo('mousemove', '--sync', ox + x, oy + y, 'click', 1);
  await sleep(200);
}
