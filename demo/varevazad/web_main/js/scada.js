// Operator commands of the demo mimic pages (user with the control right).
// The drawing's elements call tmcontrol (switches) and tmcontrolti (values); commands are
// posted as "tag&value" to control.php, acknowledgement to kvitir.php.
(function () {
  'use strict';

  function post(doc, body) {
    return $.ajax({
      url: doc,
      type: 'POST',
      data: body,
      processData: false,
      contentType: 'application/x-www-form-urlencoded; charset=UTF-8'
    });
  }

  function sendValue(tag, value) {
    return post('control.php', tag + '&' + value);
  }

  function currentValue(tag) {
    var scope = window.angular && angular.element(document.body).scope();
    return scope && scope.val ? scope.val[tag] : undefined;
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

  // A tag whose device does not answer ("??") takes no command: it would go out blind.
  function noData(tag) {
    var state = currentValue(tag);
    return state === undefined || state === '??' || state === '???';
  }

  function refuse(name) {
    $('#label2').text(name + ': нет данных от устройства, команда не отправлена');
    $('#dialog-confirm').dialog('option', 'buttons', [
      { text: 'Закрыть', click: function () { $(this).dialog('close'); } }
    ]).dialog('open');
  }

  // The no-data layer of a device whose link is down catches the clicks on its equipment.
  window.linkDown = function (device) { refuse('Нет связи с ' + device); };

  // Switch dialog: on, off or cancel.
  window.tmcontrol = function (tag, name) {
    if (noData(tag)) {
      refuse(name);
      return;
    }
    var state = currentValue(tag);
    $('#label2').text(name + (state === undefined ? '' : ' (сейчас: ' + (state === '1' ? 'включен' : state === '0' ? 'отключен' : state) + ')'));
    $('#dialog-confirm').dialog('option', 'buttons', [
      { text: 'Включить', click: function () { sendValue(tag, '1'); $(this).dialog('close'); } },
      { text: 'Отключить', click: function () { sendValue(tag, '0'); $(this).dialog('close'); } },
      { text: 'Отмена', click: function () { $(this).dialog('close'); } }
    ]).dialog('open');
  };

  // Value dialog: a number for set-points (mode 2); discrete values (mode 1) switch. Only a
  // number is sent ("75,5" is taken as 75.5); anything else keeps the dialog open.
  window.tmcontrolti = function (tag, name, mode) {
    if (mode === 1) {
      window.tmcontrol(tag, name, mode);
      return;
    }
    var state = currentValue(tag);
    $('#labelti').text(name);
    $('#nameti').val(state === undefined || state === '??' ? '' : state);
    $('#dialog-ti').dialog('option', 'buttons', [
      { text: 'Записать', click: function () {
        var text = $.trim($('#nameti').val()).replace(',', '.');
        if (!/^[-+]?(\d+(\.\d*)?|\.\d+)([eE][-+]?\d+)?$/.test(text)) {
          $('#labelti').text(name + ': введите число');
          return;
        }
        sendValue(tag, text);
        $(this).dialog('close');
      } },
      { text: 'Отмена', click: function () { $(this).dialog('close'); } }
    ]).dialog('open');
  };

  function countUnacknowledged(feed) {
    var n = 0;
    $.each(feed.records || [], function (_, r) {
      if (r.w2ui && /bold/.test(r.w2ui.style)) n++;
    });
    return n;
  }

  function pollAlarms() {
    $.getJSON('alarms.json').done(function (feed) {
      var n = countUnacknowledged(feed);
      $('#alarm_count').text(n ? ' Неквитированных аварий: ' + n + ' ' : '');
    }).fail(function () {
      $('#alarm_count').text('');
    });
  }

  $(function () {
    $('#dialog-confirm').dialog({ autoOpen: false, modal: true, resizable: false, width: 380 });
    $('#dialog-ti').dialog({ autoOpen: false, modal: true, resizable: false, width: 380 });
    $('<button type="button" id="btn_kvitir" class="ui-button ui-widget ui-corner-all">Квитировать</button>')
      .on('click', function () { post('kvitir.php', '').always(function () { pollAlarms(); setTimeout(pollAlarms, 1200); }); })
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
    // Popups of the drawing use w2ui.
    if (!window.w2popup) {
      $('head').append('<link rel="stylesheet" href="./css/w2ui.min.css">');
      $.ajax({ url: './js/w2ui.min.js', dataType: 'script', cache: true });
    }
  });
})();
