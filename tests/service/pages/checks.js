// The stand-in's page scripts: the sign-in page's buttons, and with
// --checks the end-to-end checks, which report to /record.
(function () {
  'use strict';
  var CHECKS = @CHECKS@, BEACON = @BEACON@;
  var ORIGIN = '@ORIGIN@', OTHER = '@OTHER@';

  function report(name, data) {
    return fetch('/record', { method: 'POST', headers: { 'Content-Type': 'application/json' },
                              body: JSON.stringify({ name: name, page: location.href, data: data }) });
  }
  function settle(promise) {
    return promise.then(function (v) { return { ok: true, value: v }; },
                        function (e) { return { ok: false, error: e instanceof Error ? 'Error: ' + e.message : e }; });
  }
  function sleep(ms) { return new Promise(function (r) { setTimeout(r, ms); }); }
  function call(command, args) {
    if (typeof window.zarvoInvoke !== 'function') return Promise.reject('not in the desktop app');
    return window.zarvoInvoke(command, args);
  }

  // ---- the sign-in page
  function signinButtons() {
    var out = document.getElementById('out');
    function show(label, r) { out.textContent = label + ': ' + JSON.stringify(r); }
    if (window.zarvoDesktop) document.getElementById('version').textContent = window.zarvoDesktop;
    document.getElementById('max').onclick = function () {
      settle(call('is_window_maximized')).then(function (r) { show('is_window_maximized', r); });
    };
    document.getElementById('notify').onclick = function () {
      Notification.requestPermission().then(function (p) { show('notification permission', p); });
    };
    document.getElementById('meeting').onclick = function () {
      settle(call('meeting_start', { id: '00000000-0000-0000-0000-000000000000' }))
        .then(function (r) { show('meeting_start', r); });
    };
    document.getElementById('unknown').onclick = function () {
      settle(call('no_such_command')).then(function (r) { show('no_such_command', r); });
    };
  }

  function click(el) {
    return el.dispatchEvent(new MouseEvent('click', { bubbles: true, cancelable: true, button: 0 }));
  }

  async function signinChecks() {
    await report('globals', window.__early);

    // Script f: the Notification shim.
    var shim = { before: Notification.permission, statics: Object.getOwnPropertyNames(Notification).sort() };
    var order = [], events = 0;
    window.addEventListener('notificationpermission', function () { events++; });
    var p1 = Notification.requestPermission().then(function (v) { order.push('first:' + v); });
    var p2 = Notification.requestPermission().then(function (v) { order.push('second:' + v); });
    await sleep(300);
    shim.stillHere = location.pathname;
    shim.pendingPermission = Notification.permission;
    window.zarvoNotify('granted');
    await Promise.all([p1, p2]);
    shim.order = order;
    shim.events = events;
    shim.after = Notification.permission;
    try { shim.made = typeof new Notification('Hello', { body: 'from the stand-in' }); }
    catch (e) { shim.made = 'threw ' + e; }
    await report('notification', shim);

    // Script b: the link rule. The page stops every click afterwards so that
    // nothing leaves the page during the check.
    var opened = [];
    var realOpen = window.open;
    window.open = function (u, t) { opened.push([u, t]); return null; };
    var seen = null;
    function stop(e) { seen = e.defaultPrevented; e.preventDefault(); }
    window.addEventListener('click', stop);
    var links = {};
    ['l-same', 'l-blank', 'l-other', 'l-mail', 'l-nested-span', 'l-download'].forEach(function (id) {
      seen = null;
      var before = opened.length;
      click(document.getElementById(id));
      links[id] = { prevented: seen, opened: opened.slice(before) };
    });
    window.removeEventListener('click', stop);
    window.open = realOpen;
    await report('links', links);

    // The access table through the real bridge.
    var access = {
      admitted: await settle(call('is_window_maximized')),
      unknown: await settle(call('no_such_command')),
      opener: await settle(call('open_url', { url: 'https://example.org/' })),
      badArgs: await settle(call('window_buttons', { x: '18', y: 30 })),
      allowed: await settle(call('meeting_allowed')),
      handlerInPageWorld: typeof (window.webkit && window.webkit.messageHandlers &&
                                  window.webkit.messageHandlers.zarvoBridge),
      invokeWritable: (function () { try { window.zarvoInvoke = null; } catch (e) {} return typeof window.zarvoInvoke; })()
    };
    await report('access', access);

    // A cross-origin frame inside the service page tries to use the bridge.
    var frameDone = new Promise(function (resolve) {
      window.addEventListener('message', function (e) {
        if (e.origin === OTHER && e.data && e.data.frameDone) resolve(e.data);
      });
    });
    var frame = document.createElement('iframe');
    frame.src = OTHER + '/frame';
    document.querySelector('main').appendChild(frame);
    await Promise.race([frameDone, sleep(10000)]);

    // A download tells the page when it is saved.
    var saved = new Promise(function (resolve) {
      window.addEventListener('zarvosaved', function (e) { resolve({ detail: e.detail }); });
    });
    document.getElementById('l-download').click();
    await report('download', await Promise.race([saved, sleep(15000).then(function () { return 'no event'; })]));

    // On to another site in the same window.
    location.href = OTHER + '/other';
  }

  async function frameChecks() {
    var r = {
      invoke: typeof window.zarvoInvoke,
      handler: typeof (window.webkit && window.webkit.messageHandlers &&
                       window.webkit.messageHandlers.zarvoBridge),
      desktopGlobal: typeof window.zarvoDesktop
    };
    try { r.parentInvoke = await settle(window.parent.zarvoInvoke('is_window_maximized')); }
    catch (e) { r.parentInvoke = 'threw ' + e.name; }
    try {
      window.parent.document.dispatchEvent(new CustomEvent('zarvo-bridge-call',
        { detail: JSON.stringify({ id: 1, cmd: 'is_window_maximized', args: {} }) }));
      r.parentEvent = 'dispatched';
    } catch (e) { r.parentEvent = 'threw ' + e.name; }
    // Its own document: no relay answers here.
    var answered = false;
    document.addEventListener('zarvo-bridge-reply', function () { answered = true; });
    document.dispatchEvent(new CustomEvent('zarvo-bridge-call',
      { detail: JSON.stringify({ id: 1, cmd: 'is_window_maximized', args: {} }) }));
    await sleep(1000);
    r.ownEventAnswered = answered;
    await report('iframe', r);
    window.parent.postMessage({ frameDone: true }, ORIGIN);
  }

  async function otherChecks() {
    await report('other', {
      desktop: window.zarvoDesktop,
      admitted: await settle(call('is_window_maximized')),
      own: await settle(call('meeting_allowed'))
    });
    location.href = ORIGIN + '/app';
  }

  async function appChecks() {
    window.addEventListener('mousedown', function (e) {
      report('mousedown', { x: e.clientX, y: e.clientY, detail: e.detail, prevented: e.defaultPrevented,
                            target: e.target.id || e.target.tagName });
    });
    await report('app-ready', { width: innerWidth, height: innerHeight, titlebar: document.documentElement.className });
    // Script h: the window buttons follow the data-studio attribute.
    await sleep(800);
    document.documentElement.setAttribute('data-studio', '');
    await sleep(800);
    document.documentElement.removeAttribute('data-studio');
    await sleep(800);
    await report('studio-toggled', {});
  }

  var here = location.pathname;
  if (here === '/signin') {
    signinButtons();
    if (BEACON) window.addEventListener('load', function () { report('loaded', {}); });
    if (CHECKS) window.addEventListener('load', function () { signinChecks().catch(function (e) { report('error', String(e)); }); });
  } else if (CHECKS && here === '/frame') {
    frameChecks().catch(function (e) { report('error', String(e)); });
  } else if (CHECKS && here === '/other') {
    window.addEventListener('load', function () { otherChecks().catch(function (e) { report('error', String(e)); }); });
  } else if (CHECKS && here === '/app') {
    window.addEventListener('load', function () { appChecks().catch(function (e) { report('error', String(e)); }); });
  }
})();
