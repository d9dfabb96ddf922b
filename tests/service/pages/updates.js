// The sign-in page's view of updates: it shows zarvoUpdate, and with
// --update-report it reports every zarvoupdate event to /record. With
// --update-restart, an installed update is taken as the user would: the
// page asks for a check (which shows the restart prompt).
(function () {
  'use strict';
  var REPORT = @UPDATE_REPORT@, RESTART = @UPDATE_RESTART@;
  function report(name, data) {
    if (!REPORT) return;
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
  // Every value this page saw, reported in one request when the update
  // ends (done 1 or null), not one request per value.
  var values = [];
  window.addEventListener('zarvoupdate', function () {
    var u = window.zarvoUpdate;
    values.push(u === undefined ? 'undefined' : u);
    if (u === null || (u && u.done === 1)) report('update', { values: values.slice(), desktop: window.zarvoDesktop });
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
