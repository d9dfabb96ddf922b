// Publishes a release for the stand-in's update routes: the installed
// folder with another executable, packed as zarvo-email/..., signed with
// minisign and named in DIR/latest.json.
//
//   node publish_release.mjs --installed DIR --executable BIN --version V \
//     --key SECRET --serve DIR --origin URL [--name NAME] [--tamper]
//
// --tamper flips one byte of the archive after signing it.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export function publishRelease({ installed, executable, version, key, serve, origin, name = 'release', tamper = false }) {
  const stage = fs.mkdtempSync(path.join(os.tmpdir(), 'zarvo-release-'));
  try {
    fs.cpSync(installed, path.join(stage, 'zarvo-email'), { recursive: true });
    fs.copyFileSync(executable, path.join(stage, 'zarvo-email', 'zarvo-email'));
    fs.chmodSync(path.join(stage, 'zarvo-email', 'zarvo-email'), 0o755);
    fs.mkdirSync(serve, { recursive: true });
    const archive = path.join(serve, `${name}.tar.gz`);
    execFileSync('tar', ['-C', stage, '-czf', archive, 'zarvo-email']);
    execFileSync('minisign', ['-S', '-s', key, '-m', archive, '-t', `zarvo-email ${version} linux-x86_64`],
      { stdio: 'ignore' });
    if (tamper) {
      const bytes = fs.readFileSync(archive);
      bytes[bytes.length >> 1] ^= 1;
      fs.writeFileSync(archive, bytes);
    }
    const signature = fs.readFileSync(`${archive}.minisig`).toString('base64');
    fs.writeFileSync(path.join(serve, 'latest.json'), JSON.stringify({
      version, notes: `Version ${version} of the stand-in's releases.`, pub_date: new Date().toISOString(),
      platforms: { 'linux-x86_64': { url: `${origin}/desktop/files/${name}.tar.gz`, signature } },
    }));
  } finally {
    fs.rmSync(stage, { recursive: true, force: true });
  }
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const opt = {};
  for (let i = 2; i < process.argv.length; i++) {
    const k = process.argv[i].slice(2);
    if (k === 'tamper') opt.tamper = true;
    else opt[k] = process.argv[++i];
  }
  publishRelease(opt);
}
