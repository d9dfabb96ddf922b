// The stand-in's Code Mode API, and a remote control for the tests that
// drive Code Mode from the service's page.
//
// /api/code (any query) answers what it was sent, as JSON, so that a test
// sees what the helper relayed: { method, path, authorization,
// contentType, body }. "?status=N" answers with status N.
//
// The sign-in page loads /code/remote.js. It adds two demo buttons: a Code
// Mode call, and a preview of a page of a plain-http "development server"
// that the stand-in starts on a free port of 127.0.0.1 on first use. With
// STANDIN_REMOTE=1 in the stand-in's environment, the script also takes
// steps from /code/next (queued by a test with POST /code/steps) and
// reports each result to /record as "code-step".
import http from 'node:http';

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
    if (step.kind === 'click') { document.getElementById(step.target).click(); return { ok: true }; }
    if (step.kind === 'text') return { ok: true, value: document.getElementById(step.target).textContent };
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

let devPort = null;
function devServer() {
  if (devPort) return devPort;
  devPort = new Promise((resolve) => {
    const server = http.createServer((req, res) => {
      const body = '<!doctype html><meta charset="utf-8"><title>Local page</title>' +
        '<body style="margin:0;padding:12px;font:14px sans-serif;background:#fff7d6">' +
        '<b>A local development server</b><p>' + new Date().toLocaleTimeString() + ' · ' +
        req.url.replace(/[<>&"]/g, '') + '</p>';
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8', 'Cache-Control': 'no-store' });
      res.end(body);
    });
    // "localhost" may resolve to either loopback address.
    server.listen(0, '127.0.0.1', () => {
      const port = server.address().port;
      const v6 = http.createServer(server.listeners('request')[0]);
      v6.on('error', () => {});
      v6.listen(port, '::1');
      v6.unref();
      resolve(port);
    });
    server.unref();
  });
  return devPort;
}

const DEMO = (port) => `(function () {
  'use strict';
  if (typeof window.zarvoInvoke !== 'function') return;
  document.addEventListener('DOMContentLoaded', function () {
    var main = document.querySelector('main'), out = document.getElementById('out');
    if (!main || !out) return;
    var box = document.createElement('div');
    box.innerHTML = '<button id="code-call">Code Mode call</button>' +
      '<button id="code-preview">Preview a local page</button><button id="code-hide">Hide the preview</button>' +
      '<div id="code-frame" style="height:120px;margin-top:8px;border:1px dashed #b7c3de"></div>';
    main.appendChild(box);
    function show(label, p) {
      p.then(function (v) { out.textContent = label + ': ' + JSON.stringify(v); },
             function (e) { out.textContent = label + ' failed: ' + e; });
    }
    document.getElementById('code-call').onclick = function () {
      show('code_request', window.zarvoInvoke('code_request', { method: 'POST', path: '/api/code?demo=1',
                                                               body: JSON.stringify({ code: 'print(1)' }) }));
    };
    function place(covered) {
      var r = document.getElementById('code-frame').getBoundingClientRect();
      return window.zarvoInvoke('preview_show', { url: 'http://localhost:${port}/demo', x: r.left, y: r.top,
                                                  width: r.width, height: r.height, covered: covered });
    }
    document.getElementById('code-preview').onclick = function () {
      show('preview_show', place(false));
      window.addEventListener('resize', function () { place(false).catch(function () {}); });
    };
    document.getElementById('code-hide').onclick = function () {
      show('preview_hide', window.zarvoInvoke('preview_hide'));
    };
  });
})();
`;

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
    devServer().then((port) => {
      const text = DEMO(port) + (process.env.STANDIN_REMOTE === '1' ? REMOTE : '');
      res.writeHead(200, { 'Content-Type': 'text/javascript', 'Cache-Control': 'no-store' });
      res.end(text);
    });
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
