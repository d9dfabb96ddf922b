// The stand-in's update routes alone, on a free loopback port, for tests of
// the update client:
//   node update_server.mjs --dir DIR --cert-out PATH
// writes a fresh certificate for localhost to PATH and prints "port N".
import https from 'node:https';
import { localhostCertificate } from './certificate.mjs';
import { updateRoutes } from './updates.mjs';

const opt = {};
for (let i = 2; i < process.argv.length; i += 2) opt[process.argv[i].slice(2)] = process.argv[i + 1];
const { key, cert } = localhostCertificate(opt['cert-out']);

const routes = updateRoutes({ dir: opt.dir, record: () => {}, page: '' });
const server = https.createServer({ key, cert }, (req, res) => {
  if (!routes(req, res, new URL(req.url, 'https://localhost'))) { res.writeHead(404); res.end(); }
});
server.listen(0, '127.0.0.1', () => console.log(`port ${server.address().port}`));
// Ends with its parent: the test closes our standard input.
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
for (const sig of ['SIGINT', 'SIGTERM']) process.on(sig, () => process.exit(0));
