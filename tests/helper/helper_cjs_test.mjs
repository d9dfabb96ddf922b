// The helper script run by the real Node.js against the stand-in's Code Mode
// API over real HTTPS on loopback. Requests are written byte for byte as the
// app writes them (HTTP/1.0, one connection each).
//
//   node helper_cjs_test.mjs --script resources/helper.cjs
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import https from 'node:https';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { codeRoute } from '../service/code.mjs';

const script = process.argv[process.argv.indexOf('--script') + 1];
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'zarvo-helper-cjs-'));
let failed = 0;
function check(name, ok, detail) {
  if (!ok) failed++;
  console.log(`${ok ? 'PASS' : 'FAIL'} ${name}${ok ? '' : ' :: ' + JSON.stringify(detail)}`);
}

execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1',
  '-nodes', '-keyout', path.join(work, 'key.pem'), '-out', path.join(work, 'cert.pem'), '-days', '1',
  '-subj', '/CN=localhost', '-addext', 'subjectAltName=DNS:localhost,IP:127.0.0.1'], { stdio: 'ignore' });
const seen = [];
const api = https.createServer({ key: fs.readFileSync(path.join(work, 'key.pem')),
                                 cert: fs.readFileSync(path.join(work, 'cert.pem')) }, (req, res) => {
  const url = new URL(req.url, 'https://127.0.0.1');
  if (!codeRoute(req, res, url, (e) => seen.push(e.data))) { res.writeHead(404); res.end(); }
});
await new Promise((r) => api.listen(0, '127.0.0.1', r));
const apiOrigin = `https://127.0.0.1:${api.address().port}`;

const KEY = '0123456789abcdef0123456789abcdef';
function startHelper(env) {
  const child = spawn(process.execPath, [script], {
    env: { PATH: process.env.PATH, NODE_EXTRA_CA_CERTS: path.join(work, 'cert.pem'), ZARVO_HELPER: '1',
           ZARVO_HELPER_SCRIPT: script, ZARVO_HELPER_KEY: KEY, ...env },
    stdio: ['pipe', 'pipe', 'inherit'] });
  child.exited = new Promise((r) => child.on('exit', (code) => r(code)));
  child.firstLine = new Promise((resolve) => {
    let out = '';
    child.stdout.on('data', (d) => {
      out += d;
      const nl = out.indexOf('\n');
      if (nl >= 0) resolve(JSON.parse(out.slice(0, nl)));
    });
    child.stdout.on('end', () => resolve(null));
  });
  return child;
}

// One exchange: the raw answer text.
function exchange(port, { method = 'GET', target = '/api/code', host = '127.0.0.1', key = KEY, session = '',
                          body = '' } = {}) {
  const bytes = Buffer.from(body, 'utf8');
  const head = `${method} ${target} HTTP/1.0\r\nHost: ${host}\r\nx-helper-key: ${key}\r\n` +
    `x-zarvo-session: ${session}\r\ncontent-type: application/json\r\ncontent-length: ${bytes.length}\r\n\r\n`;
  return new Promise((resolve, reject) => {
    const socket = net.connect(port, '127.0.0.1', () => socket.write(Buffer.concat([Buffer.from(head, 'latin1'), bytes])));
    const got = [];
    socket.on('data', (d) => got.push(d));
    socket.on('end', () => resolve(Buffer.concat(got).toString('utf8')));
    socket.on('error', reject);
  });
}
const statusOf = (text) => Number(text.split(/\s+/)[1]);
const bodyOf = (text) => text.slice(text.indexOf('\r\n\r\n') + 4);

try {
  const helper = startHelper({ ZARVO_API: apiOrigin });
  const first = await helper.firstLine;
  check('the first line announces a port', first && Number.isInteger(first.port) && first.port > 0, first);
  const port = first.port;

  let n = seen.length;
  const good = await exchange(port, { method: 'POST', target: '/api/code?run=1', session: 'tok/1',
                                      body: '{"code":"\u20ac \u{1F600}"}' });
  const relayed = JSON.parse(bodyOf(good));
  check('a good request is relayed with the session as a bearer token and answered in HTTP/1.0',
    good.startsWith('HTTP/1.0 200 ') && relayed.method === 'POST' && relayed.path === '/api/code?run=1' &&
    relayed.authorization === 'Bearer tok/1' && relayed.contentType === 'application/json' &&
    relayed.body === '{"code":"\u20ac \u{1F600}"}' && seen.length === n + 1, { good, seen });

  n = seen.length;
  const anonymous = await exchange(port, {});
  check('a request without a session still goes out, with no authorization',
    statusOf(anonymous) === 200 && JSON.parse(bodyOf(anonymous)).authorization === null &&
    seen.length === n + 1 && seen[n].method === 'GET', anonymous);

  const passed = await exchange(port, { target: '/api/code?status=418' });
  check("the service's status passes through", statusOf(passed) === 418, passed);

  n = seen.length;
  const cases = [
    ['a wrong key', { key: KEY.slice(0, -1) + '0' }, 401],
    ['a shorter key', { key: 'abc' }, 401],
    ['no key', { key: '' }, 401],
    ['a foreign Host', { host: 'evil.example' }, 403],
    ['a foreign Host naming the port', { host: `evil.example:${port}` }, 403],
    ['localhost as Host', { host: `localhost:${port}` }, 403],
    ['another path', { target: '/api/meetings' }, 404],
    ['a longer path', { target: '/api/codes' }, 404],
  ];
  for (const [name, request, status] of cases) {
    const text = await exchange(port, request);
    check(`${name} gets ${status} and reaches nothing`, statusOf(text) === status, text);
  }
  check('refused requests never reach the service', seen.length === n, seen.slice(n));
  const withPort = await exchange(port, { host: `127.0.0.1:${port}` });
  check('Host 127.0.0.1 with the port is served', statusOf(withPort) === 200, withPort);

  helper.stdin.end();
  check('the helper ends when its input closes', (await helper.exited) === 0);

  // The service cannot be reached.
  const closed = net.createServer();
  await new Promise((r) => closed.listen(0, '127.0.0.1', r));
  const deadPort = closed.address().port;
  await new Promise((r) => closed.close(r));
  const lonely = startHelper({ ZARVO_API: `https://127.0.0.1:${deadPort}` });
  const lonelyPort = (await lonely.firstLine).port;
  const bad = await exchange(lonelyPort, {});
  check('a relay that fails answers 502 with a plain text',
    statusOf(bad) === 502 && /text\/plain/.test(bad) && bodyOf(bad).includes('could not be reached'), bad);
  lonely.stdin.end();
  await lonely.exited;

  const noApi = startHelper({});
  const refused = await noApi.firstLine;
  check('without ZARVO_API the first line is an error', refused && typeof refused.error === 'string' &&
    refused.port === undefined, refused);
  await noApi.exited;
} finally {
  api.close();
  fs.rmSync(work, { recursive: true, force: true });
}
console.log(failed ? `${failed} failed` : 'all passed');
process.exit(failed ? 1 : 0);
