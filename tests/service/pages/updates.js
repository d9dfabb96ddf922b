// The sign-in page's view of updates: it shows zarvoUpdate, and with
// --update-report it reports every zarvoupdate event to /record. With
// --update-restart, an installed update is taken as the user would: the
// page asks for a check (which shows the restart prompt).
(function () {
  'use strict';
  var REPORT = @UPDATE_REPORT@, RESTART = @UPDATE_RESTART@;
  var seq = 0;
  // Reports travel as separate requests and may arrive out of order; `seq`
  // keeps the page's own order.
  function report(name, data) {
    if (!REPORT) return;
    data.seq = seq++;
    fetch('/record', { method: 'POST', headers: { 'Content-Type': 'application/json' },
                       body: JSON.stringify({ name: name, page: location.href, data: data }) });
  }
  var asked = false;
  function show() {
    var u = window.zarvoUpdate;
    var el = document.getElementById('update');
    if (el) el.textContent = u === undefined ? '' : u === null ? 'The update failed.' :
      'Version ' + u.version + ': ' + Math.round(u.done * 100) + '%';
  }
  window.addEventListener('zarvoupdate', function () {
    var u = window.zarvoUpdate;
    report('update', { value: u === undefined ? 'undefined' : u, desktop: window.zarvoDesktop });
    show();
    if (RESTART && u && u.done === 1 && !asked) {
      asked = true;
      setTimeout(function () { location.href = 'zarvo:check-updates'; }, 200);
    }
  });
  document.addEventListener('DOMContentLoaded', function () {
    // In-page links are asked for by setting the location.
    var button = document.getElementById('check-updates');
    if (button) button.onclick = function () { location.href = 'zarvo:check-updates'; };
    report('update-page', { desktop: window.zarvoDesktop,
                            value: window.zarvoUpdate === undefined ? 'undefined' : window.zarvoUpdate });
    show();
  });
})();
