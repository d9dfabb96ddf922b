// End-to-end checks of the desktop integration: the real app (a twin build)
// against the stand-in's desktop page, on an X server of its own with a
// window manager, under a private D-Bus session bus with a real
// notification daemon. Run it through dbus-run-session:
//
//   dbus-run-session -- node desktop_e2e.mjs --app BIN --cert PEM --origin URL \
//                        --other-port N --artifacts DIR
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { appEnv, checker, named, options, processes, records, run, sleep } from './harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
// The suite starts its own X server.
const opt = options(['app', 'cert', 'origin', 'other-port', 'artifacts'], { display: false });
if (!process.env.DBUS_SESSION_BUS_ADDRESS) { console.error('no session bus: run under dbus-run-session'); process.exit(2); }

const origin = new URL(opt.origin);
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'zarvo-desktop-e2e-'));
const result = checker();
const check = result.check;
const { start, track, stopAll } = processes(opt.artifacts);
const recs = records(path.join(work, 'records.jsonl'));
const setFlag = (name) => fs.writeFileSync(`${recs.file}.flag-${name}`, '');
function x(cmd, ...args) { return execFileSync(cmd, args.map(String), { encoding: 'utf8', env: process.env }).trim(); }
const appLog = () => fs.readFileSync(path.join(opt.artifacts, 'desktop-app.log'), 'utf8');

// A private X server (it picks a free display) with a window manager.
async function startDisplay() {
  const xvfb = track(spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1600x1000x24', '-nolisten', 'tcp'],
    { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] }));
  const display = await new Promise((resolve, reject) => {
    let text = '';
    xvfb.stdio[3].on('data', (d) => { text += d; if (text.includes('\n')) resolve(':' + text.trim()); });
    xvfb.on('exit', () => reject(new Error('Xvfb ended')));
    setTimeout(() => reject(new Error('Xvfb did not start')), 10000);
  });
  process.env.DISPLAY = display;
  start('openbox', ['--sm-disable'], {}, 'openbox.log');
  // The notification daemon, on the private session bus.
  start('dunst', [], {}, 'dunst.log');
  for (let i = 0; i < 50; i++) {
    try { if (x('xprop', '-root', '_NET_SUPPORTING_WM_CHECK').includes('window id')) break; } catch {}
    await sleep(100);
  }
}

function pixel(png, px, py) {
  const out = x('convert', png, '-crop', `1x1+${px}+${py}`, '-depth', '8', 'txt:-');
  const m = out.match(/\((\d+),(\d+),(\d+)/);
  return m ? [Number(m[1]), Number(m[2]), Number(m[3])] : null;
}
const near = (a, b) => a && a.every((v, i) => Math.abs(v - b[i]) <= 40);

async function main() {
  await startDisplay();
  const standin = start('node', [path.join(here, '../service/server.mjs'), '--port', origin.port, '--other-port',
    opt['other-port'], '--cert-out', opt.cert, '--records', recs.file, '--scenario', 'desktop'], {}, 'desktop-standin.log');
  const end = Date.now() + 15000;
  while (!standin.output.includes('stand-in service on') && Date.now() < end) await sleep(50);
  if (!standin.output.includes('stand-in service on')) throw new Error('the stand-in did not start');

  const home = path.join(work, 'home');
  const env = appEnv(home);
  const app = start(opt.app, [], env, 'desktop-app.log');
  const ready = (await recs.waitFor(named('desktop-ready'), 60000))?.data;
  check('the desktop page loads in the app', ready && ready.href === `${opt.origin}/signin`, ready);
  await sleep(500);

  const win = x('xdotool', 'search', '--onlyvisible', '--name', '^Zarvo Email$').split('\n')[0];
  const geometry = () => Object.fromEntries(x('xdotool', 'getwindowgeometry', '--shell', win).split('\n')
    .map((s) => s.split('=')).map(([k, v]) => [k, Number(v)]));
  const g0 = geometry();
  const inset = { x: Math.round((g0.WIDTH - ready.width) / 2), y: Math.round((g0.HEIGHT - ready.height) / 2) };
  const at = (px, py) => [g0.X + inset.x + px, g0.Y + inset.y + py];

  // ---- window buttons where the page asked: (18, 30) puts the 14-pixel
  // buttons at x 18, 38 and 58, their top 23 pixels down.
  const shot = path.join(opt.artifacts, 'desktop-buttons.png');
  x('import', '-window', 'root', shot);
  const colours = [[0xff, 0x5f, 0x57], [0xfe, 0xbc, 0x2e], [0x28, 0xc8, 0x40]];
  const seen = [0, 1, 2].map((i) => pixel(shot, ...at(18 + 20 * i + 7, 23 + 7)));
  const beside = pixel(shot, ...at(18 + 60 + 10, 23 + 7));
  check('a screenshot shows close, minimise and zoom where the page asked',
    seen.every((c, i) => near(c, colours[i])) && near(beside, [255, 255, 255]), { seen, beside });

  // ---- a snapshot of the blue box through the in-page link.
  setFlag('snapshot');
  const snap = (await recs.waitFor(named('snapshot'), 15000))?.data;
  let picture = null;
  if (snap && snap.url.startsWith('data:image/jpeg;base64,')) {
    const file = path.join(opt.artifacts, 'desktop-snapshot.jpg');
    fs.writeFileSync(file, Buffer.from(snap.url.slice('data:image/jpeg;base64,'.length), 'base64'));
    picture = { size: x('identify', '-format', '%m %w %h', file), centre: pixel(file, 32, 32) };
  }
  check('zarvo:snapshot?x=200&y=200&w=8&h=8 calls zarvoSnap with a 64-pixel-wide JPEG of that spot',
    picture && picture.size === 'JPEG 64 64' && near(picture.centre, [0x2b, 0x5c, 0xe6]), { snap: snap?.url?.slice(0, 40), picture });

  // ---- the permission: the page asks, the dialog is accepted, and the
  // notification reaches the daemon.
  setFlag('notify');
  let dialog = null;
  for (let i = 0; i < 100 && !dialog; i++) {
    await sleep(100);
    try {
      dialog = x('xdotool', 'search', '--onlyvisible', '--name', '^Zarvo Email$').split('\n').find((w) => w !== win) || null;
    } catch {}
  }
  if (dialog) {
    // The dialog's first button, Allow, is its default.
    try { x('xdotool', 'windowfocus', '--sync', dialog); } catch {}
    await sleep(200);
    x('xdotool', 'key', 'Return');
  }
  const answer = (await recs.waitFor(named('permission-answer'), 15000))?.data;
  check('Notification.requestPermission() resolves "granted" after the dialog is accepted',
    dialog && answer === 'granted', { dialog, answer });
  check('the answer is kept in the data directory',
    fs.existsSync(path.join(home, 'data', 'email.zarvo.desktop', 'notification-permission')) &&
    fs.readFileSync(path.join(home, 'data', 'email.zarvo.desktop', 'notification-permission'), 'utf8') === 'authorized', null);
  let history = '';
  for (let i = 0; i < 50 && !history.includes('Meeting notes are ready'); i++) {
    await sleep(100);
    try { history = x('dunstctl', 'history'); } catch {}
    // Shown notifications are in history only once closed; count the shown too.
    try { if (x('dunstctl', 'count', 'displayed') !== '0') history += ' displayed ' + x('dunstctl', 'count', 'displayed'); } catch {}
  }
  const daemonLog = fs.readFileSync(path.join(opt.artifacts, 'dunst.log'), 'utf8');
  check('a notification reaches the notification daemon on the private session bus',
    history.includes('displayed') || history.includes('Meeting notes are ready'), { history, daemonLog });

  // ---- minimise: the window is iconified and the page hidden, and its
  // timers keep their pace.
  x('xdotool', 'mousemove', '--sync', ...at(38 + 7, 23 + 7), 'click', '1');
  let state = '';
  for (let i = 0; i < 50 && !state.includes('Iconic'); i++) {
    await sleep(100);
    try { state = x('xprop', '-id', win, 'WM_STATE'); } catch {}
  }
  check('clicking minimise iconifies the window', state.includes('Iconic'), state);
  const timers = (await recs.waitFor(named('hidden-timers'), 15000))?.data;
  // A 10 ms interval runs about 200 times in two seconds; throttled, a
  // hidden page's timers fire about once a second.
  check("a hidden page's timers keep running at full rate",
    timers && timers.state === 'hidden' && timers.ticks >= 120, timers);

  // ---- a second launch hands its link to the running app and ends.
  const second = start(opt.app, ['zarvo-email://signin#abc'], env, 'desktop-second.log');
  // Its exit status: null if a signal ended it.
  const secondCode = await Promise.race([second.exited.then(() => second.exitCode), sleep(20000).then(() => 'timeout')]);
  check('a second launch ends at once, handing its link over', secondCode === 0, secondCode);
  const linked = (await recs.waitFor(named('desktop-ready', 1), 20000))?.data;
  check('the running window goes to /signin?app#abc',
    linked && linked.href === `${opt.origin}/signin?app#abc` && linked.hash === '#abc', linked);
  let visible = '';
  for (let i = 0; i < 50 && !visible; i++) {
    await sleep(100);
    try { visible = x('xdotool', 'search', '--onlyvisible', '--name', '^Zarvo Email$'); } catch {}
  }
  check('the deep link brings the window back', visible.split('\n')[0] === win, visible);
  await sleep(500);

  // ---- the menu bar: Alt shows it; View, then Zoom In, with the mouse.
  try { x('xdotool', 'windowactivate', '--sync', win); } catch { x('xdotool', 'windowfocus', '--sync', win); }
  x('xdotool', 'mousemove', '--sync', ...at(700, 400), 'click', '1');
  await sleep(300);
  x('xdotool', 'key', 'alt');
  let bar = null;
  for (let i = 0; i < 50 && !bar; i++) {
    await sleep(100);
    bar = appLog().split('\n').filter((s) => s.startsWith('[shell] menu bar shown:')).pop();
  }
  const view = bar && bar.match(/View at (\d+),(\d+) (\d+)x(\d+)/);
  check('Alt shows the menu bar below the title strip', view && Number(view[2]) >= 28, bar);
  if (view) {
    const [vx, vy, vw, vh] = view.slice(1).map(Number);
    x('xdotool', 'mousemove', '--sync', g0.X + inset.x + vx + vw / 2, g0.Y + inset.y + vy + vh / 2, 'click', '1');
    await sleep(500);
    // The View menu opens below the bar; Zoom In is its first item.
    x('xdotool', 'mousemove', '--sync', g0.X + inset.x + vx + 30, g0.Y + inset.y + vy + vh + 16);
    await sleep(300);
    x('xdotool', 'click', '1');
  }
  const zoomFile = path.join(home, 'data', 'email.zarvo.desktop', 'zoom-1');
  let zoom = null;
  for (let i = 0; i < 50 && zoom !== '1.1'; i++) {
    await sleep(100);
    zoom = fs.existsSync(zoomFile) ? fs.readFileSync(zoomFile, 'utf8') : null;
  }
  const resized = await recs.waitFor((rs) => rs.find((r) => r.name === 'resized' && r.data.width < ready.width), 5000);
  check('View, Zoom In with the mouse zooms the page and writes the file',
    zoom === '1.1' && resized && Math.abs(resized.data.width - ready.width / 1.1) <= 2, { zoom, resized: resized?.data });

  x('import', '-window', 'root', path.join(opt.artifacts, 'desktop-e2e.png'));
  app.kill('SIGTERM');
  await app.exited;
}

run(main, { result, stopAll, work });
