// A fresh key and certificate for localhost, made with the openssl CLI and
// written to `certOut` (the file a twin build of the app, or a test, trusts).
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

export function localhostCertificate(certOut) {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'zarvo-cert-'));
  try {
    execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1',
      '-nodes', '-keyout', path.join(work, 'key.pem'), '-out', path.join(work, 'cert.pem'), '-days', '7',
      '-subj', '/CN=localhost', '-addext', 'subjectAltName=DNS:localhost,IP:127.0.0.1'], { stdio: 'ignore' });
    const key = fs.readFileSync(path.join(work, 'key.pem'));
    const cert = fs.readFileSync(path.join(work, 'cert.pem'));
    fs.mkdirSync(path.dirname(path.resolve(certOut)), { recursive: true });
    fs.writeFileSync(certOut, cert);
    return { key, cert };
  } finally {
    fs.rmSync(work, { recursive: true, force: true });
  }
}
