// End-to-end check of a meeting recording: the real app (a twin build) under
// the X server in DISPLAY, the throwaway sound server in PULSE_SERVER and
// the stand-in service. The stand-in's meeting page records through the
// bridge while one tone plays into the virtual microphone and another into
// the speaker; this harness checks what reached the stand-in's
// /api/meetings from a recording through a stall of the sound server and
// from one while the app's own process is paused now and then, then closes
// the window during a last recording and answers the quit prompt: "Keep
// recording", then "Stop and quit" while the service fails, with another
// close and Ctrl+Q during the drain.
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
const PAUSED = '5e6f7a8b-9c0d-4e1f-8a2b-3c4d5e6f7a8b';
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

// The samples of a 16-bit PCM WAV piece (wavInfo's layout: data at 44).
function pcm16(bytes) {
  const out = new Float64Array(Math.max(0, (bytes.length - 44) >> 1));
  for (let i = 0; i < out.length; i++) out[i] = bytes.readInt16LE(44 + 2 * i);
  return out;
}

// The power of the `hz` component of x at `rate` (Goertzel), averaged over
// 100-ms blocks, each on its own so that a tone a little off `hz` still
// counts whole: about A*A/2 for a sine of amplitude A at that frequency, as
// much as its whole power.
function tonePower(x, hz, rate) {
  const c = 2 * Math.cos(2 * Math.PI * hz / rate), block = rate / 10;
  let sum = 0, blocks = 0;
  for (let b = 0; b + block <= x.length; b += block, blocks++) {
    let s1 = 0, s2 = 0;
    for (let i = b; i < b + block; i++) { const s0 = x[i] + c * s1 - s2; s2 = s1; s1 = s0; }
    sum += 2 * (s1 * s1 + s2 * s2 - c * s1 * s2) / (block * block);
  }
  return blocks ? sum / blocks : 0;
}

// The mean power of x.
function power(x) {
  let sum = 0;
  for (const v of x) sum += v * v;
  return x.length ? sum / x.length : 0;
}

// Runs of at least `min` samples, as [first, end) sample indexes, where
// `quiet(i)` holds for every i.
function runsWhere(n, min, quiet) {
  const runs = [];
  for (let i = 0; i < n;) {
    if (!quiet(i)) { i++; continue; }
    let j = i;
    while (j < n && quiet(j)) j++;
    if (j - i >= min) runs.push([i, j]);
    i = j;
  }
  return runs;
}

// The samples covered by some window of `size` samples whose RMS is below
// `limit`, as runs [first, end) of at least `size` samples.
function quietWindows(x, size, limit) {
  const sums = new Float64Array(x.length + 1);
  for (let i = 0; i < x.length; i++) sums[i + 1] = sums[i] + x[i] * x[i];
  const covered = new Uint8Array(x.length);
  for (let i = 0; i + size <= x.length; i++) {
    if ((sums[i + size] - sums[i]) / size < limit * limit) covered.fill(1, i, i + size);
  }
  return runsWhere(x.length, size, (i) => covered[i] === 1);
}

// The RMS of every `size`-sample window of x, end to end.
function windowLevels(x, size) {
  const out = [];
  for (let i = 0; i + size <= x.length; i += size) {
    let sum = 0;
    for (let j = i; j < i + size; j++) sum += x[j] * x[j];
    out.push(Math.sqrt(sum / size));
  }
  return out;
}

function tone(name, hz, volume) {
  const file = path.join(work, name);
  execFileSync('sox', ['-n', '-r', '48000', '-c', '1', '-b', '16', file, 'synth', '300', 'sine', String(hz), 'vol', String(volume)]);
  return file;
}

// The app's own process stands still four times during a recording of its
// own, each time for [at, for] ms from the page's start answer; the second
// pause spans the first cut at 15 s. The sound server keeps what it records
// meanwhile and hands it over on resume: the tracks must keep it.
const PAUSES = [[8000, 400], [14800, 500], [22000, 1000], [32000, 3000]];
const RATE = 16000, WINDOW = RATE / 100;  // 10 ms of a piece

async function pausedMeeting(app) {
  const started = (await recs.waitFor(named('paused-started'), 30000))?.data;
  check('a meeting starts for the pauses of the app', started && started.ok === true, started);
  if (!started?.ok) return;
  const zero = started.at + started.ms;
  const done = [];
  for (const [at, ms] of PAUSES) {
    await sleep(Math.max(0, zero + at - Date.now()));
    const from = Date.now();
    process.kill(app.pid, 'SIGSTOP');
    try {
      await sleep(ms);
    } finally {
      process.kill(app.pid, 'SIGCONT');
    }
    done.push([from - zero, Date.now() - zero]);
  }
  check('the app was paused when planned', done.every(([from, to], i) =>
    Math.abs(from - PAUSES[i][0]) <= 100 && to - from >= PAUSES[i][1] && to - from <= PAUSES[i][1] + 100), done);
  const stopped = (await recs.waitFor(named('paused-stopped'), 90000))?.data;
  check('meeting_stop answers after the pauses', stopped && stopped.ok === true, stopped);
  if (!stopped?.ok) return;
  const stopMs = stopped.at - started.at;

  const audio = (await meetingPosts()).filter((p) => p.json?.id === PAUSED && p.json.action === 'audio');
  const measured = {};
  for (const [track, hz, otherHz] of [['you', YOU_HZ, OTHERS_HZ], ['others', OTHERS_HZ, YOU_HZ]]) {
    const pieces = audio.filter((p) => p.json.track === track).sort((a, b) => a.json.startMs - b.json.startMs)
      .map((p) => ({ startMs: p.json.startMs, endMs: p.json.endMs, x: pcm16(Buffer.from(p.json.data, 'base64')) }));
    // The pieces end to end, and where each begins in the whole.
    const offsets = [];
    let total = 0;
    for (const p of pieces) { offsets.push(total); total += p.x.length; }
    const x = new Float64Array(total);
    pieces.forEach((p, k) => x.set(p.x, offsets[k]));
    const msOf = (i) => {
      let k = offsets.length - 1;
      while (k > 0 && offsets[k] > i) k--;
      return pieces[k].startMs + (i - offsets[k]) / (RATE / 1000);
    };
    const asMs = (runs) => runs.map(([i, j]) => [Math.round(msOf(i)), Math.round(msOf(j - 1) + 1000 / RATE)]);
    // The tone's level: the median RMS of its 10-ms windows.
    const levels = windowLevels(x, WINDOW).sort((a, b) => a - b);
    const level = levels.length ? levels[levels.length >> 1] : 0;
    // Silence is a run of 10-ms windows 40 dB below the tone. In "others"
    // the silence put in for sound taken as lost is exact zeros. "you"
    // passes through the echo canceller, which subtracts its estimate of
    // the computer's sound from the microphone; where both tracks were
    // filled at the same moments that estimate was zero too, and the runs
    // of exact zeros in "you" matched the quiet runs to the ms (the
    // measured line shows both). But a filter that has adapted, or a
    // reference whose hole is shifted by the alignment's lag, leaves a
    // residue that is quiet without being zero, which exact zeros would
    // miss. A 10-ms window of a steady tone (six periods or more) is never
    // that quiet, so the RMS finds silence in both tracks alike.
    // Runs that touch either end of the track are shown apart.
    const quiet = quietWindows(x, WINDOW, level / 100);
    const inside = quiet.filter(([i, j]) => i > 0 && j < total);
    measured[track] = {
      level,
      pieces: pieces.map((p) => ({ startMs: p.startMs, endMs: p.endMs, samplesMs: p.x.length / (RATE / 1000),
        own: power(p.x) ? tonePower(p.x, hz, RATE) / power(p.x) : 0,
        other: power(p.x) ? tonePower(p.x, otherHz, RATE) / power(p.x) : 0 })),
      quiet: asMs(inside),
      ends: asMs(quiet.filter((r) => !inside.includes(r))),
      zeros: asMs(runsWhere(total, WINDOW, (i) => x[i] === 0).filter(([i, j]) => i > 0 && j < total)),
    };
  }
  const sum = (runs) => runs.reduce((a, [s, e]) => a + e - s, 0);
  const runsText = (runs) => `${sum(runs)} ms in ${runs.length}${runs.length ? ` (${runs.map((r) => r.join('-')).join(' ')})` : ''}`;
  console.log(`[ measured ] pauses of the app at ${done.map((d) => d.join('-')).join(' ')} ms, stop at ${stopMs} ms; ` +
    'silence inside the tone ' + ['you', 'others'].map((t) => `${t} ${runsText(measured[t].quiet)}, ` +
      `exact zeros ${sum(measured[t].zeros)} ms, at the ends ${runsText(measured[t].ends)}`).join('; '));

  const { you, others } = measured;
  check('through pauses of the app each track keeps its tone',
    [you, others].every((m) => m.level > 1000 && m.pieces.length > 0 &&
      m.pieces.every((p) => p.own > 0.5 && p.other < 0.01)),
    { you: { level: you.level, pieces: you.pieces }, others: { level: others.level, pieces: others.pieces } });
  // The ends count too: the stop waits for the sound made before it.
  check('through pauses of the app neither track has more than 20 ms of silence in all',
    [you, others].every((m) => sum(m.quiet) + sum(m.ends) <= 20),
    { you: [you.quiet, you.ends], others: [others.quiet, others.ends] });
  const lastEnds = [you, others].map((m) => m.pieces.at(-1)?.endMs);
  check('through pauses of the app each track\'s pieces follow one another from 0 and end at the stop',
    [you, others].every((m) => m.pieces.length > 0 && m.pieces[0].startMs === 0 &&
      m.pieces.every((p, i) => (i === 0 || p.startMs === m.pieces[i - 1].endMs) &&
        Math.abs(p.samplesMs - (p.endMs - p.startMs)) <= 1)) &&
      lastEnds.every((e) => Math.abs(e - stopMs) <= 500),
    { stopMs, you: you.pieces.map((p) => [p.startMs, p.endMs, p.samplesMs]),
      others: others.pieces.map((p) => [p.startMs, p.endMs, p.samplesMs]) });
  check('through pauses of the app the two tracks\' pieces start together',
    you.pieces.length === others.pieces.length &&
      you.pieces.every((p, i) => Math.abs(p.startMs - others.pieces[i].startMs) <= 200),
    { you: you.pieces.map((p) => p.startMs), others: others.pieces.map((p) => p.startMs) });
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

  await pausedMeeting(app);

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
