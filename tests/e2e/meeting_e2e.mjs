// End-to-end check of a meeting recording: the real app (a twin build) under
// the X server in DISPLAY, the throwaway sound server in PULSE_SERVER and
// the stand-in service. The stand-in's meeting page records through the
// bridge while one tone plays into the virtual microphone and another into
// the speaker; this harness checks what reached the stand-in's
// /api/meetings, then closes the window during a second recording and
// answers the quit prompt: "Keep recording", then "Stop and quit" while the
// service fails, with another close and Ctrl+Q during the drain.
//
//   node meeting_e2e.mjs --app BIN --close BIN --cert PEM --origin URL \
//                        --other-port N --artifacts DIR
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { appEnv, checker, named, options, processes, records, sleep, until, windowsNamed, xdo } from './harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const opt = options(['app', 'close', 'cert', 'origin', 'other-port', 'artifacts']);
if (!process.env.PULSE_SERVER) { console.error('no PULSE_SERVER: run through CTest, which starts the test sound server'); process.exit(2); }
// The throwaway server's folder holds its pid (scripts/pulse-server).
const pulseDir = process.env.PULSE_SERVER.replace(/^unix:/, '').replace(/\/run\/pulse\/native$/, '');

const FIRST = '0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d', SECOND = 'ABCDEF01-2345-6789-abcd-ef0123456789';
// The tones: apart by more than an octave, so that each track's own tone
// stands out from the other's in its pieces.
const YOU_HZ = 600, OTHERS_HZ = 1000;
const origin = new URL(opt.origin);
const port = Number(origin.port);
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'zarvo-meeting-e2e-'));
// A failed check shows at most 2000 characters of its detail.
const result = checker({ cutAt: 2000 });
const check = result.check;
const { start, stopAll } = processes(opt.artifacts);
const recs = records(path.join(work, 'records.jsonl'));
// xdotool for a dialog that may be gone already: a failure is no error.
function xdoQuiet(...args) {
  try { xdo(...args); } catch {}
}

// The requests the stand-in's /api/meetings received, oldest first:
// { t, headers (lower-case names), body (text, byte for byte), json }.
function standin(pathname) {
  return new Promise((resolve, reject) => {
    https.get({ host: 'localhost', port, path: pathname, ca: fs.readFileSync(opt.cert) }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve(Buffer.concat(chunks)));
    }).on('error', reject);
  });
}
function control(pathname, body) {
  return new Promise((resolve, reject) => {
    const req = https.request({ host: 'localhost', port, path: pathname, method: 'POST', ca: fs.readFileSync(opt.cert) }, (res) => {
      res.resume();
      res.on('end', () => (res.statusCode < 300 ? resolve() : reject(new Error(`${pathname}: ${res.statusCode}`))));
    });
    req.on('error', reject);
    req.end(body);
  });
}
// One summary per request, with the stand-in's answer (meetings.mjs).
async function meetingSummaries() {
  return JSON.parse((await standin('/standin/meetings/received')).toString('utf8'));
}
async function meetingPosts() {
  const list = await meetingSummaries();
  const out = [];
  for (const s of list) {
    const headers = {};
    for (let i = 0; i + 1 < s.rawHeaders.length; i += 2) headers[s.rawHeaders[i].toLowerCase()] = s.rawHeaders[i + 1];
    const body = (await standin(`/standin/meetings/received/${s.n}/body`)).toString('utf8');
    let json = null;
    try { json = JSON.parse(body); } catch {}
    out.push({ t: s.t, headers, body, json });
  }
  return out;
}

// A WAV file's format and length, from its RIFF header (PCM only).
function wavInfo(bytes) {
  if (bytes.length < 44 || bytes.toString('ascii', 0, 4) !== 'RIFF' || bytes.toString('ascii', 8, 12) !== 'WAVE') return null;
  if (bytes.toString('ascii', 12, 16) !== 'fmt ' || bytes.toString('ascii', 36, 40) !== 'data') return null;
  return { format: bytes.readUInt16LE(20), channels: bytes.readUInt16LE(22), rate: bytes.readUInt32LE(24),
           bits: bytes.readUInt16LE(34), riffSize: bytes.readUInt32LE(4), dataSize: bytes.readUInt32LE(40),
           length: bytes.length };
}

function tone(name, hz, volume) {
  const file = path.join(work, name);
  execFileSync('sox', ['-n', '-r', '48000', '-c', '1', '-b', '16', file, 'synth', '300', 'sine', String(hz), 'vol', String(volume)]);
  return file;
}

async function main() {
  const standin = start('node', [path.join(here, '../service/server.mjs'), '--port', port, '--other-port',
    opt['other-port'], '--cert-out', opt.cert, '--records', recs.file, '--start', '/meeting?auto'], {}, 'meeting-standin.log');
  const up = Date.now() + 15000;
  while (!standin.output.includes('stand-in service on') && Date.now() < up) await sleep(50);
  if (!standin.output.includes('stand-in service on')) throw new Error('the stand-in did not start');

  // Someone speaks into the microphone; the computer plays the others.
  start('paplay', ['-d', 'mic_feed', tone('you.wav', YOU_HZ, 0.3)], {}, 'meeting-tone-you.log');
  start('paplay', ['-d', 'speaker', tone('others.wav', OTHERS_HZ, 0.2)], {}, 'meeting-tone-others.log');

  const home = path.join(work, 'home');
  const app = start(opt.app, [], appEnv(home), 'meeting-app.log');

  const data = async (name, ms) => (await recs.waitFor(named(name), ms))?.data;
  const badId = await data('bad-id', 60000);
  check('a bad id gets "Not a meeting."', badId && badId.ok === false && badId.error === 'Not a meeting.', badId);
  const noSession = await data('no-session', 10000);
  check('without a session the page gets "Sign in again, then try."',
    noSession && noSession.ok === false && noSession.error === 'Sign in again, then try.', noSession);
  const allowed = await data('allowed', 10000);
  check('meeting_allowed answers true with a sound server', allowed && allowed.ok && allowed.value === true, allowed);
  const started = await data('first-started', 30000);
  check('meeting_start records through the bridge', started && started.ok === true && started.value === null, started);
  const same = await data('same-again', 10000);
  check('starting the same meeting again answers at once', same && same.ok === true && same.ms < 1000, same);

  // The sound server stands still for 20 s from 8 s into the meeting, over
  // its first cut; the page stops the meeting about 5 s after it resumed.
  const pulsePid = Number(fs.readFileSync(path.join(pulseDir, 'daemon.pid'), 'utf8'));
  let frozenAt = null, resumedAt = null;
  if (started?.at) {
    await sleep(Math.max(0, started.at + 8000 - Date.now()));
    frozenAt = Date.now();
    process.kill(pulsePid, 'SIGSTOP');
    try {
      await sleep(20000);
    } finally {
      process.kill(pulsePid, 'SIGCONT');
      resumedAt = Date.now();
    }
  }

  const stoppedRec = await recs.waitFor(named('first-stopped'), 90000);
  const stopped = stoppedRec?.data;
  check('meeting_stop answers after the drain', stopped && stopped.ok === true && stopped.value === null, stopped);

  let rs = recs.read();
  const token = rs.filter((r) => r.name === 'session-issued').at(-1)?.data.decoded;
  const eventRecs = rs.filter((r) => r.name === 'meeting-events' && (!stoppedRec || r.t <= stoppedRec.t));
  const seen = eventRecs.at(-1)?.data.seen || 0;
  check('"zarvomeeting" events arrive about twenty a second', seen >= 20 * 25, seen);
  const details = eventRecs.flatMap((r) => r.data.latest);
  check('each event carries the two meters and the warning, keys in byte order',
    details.length > 0 && details.every((d) => JSON.stringify(Object.keys(d)) === '["others","warning","you"]' &&
      d.you >= 0 && d.you <= 1 && d.others >= 0 && d.others <= 1), details.slice(0, 5));
  const loudest = Math.max(0, ...eventRecs.map((r) => r.data.loudestYou));
  check('the tone into the microphone moves the "you" meter', loudest > 0.5, loudest);

  const posts = await meetingPosts();
  const first = posts.filter((p) => p.json?.id === FIRST);
  const audio = first.filter((p) => p.json.action === 'audio');
  check('pieces of both tracks reach the service', ['you', 'others'].every((t) => audio.some((p) => p.json.track === t)),
    audio.map((p) => [p.json.track, p.json.startMs, p.json.endMs]));
  const bad = audio.filter((p) => {
    const w = wavInfo(Buffer.from(p.json.data, 'base64'));
    return !w || w.format !== 1 || w.channels !== 1 || w.rate !== 16000 || w.bits !== 16 ||
      w.riffSize !== w.length - 8 || w.dataSize !== w.length - 44 || p.json.format !== 'wav' ||
      !Number.isInteger(p.json.startMs) || !Number.isInteger(p.json.endMs) || p.json.endMs <= p.json.startMs;
  });
  check('every piece is a 16-kHz mono 16-bit WAV with startMs and endMs', audio.length > 0 && bad.length === 0,
    bad.map((p) => ({ ...p.json, data: p.json.data.slice(0, 80) })));
  check('every piece carries the session token as its bearer token',
    token && first.length > 0 && first.every((p) => p.headers.authorization === `Bearer ${token}`), [token, first.map((p) => p.headers.authorization)]);
  check('the body lists its keys in byte order, "/" unescaped',
    audio.length > 0 && audio.every((p) => p.body.startsWith('{"action":"audio","data":"') && p.body.endsWith(`"track":"${p.json.track}"}`) &&
      !p.body.includes('\\/')), audio.map((p) => p.body.slice(0, 40)));
  const youStarts = audio.filter((p) => p.json.track === 'you').map((p) => p.json.startMs);
  check('pieces of one track come in order', youStarts.every((s, i) => i === 0 || s > youStarts[i - 1]), youStarts);
  check('meeting_stop drains: the final piece arrived before it answered, nothing after',
    stoppedRec && audio.length >= 3 && audio.every((p) => p.t <= stoppedRec.t) && !first.some((p) => p.json.action === 'end'),
    audio.map((p) => [p.json.track, p.t, stoppedRec?.t]));
  // Through the stall, each track's pieces follow one another from 0 up to
  // the stop; the only hole allowed is a chunk left out as silent, which
  // only the stall can make. Both tracks end at the stop, in step.
  const wallMs = stopped && started ? stopped.at - started.at : NaN;
  const quiet = [frozenAt - started?.at - 300, resumedAt - started?.at + 300];
  const tracks = Object.fromEntries(['you', 'others'].map((t) => [t, audio.filter((p) => p.json.track === t)
    .map((p) => [p.json.startMs, p.json.endMs]).sort((a, b) => a[0] - b[0])]));
  const whole = (pieces) => pieces.length > 0 && pieces[0][0] === 0 && pieces.every((p, i) => i === 0 ||
    p[0] === pieces[i - 1][1] || (pieces[i - 1][1] >= quiet[0] && p[0] <= quiet[1] && p[0] > pieces[i - 1][1]));
  const lastEnds = ['you', 'others'].map((t) => tracks[t].at(-1)?.[1]);
  console.log(`[ measured ] a 20-s stall from ${quiet[0] + 300} ms, stop at ${wallMs} ms: ` +
    ['you', 'others'].map((t) => `${t} ${tracks[t].map((p) => p.join('-')).join(' ')}`).join('; '));
  check('through a 20-s stall each track is whole and ends at the stop',
    ['you', 'others'].every((t) => whole(tracks[t])) && lastEnds.every((e) => Math.abs(e - wallMs) <= 500),
    { wallMs, quiet, tracks });
  check('through a 20-s stall the two tracks stay in step',
    tracks.you.length === tracks.others.length && Math.abs(lastEnds[0] - lastEnds[1]) <= 200 &&
      tracks.you.every((p, i) => Math.abs(p[0] - tracks.others[i][0]) <= 200),
    { tracks });

  const second = await data('second-started', 30000);
  check('a second meeting starts', second && second.ok === true, second);
  await sleep(4000);

  // Closing the window during a recording asks first.
  const main = windowsNamed('^Zarvo Email$');
  const prompt = async () => {
    const end = Date.now() + 10000;
    for (;;) {
      const dialogs = windowsNamed('^Zarvo Email$').filter((w) => !main.includes(w));
      if (dialogs.length || Date.now() > end) return dialogs[0];
      await sleep(100);
    }
  };
  execFileSync(opt.close, [main[0]]);
  let dialog = await prompt();
  check('closing the window during a recording shows the prompt', main.length === 1 && dialog, { main, dialog });
  if (dialog) {
    fs.writeFileSync(path.join(opt.artifacts, 'meeting-prompt.png'), execFileSync('import', ['-window', 'root', 'png:-']));
    xdoQuiet('windowfocus', '--sync', dialog);
    xdoQuiet('key', '--window', dialog, 'Right');
    xdoQuiet('key', '--window', dialog, 'space');
  }
  const before = recs.read().filter((r) => r.name === 'meeting-events').at(-1)?.data.seen || 0;
  await sleep(3000);
  const after = recs.read().filter((r) => r.name === 'meeting-events').at(-1)?.data.seen || 0;
  check('"Keep recording" keeps the window and the recording',
    app.exitCode === null && windowsNamed('^Zarvo Email$').length === 1 && after > before + 20 &&
      !(await meetingPosts()).some((p) => p.json?.action === 'end'), { exit: app.exitCode, before, after });

  // Past the first cut, so that pieces went out before the quit as well.
  await until(() => recs.read().some((r) => r.name === 'meetings' && r.data.id === SECOND && r.data.action === 'audio'), 30000);
  // From now on the service fails: the last pieces drain through retries
  // every 5 s, and the user closes again meanwhile.
  const failures = 6;
  await control('/standin/meetings/script', JSON.stringify(Array(failures).fill(500)));
  execFileSync(opt.close, [main[0]]);
  dialog = await prompt();
  check('a second close request asks again', Boolean(dialog), dialog);
  if (dialog) {
    xdoQuiet('windowfocus', '--sync', dialog);
    xdoQuiet('key', '--window', dialog, 'Return');  // the first button, "Stop and quit"
  }
  const quitAt = Date.now() / 1000;
  await sleep(5000);
  fs.writeFileSync(path.join(opt.artifacts, 'meeting-quitting.png'), execFileSync('import', ['-window', 'root', 'png:-']));
  // Ctrl+Q (as the menu's Quit) asks every window to close; then the
  // window's own close. Each leaves the app, its window and the drain alone.
  const drained = () => recs.read().filter((r) => r.name === 'meetings' && r.data.id === SECOND);
  const stays = (what) => check(`${what} during the drain keeps the app and its window, without a prompt`,
    app.exitCode === null && app.signalCode === null && windowsNamed('^Zarvo Email$').length === 1 &&
      !drained().some((r) => r.data.action === 'end'),
    { exit: app.exitCode, signal: app.signalCode, windows: windowsNamed('^Zarvo Email$'), posts: drained().map((r) => r.data) });
  xdoQuiet('windowfocus', '--sync', main[0]);
  xdoQuiet('key', 'ctrl+q');
  await sleep(3000);
  stays('Ctrl+Q');
  const closedAgainAt = Date.now() / 1000;
  try { execFileSync(opt.close, [main[0]]); } catch {}  // the window may be gone
  await sleep(3000);
  stays('a close');
  const code = await Promise.race([app.exited, sleep(120000).then(() => 'still running')]);
  check('"Stop and quit" exits with status 0 once the drain is over', code === 0, code);
  rs = recs.read();
  const secondPosts = (await meetingPosts()).filter((p) => p.json?.id === SECOND);
  const ends = secondPosts.filter((p) => p.json.action === 'end');
  const lastAudio = secondPosts.map((p) => p.json.action).lastIndexOf('audio');
  check('"Stop and quit" posts "end" once, after every "audio"',
    ends.length === 1 && lastAudio >= 0 && lastAudio < secondPosts.indexOf(ends[0]) &&
      ends[0].body === `{"action":"end","id":"${SECOND}"}` && ends[0].headers.authorization === `Bearer ${token}` &&
      secondPosts.at(-1) === ends[0],
    secondPosts.map((p) => [p.json.action, p.json.track]));
  // Every piece reached the service: the failed ones later with 200, each
  // track without a hole up to the stop.
  const answers = (await meetingSummaries()).filter((r) => r.id === SECOND && r.action === 'audio');
  const failed = answers.filter((r) => r.answer === 500);
  const taken = answers.filter((r) => r.answer === 200);
  const holes = ['you', 'others'].flatMap((track) => {
    const mine = taken.filter((r) => r.track === track).sort((a, b) => a.startMs - b.startMs);
    return mine.filter((r, i) => i > 0 && r.startMs !== mine[i - 1].endMs).map((r) => [track, r.startMs]);
  });
  check('the drain outlasted the second close, then every piece arrived',
    failed.length === failures && failed.some((r) => r.t > closedAgainAt) &&
      failed.every((f) => taken.some((r) => r.track === f.track && r.startMs === f.startMs && r.t > f.t)) &&
      ['you', 'others'].every((t) => taken.filter((r) => r.track === t).length >= 2) && holes.length === 0,
    { quitAt, closedAgainAt, answers: answers.map((r) => [r.track, r.startMs, r.endMs, r.answer, r.t]), holes });
  const log = fs.readFileSync(path.join(opt.artifacts, 'meeting-app.log'), 'utf8');
  check('no token in the app log', token && !log.includes(token), null);
}

main().then(() => {
  console.log(`${result.passed} passed, ${result.failed} failed`);
  stopAll();
  fs.rmSync(work, { recursive: true, force: true });
  process.exit(result.failed ? 1 : 0);
}, (e) => {
  console.log(`FAIL ${e.stack || e}`);
  stopAll();
  process.exit(1);
});
