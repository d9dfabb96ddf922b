// A local stand-in of the web service, for development, the demo and the
// end-to-end tests. HTTPS on loopback with a certificate made at start.
//
//   node tests/service/server.mjs --port 47443 --other-port 47444 \
//     --cert-out PATH [--records FILE] [--checks] [--beacon] [--nav] [--start PATH]
//     [--updates DIR [--update-report] [--update-restart]]
//
// The service origin is https://localhost:PORT; https://localhost:OTHER-PORT
// plays another site. The fresh certificate is written to --cert-out, the
// file a twin build of the app trusts. /signin sets the session cookie and
// shows a page that uses the desktop API; with --checks it runs the
// end-to-end checks by itself; with --beacon it reports when it has loaded
// (for the start-up benchmark); with --start it sends /signin on to another
// page of the service once the session cookie is set. Everything the app
// and its pages send to /record is appended to --records, one JSON object a
// line. /api/meetings takes meeting uploads (meetings.mjs); /meetings lists
// what it received. --updates serves update manifests and archives from DIR
// (updates.mjs).
import { randomBytes } from 'node:crypto';
import fs from 'node:fs';
import https from 'node:https';
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { localhostCertificate } from './certificate.mjs';
import { updateRoutes } from './updates.mjs';
import { desktopRoutes } from './desktop.mjs';
import { meetingRoutes } from './meeting_pages.mjs';

import { meetingsRoutes } from './meetings.mjs';
import { codeRoute } from './code.mjs';

import { navRoutes } from './nav_routes.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const args = Object.fromEntries(
  process.argv.slice(2).reduce((acc, a, i, all) => {
    if (a.startsWith('--')) acc.push([a.slice(2), all[i + 1] && !all[i + 1].startsWith('--') ? all[i + 1] : true]);
    return acc;
  }, []));
const port = Number(args.port || 47443);
const otherPort = Number(args['other-port'] || port + 1);
const checks = Boolean(args.checks);
const beacon = Boolean(args.beacon);
// --nav: the navigation and new-window checks (nav_routes.mjs) instead.
const nav = Boolean(args.nav);
const recordsFile = args.records || null;
// --scenario desktop: /signin is the page of the desktop-integration checks.
const scenario = args.scenario || null;
const startPath = typeof args.start === 'string' ? args.start : null;
if (!args['cert-out']) {
  console.error('usage: server.mjs --port P --other-port P2 --cert-out PATH [--records FILE] [--checks]');
  process.exit(2);
}

const { key, cert } = localhostCertificate(args['cert-out']);

function record(entry) {
  if (entry.name === 'update-page') updates.pageLoaded();
  const line = JSON.stringify({ t: Date.now() / 1000, ...entry });
  if (recordsFile) fs.appendFileSync(recordsFile, line + '\n');
  if (process.env.STANDIN_VERBOSE) console.log(line);
}

function cookies(req) {
  const out = {};
  for (const part of (req.headers.cookie || '').split(';')) {
    const eq = part.indexOf('=');
    if (eq > 0) out[part.slice(0, eq).trim()] = part.slice(eq + 1).trim();
  }
  return out;
}

function page(name, replacements = {}) {
  let text = fs.readFileSync(path.join(here, 'pages', name), 'utf8');
  for (const [k, v] of Object.entries(replacements)) text = text.split(k).join(v);
  return text;
}

function send(res, status, body, headers = {}) {
  res.writeHead(status, { 'Cache-Control': 'no-store', 'Content-Length': Buffer.byteLength(body), ...headers });
  res.end(body);
}

// --nav: a site the app must never reach, on a port of its own at
// 127.0.0.1 (another host than "localhost"). It answers nothing and
// records every connection, TLS handshake or not.
let foreign = null;
if (nav) {
  const listener = net.createServer((socket) => {
    record({ port: listener.address().port, name: 'foreign-connection', data: {} });
    socket.destroy();
  });
  foreign = new Promise((resolve) => listener.listen(0, '127.0.0.1', () => resolve(listener.address().port)));
}

// Shared by the IPv4 and IPv6 listeners of the service's port.
const meetings = meetingsRoutes({ record });

const updates = updateRoutes({
  dir: typeof args.updates === 'string' ? args.updates : null,
  record: (entry) => record({ port, ...entry }),
  page: page('updates.js', { '@UPDATE_REPORT@': args['update-report'] ? 'true' : 'false',
                             '@UPDATE_RESTART@': args['update-restart'] ? 'true' : 'false' }),
  holdManifest: Boolean(args['update-report']),
});

function handler(serverPort) {
  const desktop = scenario === 'desktop' ? desktopRoutes({ recordsFile, send }) : null;
  const origin = `https://localhost:${port}`;
  const other = `https://localhost:${otherPort}`;
  const vars = { '@ORIGIN@': origin, '@OTHER@': other, '@CHECKS@': checks ? 'true' : 'false',
                 '@BEACON@': beacon ? 'true' : 'false' };
  const navPages = nav ? navRoutes({ port, otherPort, foreignPort, send }) : null;
  return (req, res) => {
    const url = new URL(req.url, `https://localhost:${serverPort}`);
    const html = { 'Content-Type': 'text/html; charset=utf-8' };
    if (serverPort === port && meetings(req, res, url)) return;
    if (navPages && req.method === 'GET' && navPages(req, res, url, serverPort)) return;
    if (req.method === 'POST' && url.pathname === '/record') {
      let body = '';
      req.on('data', (c) => { body += c; if (body.length > 1e6) req.destroy(); });
      req.on('end', () => {
        let data = null;
        try { data = JSON.parse(body); } catch { return send(res, 400, 'bad json'); }
        record({ port: serverPort, ...data });
        send(res, 204, '');
      });
      return;
    }
    if (desktop && serverPort === port && desktop(req, res, url)) return;
    if (serverPort === port && codeRoute(req, res, url, (e) => record({ port: serverPort, ...e }))) return;
    if (serverPort === port && url.pathname === '/signin') {
      // A signed-in browser keeps its token; a new one gets one.
      const jar = cookies(req);
      const headers = { ...html };
      if (!jar.zarvo_session_token) {
        // Percent-encoded on the wire; the app decodes "%2F" into "/".
        const token = 'tok%2F' + randomBytes(12).toString('hex');
        headers['Set-Cookie'] = `zarvo_session_token=${token}; Path=/; Secure; HttpOnly; SameSite=Lax; Max-Age=2592000`;
        record({ port: serverPort, name: 'session-issued', data: { raw: token, decoded: decodeURIComponent(token) } });
      }
      if (startPath) return send(res, 302, '', { ...headers, Location: startPath });
      return send(res, 200, page('signin.html', vars), headers);
    }
    if (serverPort === port && updates(req, res, url)) return;
    if (meetingRoutes(req, res, url, { serverPort, port, send, page, vars, record })) return;
    if (serverPort === port && url.pathname === '/app') return send(res, 200, page('app.html', vars), html);
    if (serverPort === port && url.pathname === '/download/report.txt') {
      return send(res, 200, 'Meeting notes\nfrom the stand-in service\n', {
        'Content-Type': 'application/octet-stream',
        'Content-Disposition': 'attachment; filename="report.txt"',
      });
    }
    if (url.pathname === '/checks.js') return send(res, 200, page('checks.js', vars), { 'Content-Type': 'text/javascript' });
    if (serverPort === otherPort && url.pathname === '/other') return send(res, 200, page('other.html', vars), html);
    if (serverPort === otherPort && url.pathname === '/frame') return send(res, 200, page('frame.html', vars), html);
    if (url.pathname === '/' && serverPort === port) return send(res, 302, '', { Location: '/signin' });
    send(res, 404, 'not found');
  };
}

// Loopback only: IPv4, and IPv6 where the machine has it ("localhost" may
// resolve to either).
let listening = 0;
const foreignPort = nav ? await foreign : null;
for (const p of [port, otherPort]) {
  https.createServer({ key, cert }, handler(p)).listen(p, '127.0.0.1', () => {
    if (++listening === 2) console.log(`stand-in service on https://localhost:${port} (other site on ${otherPort})`);
  });
  const v6 = https.createServer({ key, cert }, handler(p));
  v6.on('error', () => {});
  v6.listen(p, '::1');
}
for (const sig of ['SIGINT', 'SIGTERM']) process.on(sig, () => process.exit(0));
