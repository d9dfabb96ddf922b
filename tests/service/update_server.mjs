// The stand-in's update routes alone, on a free loopback port, for tests of
// the update client:
//   node update_server.mjs --dir DIR --cert-out PATH
// writes a fresh certificate for localhost to PATH and prints "port N".
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';
import { updateRoutes } from './updates.mjs';

const opt = {};
for (let i = 2; i < process.argv.length; i += 2) opt[process.argv[i].slice(2)] = process.argv[i + 1];
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'zarvo-updates-'));
execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1',
  '-nodes', '-keyout', path.join(work, 'key.pem'), '-out', path.join(work, 'cert.pem'), '-days', '7',
  '-subj', '/CN=localhost', '-addext', 'subjectAltName=DNS:localhost,IP:127.0.0.1'], { stdio: 'ignore' });
const key = fs.readFileSync(path.join(work, 'key.pem'));
const cert = fs.readFileSync(path.join(work, 'cert.pem'));
fs.rmSync(work, { recursive: true, force: true });
fs.writeFileSync(opt['cert-out'], cert);

const routes = updateRoutes({ dir: opt.dir, record: () => {}, page: '' });
const server = https.createServer({ key, cert }, (req, res) => {
  if (!routes(req, res, new URL(req.url, 'https://localhost'))) { res.writeHead(404); res.end(); }
});
server.listen(0, '127.0.0.1', () => console.log(`port ${server.address().port}`));
// Ends with its parent: the test closes our standard input.
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
for (const sig of ['SIGINT', 'SIGTERM']) process.on(sig, () => process.exit(0));
