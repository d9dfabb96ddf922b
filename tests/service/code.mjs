// The stand-in's Code Mode API, and a remote control for the tests that
// drive Code Mode from the service's page.
//
// /api/code (any query) answers what it was sent, as JSON, so that a test
// sees what the helper relayed: { method, path, authorization,
// contentType, body }. "?status=N" answers with status N.
//
// With STANDIN_REMOTE=1 in the stand-in's environment, the sign-in page
// loads /code/remote.js, which takes steps from /code/next (queued by a
// test with POST /code/steps) and reports each result to /record as
// "code-step". Without it the script is empty.
const queue = [];
const waiting = [];

function json(res, status, value) {
  const text = value === undefined ? '' : JSON.stringify(value);
  res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(text),
                          'Cache-Control': 'no-store' });
  res.end(text);
}

function readBody(req, done) {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => done(Buffer.concat(chunks).toString('utf8')));
}

const REMOTE = `(function () {
  'use strict';
  function report(data) {
    return fetch('/record', { method: 'POST', headers: { 'Content-Type': 'application/json' },
                              body: JSON.stringify({ name: 'code-step', page: location.href, data: data }) });
  }
  function settle(p) {
    return p.then(function (v) { return { ok: true, value: v }; },
                  function (e) { return { ok: false, error: String(e) }; });
  }
  function median(xs) { xs = xs.slice().sort(function (a, b) { return a - b; }); return xs[Math.floor(xs.length / 2)]; }
  async function bench(step) {
    var viaApp = [], direct = [];
    for (var i = 0; i < step.rounds; i++) {
      var t0 = performance.now();
      await window.zarvoInvoke('code_request', { method: 'POST', path: step.path, body: step.body });
      var t1 = performance.now();
      var r = await fetch(step.path, { method: 'POST', headers: { 'content-type': 'application/json' }, body: step.body });
      await r.text();
      var t2 = performance.now();
      if (i >= step.warmup) { viaApp.push(t1 - t0); direct.push(t2 - t1); }
    }
    return { viaApp: median(viaApp), direct: median(direct), rounds: viaApp.length };
  }
  async function run(step) {
    if (step.kind === 'invoke') return settle(window.zarvoInvoke(step.command, step.args || {}));
    if (step.kind === 'reload') { setTimeout(function () { location.reload(); }, 50); return { ok: true }; }
    if (step.kind === 'size') return { ok: true, value: { width: innerWidth, height: innerHeight } };
    if (step.kind === 'bench') return { ok: true, value: await bench(step) };
    return { ok: false, error: 'unknown step ' + step.kind };
  }
  async function loop() {
    for (;;) {
      var r;
      try { r = await fetch('/code/next', { cache: 'no-store' }); } catch (e) { return; }
      if (r.status !== 200) continue;
      var step = await r.json();
      var result = await run(step);
      await report({ id: step.id, result: result });
      if (step.kind === 'reload') return;
    }
  }
  if (typeof window.zarvoInvoke === 'function') loop();
})();`;

export function codeRoute(req, res, url, record) {
  if (url.pathname === '/api/code') {
    readBody(req, (body) => {
      const seen = {
        method: req.method,
        path: req.url,
        authorization: req.headers.authorization ?? null,
        contentType: req.headers['content-type'] ?? null,
        body,
      };
      if (!url.searchParams.has('quiet')) record({ name: 'code-api', data: seen });
      json(res, Number(url.searchParams.get('status') || 200), seen);
    });
    return true;
  }
  if (url.pathname === '/code/remote.js') {
    const text = process.env.STANDIN_REMOTE === '1' ? REMOTE : '';
    res.writeHead(200, { 'Content-Type': 'text/javascript', 'Cache-Control': 'no-store' });
    res.end(text);
    return true;
  }
  if (url.pathname === '/code/steps' && req.method === 'POST') {
    readBody(req, (body) => {
      const step = JSON.parse(body);
      const w = waiting.shift();
      if (w) w(step); else queue.push(step);
      json(res, 204);
    });
    return true;
  }
  if (url.pathname === '/code/next') {
    if (queue.length) { json(res, 200, queue.shift()); return true; }
    let done = false;
    const give = (step) => { done = true; clearTimeout(timer); json(res, 200, step); };
    const timer = setTimeout(() => {
      if (done) return;
      const i = waiting.indexOf(give);
      if (i >= 0) waiting.splice(i, 1);
      json(res, 204);
    }, 15000);
    res.on('close', () => {
      if (done) return;
      const i = waiting.indexOf(give);
      if (i >= 0) { waiting.splice(i, 1); clearTimeout(timer); }
    });
    waiting.push(give);
    return true;
  }
  return false;
}
