// End-to-end checks of the desktop shell: the real app (a twin build that
// talks to the stand-in service) under the X server in DISPLAY. The pages
// of the stand-in drive most checks and report to it; this harness reads
// its records, gives real mouse input with xdotool, takes a screenshot and
// runs the session check across a restart.
//
//   node shell_e2e.mjs --app BIN --session BIN --cert PEM --origin URL \
//                      --other-port N --artifacts DIR
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { appEnv, checker, geometryOf, named, options, processes, records, run, sleep, xdo } from './harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const opt = options(['app', 'session', 'cert', 'origin', 'other-port', 'artifacts']);
const origin = new URL(opt.origin);
const port = Number(origin.port);
const other = `https://localhost:${opt['other-port']}`;
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'zarvo-e2e-'));
const result = checker();
const check = result.check;
const { start, stopAll } = processes(opt.artifacts);
const recs = records(path.join(work, 'records.jsonl'));

async function main() {
  const standin = start('node', [path.join(here, '../service/server.mjs'), '--port', port, '--other-port',
    opt['other-port'], '--cert-out', opt.cert, '--records', recs.file, '--checks'], {}, 'standin.log');
  const end = Date.now() + 15000;
  while (!standin.output.includes('stand-in service on') && Date.now() < end) await sleep(50);
  if (!standin.output.includes('stand-in service on')) throw new Error('the stand-in did not start');

  // ---- the app against the stand-in
  const home = path.join(work, 'home');
  const app = start(opt.app, [], appEnv(home), 'app.log');
  const ready = await recs.waitFor(named('app-ready'), 60000);
  const rs = recs.read();
  const get = (n) => rs.find((r) => r.name === n)?.data;
  for (const e of rs.filter((r) => r.name === 'error')) check('no page script error', false, e.data);

  const g = get('globals');
  check('scripts a, c, d, f, g set their globals in order before the page runs',
    g && JSON.stringify(g.zarvoKeys) === JSON.stringify(['zarvoDesktop', 'zarvoCode', 'zarvoMeetings', 'zarvoNotify', 'zarvoSnapshots']) &&
    g.zarvoDesktop === '0.1.32' && g.zarvoCode === true && g.zarvoMeetings === true && g.zarvoSnapshots === 1 &&
    g.zarvoInvoke === 'function', g);
  check('script e marks the root with the class titlebar', g && g.titlebarClass === true, g);

  const n = get('notification');
  check('script f: the Notification shim queues requests and resolves them in order',
    n && n.before === 'default' && n.pendingPermission === 'default' && n.stillHere === '/signin' &&
    JSON.stringify(n.order) === JSON.stringify(['first:granted', 'second:granted']) && n.events === 1 &&
    n.after === 'granted' && n.made === 'object' &&
    JSON.stringify(n.statics) === JSON.stringify(['length', 'name', 'permission', 'prototype', 'requestPermission']), n);

  const l = get('links');
  const opened = (id) => JSON.stringify(l?.[id]?.opened);
  check('script b: a same-host link navigates untouched', l && l['l-same'].prevented === false && opened('l-same') === '[]', l);
  check('script b: target _blank, another port, mailto and a nested element go through window.open',
    l && ['l-blank', 'l-other', 'l-mail', 'l-nested-span'].every((id) => l[id].prevented === true) &&
    opened('l-blank') === JSON.stringify([[`${opt.origin}/app`, '_blank']]) &&
    opened('l-other') === JSON.stringify([[`${other}/other`, '_blank']]) &&
    opened('l-mail') === JSON.stringify([['mailto:team@example.org', '_blank']]) &&
    opened('l-nested-span') === JSON.stringify([['https://example.org/', '_blank']]), l);
  check('script b: a download link is never touched', l && l['l-download'].prevented === false && opened('l-download') === '[]', l);

  const a = get('access');
  check('a service page is admitted by the real bridge', a && a.admitted.ok === true && a.admitted.value === false, a);
  check('an unknown command is refused by the access table',
    a && a.unknown.error === 'Command no_such_command not allowed by ACL', a);
  check("the opener's command is refused to every page", a && a.opener.error === 'Command open_url not allowed by ACL', a);
  check('a bad argument gets the argument error',
    a && a.badArgs.error === 'invalid args `x` for command `window_buttons`: expected a number', a);
  check('meeting_allowed answers whether the computer sound can be captured',
    a && a.allowed.ok === true && typeof a.allowed.value === 'boolean', a);
  check("the bridge's handler is out of the page's reach and its invoke cannot be replaced",
    a && a.handlerInPageWorld === 'undefined' && a.invokeWritable === 'function', a);

  const f = get('iframe');
  check('a cross-origin frame inside the service page cannot reach the bridge',
    f && f.invoke === 'undefined' && f.handler === 'undefined' && f.desktopGlobal === 'undefined' &&
    f.parentInvoke === 'threw SecurityError' && f.parentEvent === 'threw SecurityError' && f.ownEventAnswered === false, f);

  const d = get('download');
  check('zarvosaved fires with true when a download is saved', d && d.detail === true, d);
  check('the download is saved in the Downloads folder',
    fs.existsSync(path.join(home, 'Downloads', 'report.txt')), fs.existsSync(path.join(home, 'Downloads')) && fs.readdirSync(path.join(home, 'Downloads')));

  const o = get('other');
  check('a page of another origin in the main window is refused with the exact text',
    o && o.desktop === '0.1.32' && o.admitted.error === 'Command is_window_maximized not allowed by ACL' &&
    o.own.error === 'Command meeting_allowed not allowed by ACL', o);

  check('the main window reaches its app page at 1372 x 848', ready && ready.data.width === 1372 && ready.data.height === 848, ready);

  // Script h: the buttons follow the data-studio attribute.
  await recs.waitFor(named('studio-toggled'), 10000);
  const placements = fs.readFileSync(path.join(opt.artifacts, 'app.log'), 'utf8')
    .split('\n').filter((s) => s.startsWith('[window] buttons of main placed for')).map((s) => s.match(/\(([^)]*)\)/)[1]);
  const tail = placements.slice(-3);
  check('script h: window_buttons (18, 30), then (18, 35) with data-studio, then (18, 30) again',
    JSON.stringify(tail) === JSON.stringify(['18, 30', '18, 35', '18, 30']), placements);

  // The sign-in checks asked for the notification permission twice: the
  // app's dialogs are closed without a choice, so that nothing is stored
  // and the window takes input again.
  for (let i = 0; i < 20; i++) {
    const ids = xdo('search', '--onlyvisible', '--name', '^Zarvo Email$').split('\n').filter(Boolean);
    const dialogs = ids.filter((id) => geometryOf(id).WIDTH < 1000);
    if (!dialogs.length) break;
    for (const d of dialogs) {
      try { xdo('windowfocus', '--sync', d); } catch {}
      xdo('key', 'Escape');
    }
    await sleep(300);
  }

  // Script e with real input: the top 28 pixels of the page are the title bar.
  const win = xdo('search', '--onlyvisible', '--name', '^Zarvo Email$').split('\n')
    .find((id) => geometryOf(id).WIDTH >= 1000);
  const g0 = geometryOf(win);
  const inset = { x: Math.round((g0.WIDTH - ready.data.width) / 2), y: Math.round((g0.HEIGHT - ready.data.height) / 2) };
  const press = async (x, y) => {
    const before = recs.read().filter((r) => r.name === 'mousedown').length;
    xdo('mousemove', '--sync', g0.X + inset.x + x, g0.Y + inset.y + y, 'mousedown', 1);
    await sleep(300);
    xdo('mouseup', 1);
    const got = await recs.waitFor((r) => r.filter((x) => x.name === 'mousedown')[before], 5000);
    await sleep(200);
    return got?.data;
  };
  const cases = [[700, 10, true], [700, 27, true], [700, 28, false], [30, 14, false]];
  const seen = [];
  for (const [x, y] of cases) seen.push(await press(x, y));
  check('script e: a press in the top strip (clientY 0-27) is the title bar, not at 28 or on a button',
    cases.every(([x, y, prevented], i) => seen[i] && seen[i].y === y && seen[i].prevented === prevented), seen);

  xdo('mousemove', '--sync', g0.X + inset.x + 800, g0.Y + inset.y + 12, 'mousedown', 1);
  await sleep(600);
  xdo('mousemove', '--sync', g0.X + inset.x + 850, g0.Y + inset.y + 52);
  await sleep(200);
  xdo('mousemove', '--sync', g0.X + inset.x + 900, g0.Y + inset.y + 92);
  await sleep(300);
  xdo('mouseup', 1);
  await sleep(500);
  const g1 = geometryOf(win);
  check('script e: dragging the title bar moves the window', g1.X - g0.X === 100 && g1.Y - g0.Y === 80, { g0, g1 });

  execFileSync('import', ['-window', 'root', path.join(opt.artifacts, 'shell-e2e.png')]);
  check('a screenshot is kept', fs.statSync(path.join(opt.artifacts, 'shell-e2e.png')).size > 1000, null);

  // Quitting saves the window's place; the next start restores it.
  app.kill('SIGTERM');
  await app.exited;
  const state = JSON.parse(fs.readFileSync(path.join(home, 'data', 'email.zarvo.desktop', '.window-state.json'), 'utf8'));
  check('the window state keeps size, position and maximized only',
    JSON.stringify(Object.keys(state.main).sort()) === JSON.stringify(['height', 'maximized', 'width', 'x', 'y']), state);
  const again = start(opt.app, [], appEnv(home), 'app-again.log');
  let restored = null;
  for (let i = 0; i < 100 && !restored; i++) {
    await sleep(100);
    try { restored = xdo('search', '--onlyvisible', '--name', '^Zarvo Email$').split('\n')[0]; } catch { restored = null; }
  }
  await sleep(1000);
  const g2 = restored ? geometryOf(restored) : null;
  check('the next start restores the window where it was left', g2 && g2.X === g1.X && g2.Y === g1.Y, { g1, g2 });
  again.kill('SIGTERM');
  await again.exited;

  // ---- the session token through the real cookie store, across a restart
  const sessionHome = path.join(work, 'session-home');
  const marker = path.join(work, 'restarted');
  const session = start(opt.session, [marker], appEnv(sessionHome), 'session.log');
  // Its exit status: null if a signal ended it.
  const code = await Promise.race([session.exited.then(() => session.exitCode), sleep(60000).then(() => 'timeout')]);
  const issued = recs.read().filter((r) => r.name === 'session-issued').pop()?.data;
  const before = session.output.match(/before restart: (.*)/)?.[1];
  const after = session.output.match(/after restart: (.*)/)?.[1];
  check('helper::session reads the cookie the service set, percent-decoded',
    issued && before === issued.decoded && issued.decoded !== issued.raw, { issued, before });
  check('helper::session still reads it after the app restarted itself', code === 0 && after === before, { code, after });
}

run(main, { result, stopAll, work });
