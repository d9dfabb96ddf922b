// The stand-in's update server: the manifest, the archives and their
// signatures, read from a folder that the test (or scripts/run) fills.
//
//   GET /desktop/latest.json       DIR/latest.json (404 while there is none)
//   GET /desktop/files/NAME        DIR/NAME with its Content-Length
//   GET /desktop/chunked/NAME      DIR/NAME in chunks, without a length
//   GET /desktop/fail/NAME         500
//   GET /desktop/drop/NAME         half of DIR/NAME, then the connection is cut
//   GET /desktop/stall/NAME        half of DIR/NAME, then nothing (the
//                                  connection stays open)
//   GET /desktop/trickle/NAME      DIR/NAME with its Content-Length, 64
//                                  bytes every 20 ms (faster than any speed
//                                  floor, slower than any patience)
//   GET /desktop/short/NAME        all of DIR/NAME under a Content-Length of half
//   GET /desktop/zero/NAME         all of DIR/NAME under a Content-Length of 0
//   GET /updates.js                the page's update display and reporter
//
// Every archive request is recorded as {name: 'update-download', data: {path}}.
// With `holdManifest`, each answer of the manifest waits for a page load
// (`pageLoaded()`, at most 30 s) and uses it up, so that a test sees each
// app's whole run in its page rather than racing the page's first load.
import fs from 'node:fs';
import path from 'node:path';

export function updateRoutes({ dir, record, page, holdManifest = false }) {
  let loads = 0;  // page loads not used up yet
  const waiting = [];
  const whenLoaded = (fn) => {
    if (!holdManifest) return fn();
    if (loads > 0) { loads--; return fn(); }
    waiting.push(fn);
    setTimeout(() => { const i = waiting.indexOf(fn); if (i >= 0) { waiting.splice(i, 1); fn(); } }, 30000);
  };
  const file = (name) => {
    if (!dir || name.includes('/') || name.startsWith('.')) return null;
    const p = path.join(dir, name);
    return fs.existsSync(p) ? p : null;
  };
  const routes = (req, res, url) => {
    if (url.pathname === '/updates.js') {
      res.writeHead(200, { 'Content-Type': 'text/javascript', 'Cache-Control': 'no-store' });
      res.end(page);
      return true;
    }
    if (url.pathname === '/desktop/latest.json') {
      whenLoaded(() => {
        const p = file('latest.json');
        if (!p) { res.writeHead(404); res.end('no release'); return; }
        const body = fs.readFileSync(p);
        res.writeHead(200, { 'Content-Type': 'application/json', 'Content-Length': body.length, 'Cache-Control': 'no-store' });
        res.end(body);
      });
      return true;
    }
    const m = url.pathname.match(/^\/desktop\/(files|chunked|fail|drop|stall|short|zero|trickle)\/([^/]+)$/);
    if (!m) return false;
    const [, mode, name] = m;
    record({ name: 'update-download', data: { path: url.pathname } });
    const p = file(name);
    if (mode === 'fail' || !p) { res.writeHead(mode === 'fail' ? 500 : 404); res.end('no'); return true; }
    const body = fs.readFileSync(p);
    if (mode === 'files') {
      res.writeHead(200, { 'Content-Type': 'application/gzip', 'Content-Length': body.length });
      res.end(body);
    } else if (mode === 'chunked') {
      res.writeHead(200, { 'Content-Type': 'application/gzip' });
      for (let at = 0; at < body.length; at += 16384) res.write(body.subarray(at, at + 16384));
      res.end();
    } else if (mode === 'short' || mode === 'zero') {
      // A lying length, written on the socket itself: node would refuse it.
      const length = mode === 'zero' ? 0 : body.length >> 1;
      res.socket.write(`HTTP/1.1 200 OK\r\nContent-Type: application/gzip\r\nContent-Length: ${length}\r\n` +
                       'Connection: close\r\n\r\n');
      res.socket.end(body);
    } else if (mode === 'trickle') {
      res.writeHead(200, { 'Content-Type': 'application/gzip', 'Content-Length': body.length });
      let at = 0;
      const timer = setInterval(() => {
        if (res.destroyed || at >= body.length) { clearInterval(timer); res.end(); return; }
        res.write(body.subarray(at, at + 64));
        at += 64;
      }, 20);
      res.on('close', () => clearInterval(timer));
    } else if (mode === 'stall') {
      res.writeHead(200, { 'Content-Type': 'application/gzip', 'Content-Length': body.length });
      res.write(body.subarray(0, body.length >> 1));
    } else {
      res.writeHead(200, { 'Content-Type': 'application/gzip', 'Content-Length': body.length });
      res.write(body.subarray(0, body.length >> 1), () => setTimeout(() => res.socket.destroy(), 50));
    }
    return true;
  };
  routes.pageLoaded = () => {
    if (waiting.length) waiting.shift()();
    else loads++;
  };
  return routes;
}
