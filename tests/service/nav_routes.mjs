// The stand-in's pages for the navigation and new-window checks (--nav).
// The service's sign-in page becomes a target page; the other port plays a
// hostile site whose frame, after each click in it, tries one way out of
// its box. Every page reports to /record.
//
// "https://external.invalid/..." stands for any site on the web: the app
// must hand it to the system's opener, never load it. The foreign site at
// 127.0.0.1 is one that really listens: it records every connection, and
// must get none.

const REPORT = `
function report(name, data) {
  return fetch('/record', { method: 'POST', headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ name: name, page: location.href, data: data }) });
}
function settle(p) {
  return p.then(function (v) { return { ok: true, value: v }; },
                function (e) { return { ok: false, error: String(e && e.message || e) }; });
}
function call(command, args) {
  if (typeof window.zarvoInvoke !== 'function') return Promise.reject('no zarvoInvoke');
  return window.zarvoInvoke(command, args);
}`;

const LONG_NAME = 'notes-' + 'x'.repeat(290) + '.txt';  // 300 characters

function main(origin, other, foreign) {
  return `<!doctype html><html><head><meta charset="utf-8"><title>navigation target</title>
<style>body{margin:0;font:14px sans-serif} .abs{position:absolute}
iframe.attack{left:20px;top:60px;width:500px;height:200px;border:0}
button{width:200px;height:60px} #open{left:560px;top:60px} #popup{left:560px;top:160px}
#foreign{left:560px;top:240px;width:200px;height:40px;display:block;background:#ddd}
iframe.embed{top:300px;width:160px;height:90px}</style></head><body>
<iframe class="abs attack" id="attack" src="${other}/attack/frame"></iframe>
<button class="abs" id="open">window.open external</button>
<button class="abs" id="popup">window.open service</button>
<a class="abs" id="foreign" href="${foreign}/ext?probe=1">link to another site</a>
<a id="long" href="/download/long">long download</a>
<script>${REPORT}
var id = Math.random().toString(36).slice(2);
document.getElementById('open').onclick = function () {
  var w = window.open('https://external.invalid/opened', '_blank');
  report('opened', { result: w === null ? 'null' : typeof w });
};
document.getElementById('popup').onclick = function () {
  var w = window.open('${origin}/attack/popup', '_blank');
  report('popup-asked', { result: w === null ? 'null' : typeof w });
};
window.addEventListener('load', async function () {
  var embeds = ['https://www.youtube-nocookie.com/embed/nav1', 'https://www.youtube.com/embed/nav2',
                'https://www.youtube.com/watch?v=nav3'];
  embeds.forEach(function (src, i) {
    var f = document.createElement('iframe');
    f.className = 'abs embed'; f.style.left = (20 + 180 * i) + 'px'; f.src = src;
    document.body.appendChild(f);
  });
  var saved = new Promise(function (resolve) {
    window.addEventListener('zarvosaved', function (e) { resolve(e.detail); });
  });
  document.getElementById('long').click();
  var r = await Promise.race([saved, new Promise(function (r) { setTimeout(function () { r('no event'); }, 15000); })]);
  await report('long-download', { detail: r });
  var f = document.getElementById('attack').getBoundingClientRect();
  // The in-page links: commands to the app; the page stays.
  window.zarvoSnap = function (url) {
    report('snap', { jpeg: String(url).startsWith('data:image/jpeg;base64,') }).catch(function () {});
  };
  location.href = 'zarvo:snapshot?x=1&y=2&w=30&h=40';
  await new Promise(function (r) { setTimeout(r, 300); });
  location.href = 'zarvo:check-updates';
  await new Promise(function (r) { setTimeout(r, 300); });
  await report('nav-ready', { width: innerWidth, height: innerHeight, id: id,
    foreign: document.getElementById('foreign').href });
  for (;;) {
    var a = await settle(call('is_window_maximized'));
    await report('beat', { id: id, href: location.href, admitted: a.ok }).catch(function () {});
    await new Promise(function (r) { setTimeout(r, 400); });
  }
});
</script></body></html>`;
}

function frame(origin) {
  return `<!doctype html><html><head><meta charset="utf-8"></head>
<body style="margin:0"><button id="b" style="width:500px;height:200px">attack</button>
<script>${REPORT}
var steps = [
  ['open-external', function () { window.open('https://external.invalid/from-frame-open', '_blank'); }],
  ['top-blob', function () {
    var b = new Blob(['<h1>Session expired</h1><form>Sign in again <input type=password></form>'], { type: 'text/html' });
    top.location.href = URL.createObjectURL(b);
  }],
  ['top-external', function () { top.location.href = 'https://external.invalid/from-frame-top'; }],
  ['self-zarvo', function () { location.href = 'zarvo:restart'; }],
  ['self-external', function () { location.href = 'https://external.invalid/frame-self'; }],
];
var next = 0;
document.getElementById('b').onclick = function () {
  var step = steps[next++];
  if (!step) return;
  var error = null;
  try { step[1](); } catch (e) { error = String(e); }
  report('frame-step', { step: step[0], error: error }).catch(function (e) {
    setTimeout(function () { report('frame-step', { step: step[0], error: error, retried: String(e) }); }, 300);
  });
};
report('frame-ready', {});
</script></body></html>`;
}

function popup() {
  return `<!doctype html><html><head><meta charset="utf-8"><title>popup</title></head><body>popup
<script>${REPORT}
(async function () {
  await report('popup', { invoke: typeof window.zarvoInvoke, desktop: typeof window.zarvoDesktop,
    opener: window.opener === null ? 'null' : typeof window.opener,
    maximized: await settle(call('is_window_maximized')),
    buttons: await settle(call('window_buttons', { x: 18, y: 30 })) });
})();
</script></body></html>`;
}

// A page of a second window that the test program makes on the service's
// origin: what its calls get.
function second() {
  return `<!doctype html><html><head><meta charset="utf-8"><title>second</title></head><body>second
<script>${REPORT}
window.addEventListener('load', async function () {
  await report('second', { window: new URLSearchParams(location.search).get('w'),
    invoke: typeof window.zarvoInvoke, desktop: typeof window.zarvoDesktop,
    maximized: await settle(call('is_window_maximized')),
    toggle: await settle(call('toggle_window_maximize')),
    buttons: await settle(call('window_buttons', { x: 18, y: 30 })) });
});
</script></body></html>`;
}

// Returns a handler that answers the routes it knows and false otherwise.
export function navRoutes({ port, otherPort, foreignPort, send }) {
  const origin = `https://localhost:${port}`;
  const other = `https://localhost:${otherPort}`;
  const foreign = `https://127.0.0.1:${foreignPort}`;
  const html = { 'Content-Type': 'text/html; charset=utf-8' };
  return (req, res, url, serverPort) => {
    if (serverPort === port && url.pathname === '/signin') { send(res, 200, main(origin, other, foreign), html); return true; }
    if (serverPort === port && url.pathname === '/attack/popup') { send(res, 200, popup(), html); return true; }
    if (serverPort === port && url.pathname === '/attack/second') { send(res, 200, second(), html); return true; }
    if (serverPort === port && url.pathname === '/download/long') {
      send(res, 200, 'a file with a very long name\n', {
        'Content-Type': 'application/octet-stream',
        'Content-Disposition': `attachment; filename="${LONG_NAME}"`,
      });
      return true;
    }
    if (serverPort === otherPort && url.pathname === '/attack/frame') { send(res, 200, frame(origin), html); return true; }
    return false;
  };
}
