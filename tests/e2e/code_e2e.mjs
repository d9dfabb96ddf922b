// End-to-end checks of Code Mode: the real app (a twin build) under the X
// server in DISPLAY, its real helper run by the real Node.js, the stand-in
// service and a local development server for the preview. The stand-in's
// sign-in page takes steps from this harness (tests/service/code.mjs) and
// the preview's pages report to the local server.
//
//   node code_e2e.mjs --app BIN --cert PEM --origin URL --other-port N \
//                     --artifacts DIR [--bench ROUNDS]
//
// With --bench it only times code_request against a direct request of the
// page to the same endpoint and prints the medians as JSON.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { appEnv, checker, geometryOf, options, processes, records, removeWork, sleep, until as untilEvery, xdo } from './harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const opt = options(['app', 'cert', 'origin', 'other-port', 'artifacts']);
const benchRounds = opt.bench ? Number(opt.bench) : 0;

const origin = new URL(opt.origin);
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'zarvo-code-e2e-'));
const result = checker();
const check = result.check;
const { start, stopAll } = processes(opt.artifacts);
const recs = records(path.join(work, 'records.jsonl'));
// Every wait here looks again after 50 ms.
const until = (pred, ms) => untilEvery(pred, ms, 50);

// ---- the local development server the preview shows
const reports = [];
const gets = [];
const PREVIEW_PAGE = `<!doctype html><meta charset="utf-8"><title>preview</title>
<body style="margin:0;background:#fe9;font:14px sans-serif">local development server
<script>
var tag = new URLSearchParams(location.search).get('tag');
function report(event, data) {
  return fetch('/report', { method: 'POST', body: JSON.stringify(Object.assign({ tag: tag, event: event,
    href: location.href, width: innerWidth, height: innerHeight, visibility: document.visibilityState }, data || {})) });
}
function settle(p) {
  return p.then(function (v) { return { ok: true, value: v }; }, function (e) { return { ok: false, error: String(e) }; });
}
addEventListener('resize', function () { report('resize'); });
document.addEventListener('visibilitychange', function () { report('visibility'); });
addEventListener('mousedown', function (e) { report('mousedown', { x: e.clientX, y: e.clientY }); });
var invoke = window.zarvoInvoke;
(async function () {
  await report('load', { invoke: typeof invoke });
  if (typeof invoke !== 'function') return;
  if (tag === 'acl' && sessionStorage.getItem('reloaded')) {
    await report('reloaded');
    // The answer often cannot come back: the call closes this very view.
    invoke('preview_hide');
    return;
  }
  if (tag === 'acl' || tag === 'ip') {
    var calls = [['code_request', {}], ['meeting_allowed', {}], ['meeting_keep', {}], ['meeting_start', {}],
                 ['meeting_stop', {}], ['preview_show', {}], ['window_buttons', {}], ['is_window_maximized', {}],
                 ['is_notification_permission_granted', {}], ['notify', { title: 'x' }]];
    var results = {};
    for (var i = 0; i < calls.length; i++) results[calls[i][0]] = await settle(invoke(calls[i][0], calls[i][1]));
    await report('acl', { results: results });
    if (tag === 'acl') {
      sessionStorage.setItem('reloaded', '1');
      await report('reload-called', { result: await settle(invoke('preview_reload')) });
    }
  }
})();
</script>`;
const local = http.createServer((req, res) => {
  const url = new URL(req.url, 'http://localhost');
  if (url.pathname === '/p') {
    gets.push(url.searchParams.get('tag'));
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8', 'Cache-Control': 'no-store' });
    return res.end(PREVIEW_PAGE);
  }
  if (url.pathname === '/report' && req.method === 'POST') {
    let body = '';
    req.on('data', (c) => { body += c; });
    req.on('end', () => { reports.push(JSON.parse(body)); res.writeHead(204); res.end(); });
    return;
  }
  res.writeHead(404);
  res.end();
});
const reported = (tag, event, from = 0) => reports.slice(from).find((r) => r.tag === tag && r.event === event);

// ---- steps for the service's page
let nextId = 0;
const ca = fs.readFileSync.bind(fs);
function post(pathname, value) {
  return new Promise((resolve, reject) => {
    const req = https.request({ host: '127.0.0.1', port: Number(origin.port), path: pathname, method: 'POST',
                                servername: 'localhost', ca: ca(opt.cert), headers: { 'content-type': 'application/json' } },
                              (res) => { res.resume(); res.on('end', resolve); });
    req.on('error', reject);
    req.end(JSON.stringify(value));
  });
}
async function step(kind, fields = {}, ms = 20000) {
  const id = ++nextId;
  await post('/code/steps', { id, kind, ...fields });
  const got = await until(() => recs.read().find((r) => r.name === 'code-step' && r.data.id === id), ms);
  return got ? got.data.result : { ok: false, error: 'no answer to step ' + kind };
}
const invoke = (command, args, ms) => step('invoke', { command, args }, ms);

async function main() {
  const standin = start('node', [path.join(here, '../service/server.mjs'), '--port', origin.port, '--other-port',
    opt['other-port'], '--cert-out', opt.cert, '--records', recs.file], { STANDIN_REMOTE: '1' }, 'code-standin.log');
  await until(() => standin.output.includes('stand-in service on'), 15000);
  if (!standin.output.includes('stand-in service on')) throw new Error('the stand-in did not start');
  await new Promise((r) => local.listen(0, '127.0.0.1', r));
  const lport = local.address().port;
  const v6 = http.createServer(local.listeners('request')[0]);
  v6.on('error', () => {});
  v6.listen(lport, '::1');

  // The app, with a saved page zoom of 1.5; the helper's Node.js trusts the
  // stand-in's certificate.
  const home = path.join(work, 'home');
  const dataDir = path.join(home, 'data', 'email.zarvo.desktop');
  fs.mkdirSync(dataDir, { recursive: true });
  fs.writeFileSync(path.join(dataDir, 'zoom-1'), '1.5');
  start(opt.app, [], { ...appEnv(home), NODE_EXTRA_CA_CERTS: opt.cert }, 'code-app.log');
  const first = await step('size', {}, 60000);
  if (!first.ok) throw new Error('the page took no steps: ' + JSON.stringify(first));
  const issued = recs.read().filter((r) => r.name === 'session-issued').pop()?.data;

  if (benchRounds) {
    await invoke('code_request', { method: 'GET', path: '/api/code?quiet=1' }, 60000);  // starts the helper
    const b = await step('bench', { rounds: benchRounds, warmup: Math.min(20, benchRounds / 10),
                                    path: '/api/code?quiet=1', body: '{"code":"print(1)"}' }, 600000);
    console.log(JSON.stringify({ bench: 'code_request round trip (ms, median)', ...b.value,
                                 added: b.value && b.value.viaApp - b.value.direct }));
    return;
  }

  // ---- code_request from the service's page
  const got = await invoke('code_request', { method: 'GET', path: '/api/code' }, 60000);
  const answer = got.ok && JSON.parse(got.value[1]);
  check('code_request from the service page returns the stand-in\'s answer, relayed with the session',
    got.ok && got.value[0] === 200 && answer.method === 'GET' && answer.path === '/api/code' &&
    issued && answer.authorization === `Bearer ${issued.decoded}`, { got, issued });
  const posted = await invoke('code_request', { method: 'POST', path: '/api/code?status=201', body: '{"a":"\u20ac"}' });
  const postedAnswer = posted.ok && JSON.parse(posted.value[1]);
  check('a POST carries its body and the service\'s status comes back',
    posted.ok && posted.value[0] === 201 && postedAnswer.body === '{"a":"\u20ac"}' &&
    postedAnswer.contentType === 'application/json', posted);
  const refused = await invoke('code_request', { method: 'PUT', path: '/api/code' });
  check('a call outside Code Mode is refused', !refused.ok && refused.error === 'Not a Code Mode call.', refused);

  // ---- the preview, at zoom 1.5
  const size = await step('size');
  const show = (url, rect, covered = false) => invoke('preview_show', { url, ...rect, covered });
  let r = await show('https://localhost:3000/', { x: 0, y: 0, width: 10, height: 10 });
  check('an https preview is refused', !r.ok && r.error === "Previews are this computer's own servers only.", r);
  r = await show('http://evil.com\\@localhost:3000/', { x: 0, y: 0, width: 10, height: 10 });
  check('an address the web reads as another host is refused', !r.ok && r.error === "Previews are this computer's own servers only.", r);

  r = await show(`http://localhost:${lport}/p?tag=a`, { x: 10, y: 20, width: 300, height: 200 });
  const a = await until(() => reported('a', 'load'), 20000);
  check('a preview of a local server shows, with the invoke function, at the zoom-scaled size 450x300',
    r.ok && r.value === null && a && a.width === 450 && a.height === 300 && a.invoke === 'function' &&
    a.visibility === 'visible', { r, a });

  // Its place: a real click 7 px inside its top-left corner, (15, 30) in the window.
  const win = xdo('search', '--onlyvisible', '--name', '^Zarvo Email$').split('\n')[0];
  const g = geometryOf(win);
  const content = { width: Math.round(size.value.width * 1.5), height: Math.round(size.value.height * 1.5) };
  const inset = { x: Math.round((g.WIDTH - content.width) / 2), y: Math.round((g.HEIGHT - content.height) / 2) };
  const before = reports.length;
  xdo('mousemove', '--sync', g.X + inset.x + 15 + 7, g.Y + inset.y + 30 + 7, 'click', 1);
  const click = await until(() => reported('a', 'mousedown', before), 5000);
  // The window's border and the page's rounded CSS size leave a pixel of doubt.
  check('the preview sits at (15, 30) in the window',
    click && Math.abs(click.x - 7) <= 1 && Math.abs(click.y - 7) <= 1, { click, g, size });

  // Reaching past the window's bottom edge, it still paints its visible part.
  r = await show(`http://localhost:${lport}/p?tag=a`, { x: 10, y: size.value.height - 40, width: 300, height: 200 });
  await sleep(1000);
  const shot = path.join(opt.artifacts, 'code-preview-edge.png');
  execFileSync('import', ['-window', 'root', shot]);
  const pixel = execFileSync('convert', [shot, '-crop', `1x1+${g.X + inset.x + 15 + 20}+${g.Y + inset.y +
    Math.round((size.value.height - 40) * 1.5) + 20}`, '-format', '%[hex:p{0,0}]', 'info:-'], { encoding: 'utf8' });
  check('a preview reaching past the window edge paints its visible part', r.ok && /^FFEE99/i.test(pixel), pixel);

  // Same origin, other path: moved and resized, not navigated; covered: hidden.
  const getsBefore = gets.length;
  r = await show(`http://localhost:${lport}/p?tag=b`, { x: 20, y: 20, width: 200, height: 100 }, true);
  const hidden = await until(() => reports.slice(before).find((x) => x.tag === 'a' && x.visibility === 'hidden'), 10000);
  r = await show(`http://localhost:${lport}/p?tag=b`, { x: 20, y: 20, width: 200, height: 100 }, false);
  const shownAgain = await until(() => reports.slice(before).find((x) => x.tag === 'a' && x.visibility === 'visible' &&
    x.width === 300 && x.height === 150), 10000);
  check('covered hides the preview; shown again it has the new size, and the same origin was not reloaded',
    r.ok && hidden && shownAgain && !gets.slice(getsBefore).includes('b'), { hidden, shownAgain, gets, seen: reports.slice(before) });

  // 127.0.0.1 is another origin: the preview navigates, and the table refuses its calls.
  r = await show(`http://127.0.0.1:${lport}/p?tag=ip`, { x: 10, y: 20, width: 300, height: 200 });
  const ip = await until(() => reported('ip', 'acl'), 20000);
  const refusedAll = ip && Object.entries(ip.results).every(([name, v]) => !v.ok && v.error === `Command ${name} not allowed by ACL`);
  check('a preview of 127.0.0.1 shows, while the access table refuses all its calls', r.ok && refusedAll, ip);

  // A localhost page may call the nine commands and the window commands, not the Notifier's.
  r = await show(`http://localhost:${lport}/p?tag=acl`, { x: 10, y: 20, width: 300, height: 200 });
  const acl = await until(() => reported('acl', 'acl'), 20000);
  const res = acl ? acl.results : {};
  const notAcl = (v) => v && !(v.error || '').includes('not allowed by ACL');
  const own = ['code_request', 'meeting_allowed', 'meeting_keep', 'meeting_start', 'meeting_stop', 'preview_show',
               'window_buttons', 'is_window_maximized'];
  // preview_reload reloads it; the reloaded page then calls preview_hide
  // (checked below: the next preview is a new view).
  const reloaded = await until(() => reported('acl', 'reloaded'), 20000);
  await sleep(500);
  // The reload may cut off the page's report of its answer; the reload
  // itself shows that the call was admitted.
  check("the preview's localhost page may call the nine commands and a window command",
    acl && own.every((n) => notAcl(res[n])) && reloaded && gets.filter((t) => t === 'acl').length === 2,
    { res, acl: reports.filter((x) => x.tag === 'acl'), gets });
  check("the preview's localhost page is refused the Notifier's commands",
    res.is_notification_permission_granted?.error === 'Command is_notification_permission_granted not allowed by ACL' &&
    res.notify?.error === 'Command notify not allowed by ACL', res);

  // preview_hide closed it: the next show makes a new view, which loads afresh.
  let n = gets.length;
  r = await show(`http://localhost:${lport}/p?tag=d`, { x: 10, y: 20, width: 300, height: 200 });
  const d = await until(() => gets.slice(n).includes('d') && reported('d', 'load'), 20000);
  check('after preview_hide a new preview loads afresh', r.ok && d, gets);

  // A page load in the main window closes the preview.
  await step('reload');
  await step('size', {}, 30000);
  n = gets.length;
  r = await show(`http://localhost:${lport}/p?tag=e`, { x: 10, y: 20, width: 300, height: 200 });
  const e = await until(() => gets.slice(n).includes('e') && reported('e', 'load'), 20000);
  check('a page load in the main window closed the preview', r.ok && e, gets);

  // The sign-in page's own demo buttons (what scripts/run shows).
  await step('click', { target: 'code-call' });
  let text = '';
  for (let i = 0; i < 100 && !text.startsWith('code_request:'); i++) {
    text = (await step('text', { target: 'out' })).value || '';
    if (!text.startsWith('code_request:')) await sleep(100);
  }
  check('the demo button shows a Code Mode answer from the stand-in', text.startsWith('code_request: [200,'), text);
  await step('click', { target: 'code-preview' });
  for (let i = 0; i < 100 && !text.startsWith('preview_show:'); i++) {
    text = (await step('text', { target: 'out' })).value || '';
    if (!text.startsWith('preview_show:')) await sleep(100);
  }
  check('the demo button shows a preview of a local page', text === 'preview_show: null', text);
  await sleep(4000);
  execFileSync('import', ['-window', 'root', path.join(opt.artifacts, 'code-demo.png')]);
}

main().catch((e) => { check('the run completes', false, String(e && e.stack || e)); })
  .finally(() => {
    stopAll();
    local.close();
    if (!benchRounds) console.log(`${result.passed} passed, ${result.failed} failed`);
    removeWork(work);
    process.exitCode = result.failed ? 1 : 0;
    setTimeout(() => process.exit(process.exitCode), 500).unref();
  });
