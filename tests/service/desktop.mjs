// Stand-in routes for the desktop-integration checks (--scenario desktop):
// /signin serves a page that reports what the desktop does to it, and
// /desktop/flag lets the test harness tell the page when to go on (the
// harness creates the file FLAGS-NAME next to the records).
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));

export function desktopRoutes({ recordsFile, send }) {
  const page = fs.readFileSync(path.join(here, 'pages', 'desktop.html'), 'utf8');
  return (req, res, url) => {
    if (url.pathname === '/signin') {
      send(res, 200, page, { 'Content-Type': 'text/html; charset=utf-8' });
      return true;
    }
    if (url.pathname === '/desktop/flag') {
      const name = (url.searchParams.get('name') || '').replace(/[^a-z0-9-]/g, '');
      const set = recordsFile && name && fs.existsSync(`${recordsFile}.flag-${name}`);
      send(res, set ? 200 : 404, set ? 'set' : 'not set');
      return true;
    }
    return false;
  };
}
