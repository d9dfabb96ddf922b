// Updates end to end, under the X server in DISPLAY: a temporary
// installation of the twin (cmake --install) checks the stand-in at start,
// shows the download in the page, installs the release (the same app built
// with the next version, signed with the twin's update key) and, after
// "Restart" in the prompt, runs as the new version. A tampered release
// changes nothing.
//
//   node update_e2e.mjs --build DIR --next BIN --version V --next-version V2 \
//     --key SECRET --cert PEM --origin URL --other-port N --artifacts DIR
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { publishRelease } from '../service/publish_release.mjs';

import { appEnv, checker, options, processes, records, run, sleep, windowsNamed, xdo } from './harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const opt = options(['build', 'next', 'version', 'next-version', 'key', 'cert', 'origin', 'other-port', 'artifacts']);

const port = Number(new URL(opt.origin).port);
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'zarvo-update-e2e-'));
const result = checker();
const check = result.check;
const { start, stopAll } = processes(opt.artifacts);
async function stop(child) {
  if (child.exitCode === null) child.kill('SIGTERM');
  await child.exited;
}

const recs = records(path.join(work, 'records.jsonl'));
const windows = () => windowsNamed('^Zarvo Email$');
function folderText(dir) {
  return fs.readdirSync(dir).sort().map((n) => {
    const p = path.join(dir, n);
    return fs.statSync(p).isDirectory() ? `${n}/[${folderText(p)}]` : `${n}:${fs.statSync(p).size}`;
  }).join(',');
}

// The children of `pid` with their state ("Z" for a zombie) and name, as
// /proc lists them.
function children(pid) {
  const out = [];
  for (const name of fs.readdirSync('/proc')) {
    if (!/^[0-9]+$/.test(name)) continue;
    let stat;
    try { stat = fs.readFileSync(`/proc/${name}/stat`, 'utf8'); } catch { continue; }
    // pid (comm) state ppid ...: comm may hold spaces and parentheses.
    const close = stat.lastIndexOf(')');
    const [state, ppid] = stat.slice(close + 2).split(' ');
    if (Number(ppid) === pid) out.push({ pid: Number(name), state, comm: stat.slice(stat.indexOf('(') + 1, close) });
  }
  return out;
}

// The values the page saw, in its own order, as its last report lists them.
const updates = (rs) => {
  const last = rs.filter((r) => r.name === 'update').pop();
  return last ? last.data.values : [];
};
// The page-load handler replays the current value when a load finishes, so
// a value may come twice in a row.
const changes = (values) => values.filter((v, i) => i === 0 || JSON.stringify(v) !== JSON.stringify(values[i - 1]));

async function main() {
  // ---- the installation, as cmake --install lays it out
  const prefix = path.join(work, 'prefix');
  execFileSync('cmake', ['--install', opt.build, '--prefix', prefix], { stdio: 'ignore' });
  const installed = path.join(prefix, 'lib', 'zarvo-email');
  const link = path.join(prefix, 'bin', 'zarvo-email');
  check('cmake --install puts the app in lib/zarvo-email with a link in bin',
    fs.readlinkSync(link) === '../lib/zarvo-email/zarvo-email' && fs.statSync(path.join(installed, 'zarvo-email')).mode & 0o100,
    fs.readdirSync(prefix));

  const serve = path.join(work, 'serve');
  fs.mkdirSync(serve);
  const standin = start('node', [path.join(here, '../service/server.mjs'), '--port', port, '--other-port',
    opt['other-port'], '--cert-out', opt.cert, '--records', recs.file, '--updates', serve,
    '--update-report', '--update-restart'], {}, 'standin.log');
  const end = Date.now() + 15000;
  while (!standin.output.includes('stand-in service on') && Date.now() < end) await sleep(50);
  if (!standin.output.includes('stand-in service on')) throw new Error('the stand-in did not start');

  // ---- a tampered release: the page sees 0, then null; nothing changes
  const release = { installed, executable: opt.next, version: opt['next-version'], key: opt.key, serve,
                    origin: opt.origin };
  publishRelease({ ...release, name: 'tampered', tamper: true });
  const before = folderText(installed);
  const first = start(link, [], appEnv(path.join(work, 'home-tampered')), 'app-tampered.log');
  const nulled = await recs.waitFor((rs) => updates(rs).includes(null), 240000);
  const seen = changes(updates(recs.read()));
  check('a tampered archive: the page sees done 0, then null',
    nulled && JSON.stringify(seen[0]) === JSON.stringify({ version: opt['next-version'], done: 0 }) &&
    seen[seen.length - 1] === null && !seen.some((v) => v && v.done === 1), seen);
  await stop(first);
  check('a tampered archive leaves the installation as it was',
    folderText(installed) === before && fs.readdirSync(path.dirname(installed)).length === 1,
    fs.readdirSync(path.dirname(installed)));

  // ---- the release: progress, install, prompt, restart into it
  fs.writeFileSync(recs.file, '');
  publishRelease({ ...release, name: 'release' });
  const app = start(link, [], appEnv(path.join(work, 'home')), 'app.log');
  // A loaded machine may take minutes.
  const done = await recs.waitFor((rs) => updates(rs).find((v) => v && v.done === 1), 240000);
  const values = changes(updates(recs.read()));
  const dones = values.map((v) => v && v.done);
  const middle = dones.slice(1, -1);
  check('a silent check at start shows done 0, rising whole hundredths up to 0.99, then 1',
    done && dones[0] === 0 && dones[dones.length - 1] === 1 && middle.length <= 99 &&
    middle.every((d, i) => d > 0 && d <= 0.99 && Math.round(d * 100) / 100 === d && (i === 0 || d > middle[i - 1])) &&
    values.every((v) => v && v.version === opt['next-version']), values);
  check('one download of the archive',
    recs.read().filter((r) => r.name === 'update-download' && r.data.path.includes('release')).length === 1,
    recs.read().filter((r) => r.name === 'update-download'));
  check('the new version is in place, the old one kept beside it',
    fs.readFileSync(path.join(installed, 'zarvo-email')).equals(fs.readFileSync(opt.next)) &&
    fs.readdirSync(path.dirname(installed)).some((n) => n.startsWith('.zarvo-email.old-')),
    fs.readdirSync(path.dirname(installed)));

  // The page asks for a check (zarvo:check-updates): the prompt appears.
  let dialog = null;
  for (let i = 0; i < 150 && !dialog; i++) {
    await sleep(100);
    const ws = windows();
    if (ws.length >= 2) dialog = ws[ws.length - 1];
  }
  check('a manual check after the install shows the restart prompt', dialog !== null, windows());
  // The old image's children (the web processes, their sandbox, the helper).
  const before_restart = children(app.pid);
  if (dialog) {
    execFileSync('import', ['-window', dialog, path.join(opt.artifacts, 'restart-prompt.png')]);
    xdo('windowfocus', '--sync', dialog);
    xdo('key', 'Return');  // the first button, "Restart", is the default
  }
  const restarted = await recs.waitFor((rs) => rs.find((r) => r.name === 'update-page' && r.data.desktop === opt['next-version']), 60000);
  check('after "Restart" the installed new version runs and says so in zarvoDesktop',
    restarted && app.exitCode === null, { restarted, exit: app.exitCode });
  // The new image is the same process: the old image's children end once
  // the exec has closed their sockets, and must not stay behind as its
  // children, neither running nor as zombies.
  const kept_of = (list) => list.filter((c) => before_restart.some((b) => b.pid === c.pid));
  let after = children(app.pid);
  for (let i = 0; i < 150 && kept_of(after).length > 0; i++) {
    await sleep(100);
    after = children(app.pid);
  }
  const kept = kept_of(after);
  check('the old image\'s children are gone after the restart, no zombie among the new image\'s',
    before_restart.length > 0 && kept.length === 0 && !after.some((c) => c.state === 'Z'),
    { before: before_restart, after });
  // The new process removes the old folder at its start.
  let leftovers = null;
  for (let i = 0; i < 100; i++) {
    leftovers = fs.readdirSync(path.dirname(installed));
    if (leftovers.length === 1) break;
    await sleep(100);
  }
  check('the next start removes the old version', JSON.stringify(leftovers) === '["zarvo-email"]', leftovers);
  await stop(app);
}

run(main, { result, stopAll, work });
