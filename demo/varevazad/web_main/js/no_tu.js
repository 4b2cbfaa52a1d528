// The demo mimic pages for a user without the control right: elements only say so.
(function () {
  'use strict';

  function noRight(name) {
    $('#label2').text(name + ': нет прав на управление');
    $('#dialog-confirm').dialog('option', 'buttons', [
      { text: 'Закрыть', click: function () { $(this).dialog('close'); } }
    ]).dialog('open');
  }

  // Until the first feed arrives the drawing's values are undefined: the page's opacity
  // filters get an empty text then instead of failing.
  (function () {
    var app = angular.module('countryApp');
    app.filter('format_on', function () {
      return function (text) { return String(text === undefined || text === null ? '' : text).indexOf('1') === 0 ? '1' : '0'; };
    });
    app.filter('format_off', function () {
      return function (text) { return String(text === undefined || text === null ? '' : text).indexOf('0') === 0 ? '1' : '0'; };
    });
  })();

  // The no-data layer of a device whose link is down catches the clicks on its equipment.
  window.linkDown = function (device) { noRight('Нет связи с ' + device); };
  window.tmcontrol = function (tag, name) { noRight(name); };
  window.tmcontrolti = function (tag, name) { noRight(name); };

  function pollAlarms() {
    $.getJSON('alarms.json').done(function (feed) {
      var n = 0;
      $.each(feed.records || [], function (_, r) {
        if (r.w2ui && /bold/.test(r.w2ui.style)) n++;
      });
      $('#alarm_count').text(n ? ' Неквитированных аварий: ' + n + ' ' : '');
    }).fail(function () {
      $('#alarm_count').text('');
    });
  }

  $(function () {
    $('#dialog-confirm').dialog({ autoOpen: false, modal: true, resizable: false, width: 380 });
    $('#dialog-ti').dialog({ autoOpen: false, modal: true, resizable: false, width: 380 });
    // Acknowledging is a right of its own; the server decides.
    $('<button type="button" id="btn_kvitir" class="ui-button ui-widget ui-corner-all">Квитировать</button>')
      .on('click', function () {
        $.ajax({ url: 'kvitir.php', type: 'POST', data: '', processData: false }).always(function () { pollAlarms(); setTimeout(pollAlarms, 1200); });
      })
      .insertBefore('#label_err');
    $('<span id="alarm_count"></span>').insertBefore('#label_err');
    $('<button type="button" class="ui-button ui-widget ui-corner-all">Тренды</button>')
      .on('click', function () { window.location = 'trend.html'; })
      .insertBefore('#label_err');
    // The station's summary from its script-backed feed.
    function pollStation() {
      $.getJSON('station.json').done(function (s) {
        $('#station_summary').text(s.time + ': уровень ' + s.level + ' %, насос 1 ' + s.pump + ', наработка ' + s.hours + ' ч');
      });
    }
    pollStation();
    setInterval(pollStation, 5000);
    // The readings of the station's database, charted under the drawing.
    $.ajax({ url: './js/readings_chart.js', dataType: 'script', cache: true });
    pollAlarms();
    setInterval(pollAlarms, 2000);
    if (!window.w2popup) {
      $('head').append('<link rel="stylesheet" href="./css/w2ui.min.css">');
      $.ajax({ url: './js/w2ui.min.js', dataType: 'script', cache: true });
    }
  });
})();
