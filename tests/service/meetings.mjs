// The stand-in's meetings endpoint: POST /api/meetings, where the app uploads
// the pieces of a recording ("audio" actions) and the "end" notice.
//
// Every request is kept in memory, bytes and headers as received, and is
// answered from a script that tests set, else with 200. Routes:
//   POST /api/meetings                      the endpoint itself
//   POST /standin/meetings/script           body: a JSON array of answers, used in
//                                           order, then 200 again. An answer is a status
//                                           (200, 401, 413, 429, 500, 503, ...), "drop"
//                                           (the connection is cut without an answer) or
//                                           {"status": S, "delayMs": D} (a slow answer)
//   POST /standin/meetings/reset            forgets requests and script
//   GET  /standin/meetings/received         JSON: one summary per request
//   GET  /standin/meetings/received/N/body  request N's body, byte for byte
//   GET  /standin/meetings/received/N.wav   the WAV piece of an "audio" request
//   GET  /meetings                          a page listing the received pieces
const MAX_BODY = 16 * 1024 * 1024;
// Bodies of the latest requests only, so that a long demo recording does not
// grow the stand-in without end; summaries are kept for all.
const KEPT_BODIES = 200;

export function meetingsRoutes({ record } = {}) {
  let received = [];
  let script = [];

  function summary(entry) {
    const s = { n: entry.n, t: entry.t, answer: entry.answer, rawHeaders: entry.rawHeaders,
                bytes: entry.body.length };
    try {
      const action = JSON.parse(entry.body.toString('utf8'));
      s.action = action.action;
      s.id = action.id;
      if (action.action === 'audio') {
        s.track = action.track;
        s.startMs = action.startMs;
        s.endMs = action.endMs;
        s.format = action.format;
        s.wavBytes = Buffer.from(action.data || '', 'base64').length;
      }
    } catch {
      s.action = null;  // not JSON
    }
    return s;
  }

  function answer(res, status, body = '', headers = {}) {
    res.writeHead(status, { 'Cache-Control': 'no-store', 'Content-Length': Buffer.byteLength(body),
                            ...headers });
    res.end(body);
  }

  function readBody(req, done) {
    const chunks = [];
    let size = 0;
    req.on('data', (c) => {
      size += c.length;
      if (size > MAX_BODY) { req.destroy(); return; }
      chunks.push(c);
    });
    req.on('end', () => done(Buffer.concat(chunks)));
  }

  function endpoint(req, res) {
    readBody(req, (body) => {
      const next = script.length ? script.shift() : 200;
      const entry = { n: received.length, t: Date.now() / 1000, rawHeaders: req.rawHeaders, body,
                      answer: next };
      entry.summary = summary(entry);
      received.push(entry);
      if (received.length > KEPT_BODIES) received[received.length - 1 - KEPT_BODIES].body = null;
      if (record) {
        const s = entry.summary;
        record({ name: 'meetings', data: { action: s.action, id: s.id, track: s.track,
                                            startMs: s.startMs, endMs: s.endMs, answer: next } });
      }
      if (next === 'drop') { req.socket.destroy(); return; }
      if (typeof next === 'object' && next !== null) {
        setTimeout(() => answer(res, next.status || 200, '{}', { 'Content-Type': 'application/json' }),
                   next.delayMs || 0);
        return;
      }
      answer(res, Number(next), '{}', { 'Content-Type': 'application/json' });
    });
  }

  function listPage() {
    const escape = (v) => String(v ?? '').replace(/[&<>"]/g, (c) => `&#${c.charCodeAt(0)};`);
    const rows = received.map((e) => e.summary).map((s) => `<tr><td>${s.n}</td><td>${escape(s.action)}</td>` +
      `<td>${escape(s.id)}</td><td>${escape(s.track)}</td><td>${escape(s.startMs)}</td>` +
      `<td>${escape(s.endMs)}</td><td>${escape(s.answer === undefined ? '' : JSON.stringify(s.answer))}</td>` +
      `<td>${s.action === 'audio' ? `<a href="/standin/meetings/received/${s.n}.wav">${s.wavBytes} bytes</a>` : ''}</td></tr>`);
    return '<!doctype html><html><head><meta charset="utf-8"><title>Meeting pieces · stand-in</title>' +
      '<style>body{font:14px system-ui,sans-serif;margin:24px}td,th{padding:3px 10px;text-align:left}</style>' +
      '</head><body><h1>Meeting pieces received</h1><table><tr><th>#</th><th>action</th><th>meeting</th>' +
      '<th>track</th><th>startMs</th><th>endMs</th><th>answer</th><th>WAV</th></tr>' +
      rows.join('') + '</table></body></html>';
  }

  // Handles the request when it is one of these routes; false otherwise.
  return function handle(req, res, url) {
    const p = url.pathname;
    if (req.method === 'POST' && p === '/api/meetings') { endpoint(req, res); return true; }
    if (req.method === 'POST' && p === '/standin/meetings/script') {
      readBody(req, (body) => {
        try {
          const list = JSON.parse(body.toString('utf8'));
          if (!Array.isArray(list)) throw new Error('not a list');
          script = list;
          answer(res, 204);
        } catch (e) {
          answer(res, 400, String(e.message));
        }
      });
      return true;
    }
    if (req.method === 'POST' && p === '/standin/meetings/reset') {
      readBody(req, () => { received = []; script = []; answer(res, 204); });
      return true;
    }
    if (req.method === 'GET' && p === '/standin/meetings/received') {
      answer(res, 200, JSON.stringify(received.map((e) => e.summary)), { 'Content-Type': 'application/json' });
      return true;
    }
    let m = /^\/standin\/meetings\/received\/(\d+)\/body$/.exec(p);
    if (req.method === 'GET' && m && received[Number(m[1])]?.body) {
      const body = received[Number(m[1])].body;
      res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': body.length });
      res.end(body);
      return true;
    }
    m = /^\/standin\/meetings\/received\/(\d+)\.wav$/.exec(p);
    if (req.method === 'GET' && m && received[Number(m[1])]?.body) {
      let wav = Buffer.alloc(0);
      try { wav = Buffer.from(JSON.parse(received[Number(m[1])].body.toString('utf8')).data || '', 'base64'); } catch {}
      res.writeHead(200, { 'Content-Type': 'audio/wav', 'Content-Length': wav.length });
      res.end(wav);
      return true;
    }
    if (req.method === 'GET' && p === '/meetings') {
      answer(res, 200, listPage(), { 'Content-Type': 'text/html; charset=utf-8' });
      return true;
    }
    return false;
  };
}
