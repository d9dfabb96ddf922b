// End-to-end checks of where the app lets pages go: downloads, new windows,
// frames and the bridge's sender. The real app (a twin build) against the
// stand-in in its --nav mode, under the X server in DISPLAY; the twin
// records what it would hand to the system's opener in a file instead of
// starting a browser.
//
//   node nav_e2e.mjs --app BIN --second BIN --cert PEM --origin URL \
//                    --other-port N --opener-records FILE --artifacts DIR
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { appEnv, checker, clickInPage, named, options, processes, records, run, sleep, until, windowsOf, xdo } from './harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const opt = options(['app', 'second', 'cert', 'origin', 'other-port', 'opener-records', 'artifacts']);
const origin = new URL(opt.origin);
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'zarvo-nav-e2e-'));
const result = checker();
const check = result.check;
const { start, stopAll } = processes(opt.artifacts);
const recs = records(path.join(work, 'records.jsonl'));
const opened = () => (fs.existsSync(opt['opener-records'])
  ? fs.readFileSync(opt['opener-records'], 'utf8').split('\n').filter(Boolean) : []);

async function main() {
  fs.writeFileSync(opt['opener-records'], '');
  const standin = start('node', [path.join(here, '../service/server.mjs'), '--port', origin.port, '--other-port',
    opt['other-port'], '--cert-out', opt.cert, '--records', recs.file, '--nav'], {}, 'nav-standin.log');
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

  const ready = await recs.waitFor(named('nav-ready'), 20000);
  if (!ready) throw new Error('the navigation page did not get ready');
  const inner = ready.data;
  const title = '^Zarvo Email$';
  const pageId = ready.data.id;
  // The update check the page asked for answers with an alert (this
  // stand-in publishes no release): a dialog of its own, dismissed with its
  // one button before the windows are counted.
  let dialog = null;
  for (let i = 0; i < 100 && !dialog; i++) {
    const ws = windowsOf(app.pid);
    if (ws.length >= 2) dialog = ws[ws.length - 1];
    else await sleep(100);
  }
  if (dialog) {
    xdo('windowfocus', '--sync', dialog);
    xdo('key', 'Return');
    for (let i = 0; i < 50 && windowsOf(app.pid).length > 1; i++) await sleep(100);
  }
  check('the main window is the only window at first', windowsOf(app.pid).length === 1, windowsOf(app.pid));
  const log = () => fs.readFileSync(app.log, 'utf8');
  const snap = await recs.waitFor(named('snap'), 5000);
  check('the page\'s in-page links reach the app: a snapshot, an update check',
    snap && snap.data.jpeg === true && dialog !== null,
    { snap: snap?.data, log: log().split('\n').filter((l) => l.startsWith('[')), dialog });

  // The page itself opens a window on the service's origin (a real
  // window.open after a real click).
  await clickInPage(title, inner, 660, 190);
  const asked = await recs.waitFor(named('popup-asked'), 5000);
  await sleep(3000);
  const popup = named('popup')(recs.read());
  check('window.open of a service page makes no window that could call as "main"; the link goes to the opener',
    asked && asked.data.result === 'null' && !popup && windowsOf(app.pid).length === 1 &&
    count(`${opt.origin}/attack/popup`) === 1,
    { asked: asked?.data, popup: popup?.data, windows: windowsOf(app.pid), opened: opened() });

  // The page's own window.open of an external page.
  await clickInPage(title, inner, 660, 90);
  const o = await recs.waitFor(named('opened'), 5000);
  await sleep(1000);
  check('window.open of an external page: no new window, one call to the opener',
    o && o.data.result === 'null' && windowsOf(app.pid).length === 1 && count('https://external.invalid/opened') === 1,
    { opened: o?.data, windows: windowsOf(app.pid), calls: opened() });

  // A real click on the page's link to another site, one that listens: the
  // link goes to the opener, once, and the site hears nothing of the app.
  const foreign = inner.foreign;
  await clickInPage(title, inner, 660, 260);
  await until(() => count(foreign) > 0, 5000);
  await sleep(1000);
  const reached = recs.read().filter((r) => r.name === 'foreign-connection');
  check('a real click on a link to another site: one call to the opener, no connection to the site',
    foreign && count(foreign) === 1 && reached.length === 0 && windowsOf(app.pid).length === 1,
    { foreign, calls: opened(), connections: reached.length, windows: windowsOf(app.pid) });

  // A cross-origin frame, after a click in it each time, tries its ways out.
  await recs.waitFor(named('frame-ready'), 10000);
  const steps = {};
  // The frame reports each step once, or twice when its first report was
  // cut short by the step's own navigation: wait for each by name.
  const order = ['open-external', 'top-blob', 'top-external', 'self-zarvo', 'self-external'];
  for (let i = 0; i < order.length; i++) {
    const before = Date.now() / 1000;
    await clickInPage(title, inner, 270, 160);
    const got = await recs.waitFor((rs) => rs.find((r) => r.name === 'frame-step' && r.data.step === order[i]), 5000);
    await sleep(2000);
    const beats = recs.read().filter((r) => r.name === 'beat' && r.t > before + 1);
    steps[order[i]] = {
      reported: Boolean(got),
      error: got?.data.error,
      windows: windowsOf(app.pid).length,
      // The page is still there, the same page, and still admitted.
      page: beats.length > 0 && beats.every((b) => b.data.id === pageId && b.data.href === `${opt.origin}/signin` && b.data.admitted),
      calls: opened(),
    };
  }
  execFileSync('import', ['-window', 'root', path.join(opt.artifacts, 'nav-e2e.png')]);
  const st = (k) => (steps[k]?.reported ? steps[k] : {});
  check('the frame\'s window.open of an external page opens no window and goes to the opener',
    st('open-external').windows === 1 && count('https://external.invalid/from-frame-open') === 1 && st('open-external').page, steps);
  check('the frame\'s top navigation to a blob of its own origin does not replace the page',
    st('top-blob').page === true && st('top-blob').windows === 1, steps);
  check('the frame\'s top navigation to an external page goes to the opener; the page stays',
    st('top-external').page === true && count('https://external.invalid/from-frame-top') === 1, steps);
  check('the frame navigating itself to zarvo:restart reaches neither the app nor the opener',
    st('self-zarvo').page === true && !opened().some((u) => u.startsWith('zarvo:')), steps);
  check('the frame navigating itself to an external page reaches neither the app nor the opener',
    st('self-external').page === true && count('https://external.invalid/frame-self') === 0, steps);
  check('nothing else went to the opener', opened().length === 5, opened());
  check('the app never restarted and still runs', app.exitCode === null && app.signalCode === null &&
    !fs.readFileSync(app.log, 'utf8').includes('restart'), null);

  await secondWindow();
}

const count = (u) => opened().filter((x) => x === u).length;

// A view in a second window on the service's origin is decided for its own
// window: refused window "main"'s commands, while the same page in "main"
// is admitted.
async function secondWindow() {
  const second = start(opt.second, [], appEnv(path.join(work, 'second-home')), 'nav-second.log');
  const got = await recs.waitFor((rs) => {
    const both = rs.filter((r) => r.name === 'second');
    return both.length === 2 ? both : null;
  }, 30000);
  second.kill('SIGTERM');
  await second.exited;
  const of = (w) => got?.find((r) => r.data.window === w)?.data;
  const main = of('main'), other = of('second');
  const refused = (r, command) => r && r.ok === false && r.error === `Command ${command} not allowed by ACL`;
  check('the page in window "main" is admitted', main && main.maximized.ok === true && main.buttons.ok === true, main);
  check('the same page in another window is refused window "main"\'s commands',
    other && other.invoke === 'function' && refused(other.maximized, 'is_window_maximized') &&
    refused(other.toggle, 'toggle_window_maximize') && refused(other.buttons, 'window_buttons'), other);
}

run(main, { result, stopAll, work, keepFailed: true });
