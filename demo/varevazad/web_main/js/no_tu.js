// The demo mimic pages for a user without the control right: elements only say so. What
// every demo page shares (alarms, no-data state, summary, chart) is js/station.js, loaded
// right after this file, before the page starts; acknowledging is a right of its own, which
// the server decides.
document.write('<script src="./js/station.js"></script>');

(function () {
  'use strict';

  function noRight(name) { window.station.tell(name + ': нет прав на управление'); }

  window.tmcontrol = function (tag, name) { noRight(name); };
  window.tmcontrolti = function (tag, name) { noRight(name); };
})();
