// The Code Mode helper. The desktop app starts it with Node.js through the
// user's login shell and relays the page's Code Mode calls through it:
//
//   ZARVO_HELPER=1, ZARVO_HELPER_SCRIPT (this file), ZARVO_HELPER_KEY (a
//   secret made anew at every launch of the app), ZARVO_API (the service
//   origin) come in the environment.
//
// It listens on 127.0.0.1 at a port the system picks and writes
// {"port":N} as its first line of output, or {"error":"..."} when it cannot
// serve. Each request is HTTP/1.0 (RFC 1945) with the headers x-helper-key
// and x-zarvo-session; it is relayed to ZARVO_API plus the request's path
// with the session as a bearer token, and answered with the service's
// status and body. It ends when its standard input closes, which is when
// the app ends.
//
// No dependencies, and written so that an older Node.js can still read it
// far enough to say that it is too old.
'use strict';

var http = require('http');
var crypto = require('crypto');

var NEEDED_MAJOR = 18;
var BODY_LIMIT = 32 * 1024 * 1024;
var RELAY_LIMIT_MS = 110 * 1000; // the app waits 120 s for the whole exchange

function say(value) {
  process.stdout.write(JSON.stringify(value) + '\n');
}

function refuse(text) {
  say({ error: text });
  process.exit(0);
}

// The app closing our input means the app has ended.
process.stdin.on('end', function () { process.exit(0); });
process.stdin.on('error', function () { process.exit(0); });
process.stdin.resume();

var major = Number(String(process.versions.node).split('.')[0]);
if (!(major >= NEEDED_MAJOR)) refuse('Code Mode needs Node.js ' + NEEDED_MAJOR + ' or later.');

var api = process.env.ZARVO_API || '';
var key = process.env.ZARVO_HELPER_KEY || '';
if (!/^https?:\/\/[^/?#]+$/.test(api)) refuse('The Code Mode helper was started without the service address.');
if (!key) refuse('The Code Mode helper was started without its key.');

function digest(text) {
  return crypto.createHash('sha256').update(String(text), 'latin1').digest();
}
var keyDigest = digest(key);

// Same length digests, compared in constant time: neither the key nor its
// length leaks through timing.
function keyMatches(given) {
  return typeof given === 'string' && crypto.timingSafeEqual(digest(given), keyDigest);
}

function isCodePath(target) {
  return target === '/api/code' || target.indexOf('/api/code?') === 0;
}

// One HTTP/1.0 answer, written as is, then the connection closes.
function answer(req, status, type, body) {
  var bytes = Buffer.isBuffer(body) ? body : Buffer.from(String(body), 'utf8');
  var reason = (http.STATUS_CODES[status] || '').replace(/[^\x20-\x7e]/g, '');
  var head = 'HTTP/1.0 ' + status + ' ' + reason + '\r\n' +
    'content-type: ' + type + '\r\n' +
    'content-length: ' + bytes.length + '\r\n' +
    'connection: close\r\n\r\n';
  var socket = req.socket;
  if (!socket || socket.destroyed) return;
  socket.end(Buffer.concat([Buffer.from(head, 'latin1'), bytes]));
}

function plain(req, status, text) {
  answer(req, status, 'text/plain; charset=utf-8', text + '\n');
}

var server = http.createServer(function (req, res) {
  var port = server.address().port;
  // DNS rebinding: a page of another site that resolves to 127.0.0.1 still
  // names its own host.
  var host = req.headers.host;
  if (host !== '127.0.0.1' && host !== '127.0.0.1:' + port) return plain(req, 403, 'Forbidden');
  if (!keyMatches(req.headers['x-helper-key'])) return plain(req, 401, 'Unauthorized');
  if (!isCodePath(req.url)) return plain(req, 404, 'Not found');
  if (req.method !== 'GET' && req.method !== 'POST') return plain(req, 405, 'Method not allowed');

  var chunks = [];
  var size = 0;
  var tooLarge = false;
  req.on('data', function (chunk) {
    size += chunk.length;
    if (size > BODY_LIMIT) tooLarge = true;
    else chunks.push(chunk);
  });
  req.on('end', function () {
    if (tooLarge) return plain(req, 413, 'Payload too large');
    relay(req, Buffer.concat(chunks));
  });
  res.on('error', function () {});
});

function relay(req, body) {
  var session = req.headers['x-zarvo-session'] || '';
  var headers = { 'content-type': 'application/json' };
  if (session) headers.authorization = 'Bearer ' + session;
  var options = { method: req.method, headers: headers, redirect: 'manual' };
  if (req.method === 'POST') options.body = body;
  if (typeof AbortSignal !== 'undefined' && AbortSignal.timeout) options.signal = AbortSignal.timeout(RELAY_LIMIT_MS);
  fetch(api + req.url, options)
    .then(function (r) {
      return r.arrayBuffer().then(function (bytes) {
        answer(req, r.status, r.headers.get('content-type') || 'application/octet-stream', Buffer.from(bytes));
      });
    })
    .catch(function (err) {
      var why = err && err.cause && err.cause.message ? err.cause.message : String(err && err.message || err);
      plain(req, 502, 'The Code Mode service could not be reached: ' + why);
    });
}

server.on('clientError', function (err, socket) {
  if (socket.writable) socket.end('HTTP/1.0 400 Bad Request\r\nconnection: close\r\n\r\n');
});
server.on('error', function (err) {
  refuse('The Code Mode helper could not listen: ' + (err && err.message || err));
});
server.listen(0, '127.0.0.1', function () {
  say({ port: server.address().port });
});
