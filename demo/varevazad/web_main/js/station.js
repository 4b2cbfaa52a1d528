// What every demo mimic page shares, for users with and without the control right (loaded by
// js/scada.js or js/no_tu.js before the page starts):
// - the page's state: when its scheme feed fails, or has not answered for a few seconds, every
//   value reads "??", the drawing greys out under "нет данных" and dialogs refuse commands,
//   until the feed answers again;
// - commands (window.station.send): one that fails is shown with the reason;
// - the alarm list from alarms.json (time, signal, state, value, acknowledged or not), the
//   siren lamp lit while an alarm is active and unacknowledged, and acknowledging, which shows
//   what it acknowledged;
// - the station's summary from the script-backed feed station.json and the readings chart.
(function () {
  'use strict';

  var STALE_MS = 3500;  // a scheme feed this old means no data (it is fetched every second)

  $('head').append('<link rel="stylesheet" href="./css/station.css">')
    .append('<link rel="icon" type="image/svg+xml" href="./favicon.svg">');

  var app = angular.module('countryApp');
  // Until the first feed arrives the drawing's values are undefined: the opacity filters get
  // an empty text then instead of failing.
  function text(v) { return String(v === undefined || v === null ? '' : v); }
  app.filter('format_on', function () { return function (v) { return text(v).indexOf('1') === 0 ? '1' : '0'; }; });
  app.filter('format_off', function () { return function (v) { return text(v).indexOf('0') === 0 ? '1' : '0'; }; });

  // ---- The scheme feed's state.
  var feed = { lastOk: Date.now(), stale: false };

  function scope() { return window.angular && angular.element(document.body).scope(); }

  function markStale() {
    if (feed.stale) return;
    feed.stale = true;
    $('body').addClass('no-feed');
    // The system's own mark of a value without data: lamps go to their off state, numbers
    // read "??", as for a device that does not answer.
    var s = scope();
    if (s) s.$evalAsync(function () { angular.forEach(s.val, function (v, k) { s.val[k] = '??'; }); });
  }

  function markFresh() {
    feed.lastOk = Date.now();
    if (!feed.stale) return;
    feed.stale = false;
    $('body').removeClass('no-feed');
  }

  app.config(['$httpProvider', function ($httpProvider) {
    $httpProvider.interceptors.push(['$q', function ($q) {
      function schemeFeed(config) { return config && /^\d+\.json$/.test(config.url); }
      return {
        response: function (r) { if (schemeFeed(r.config)) markFresh(); return r; },
        responseError: function (r) { if (schemeFeed(r.config)) markStale(); return $q.reject(r); }
      };
    }]);
  }]);
  setInterval(function () { if (Date.now() - feed.lastOk > STALE_MS) markStale(); }, 500);

  function value(tag) {
    var s = scope();
    return s && s.val ? s.val[tag] : undefined;
  }

  // A message dialog with one button.
  function tell(message) {
    $('#label2').text(message);
    $('#dialog-confirm').dialog('option', 'buttons', [
      { text: 'Закрыть', click: function () { $(this).dialog('close'); } }
    ]).dialog('open');
  }

  // True (and the operator told why) when a command for the tag would go out blind.
  function refuseWithoutData(tag, name) {
    if (feed.stale) {
      tell(name + ': нет связи с сервером, нет данных, команда не отправлена');
      return true;
    }
    var v = value(tag);
    if (v === undefined || v === '??' || v === '???') {
      tell(name + ': нет данных от устройства, команда не отправлена');
      return true;
    }
    return false;
  }

  // Why a command failed, from its reply.
  function reason(doc, xhr, status) {
    if (status === 'timeout') return 'сервер не ответил за 10 с';
    switch (xhr.status) {
      case 0: return 'нет связи с сервером';
      case 400: return 'сервер не принял команду (400: неверный запрос)';
      case 401: return 'нужен вход (401)';
      case 403: return 'сервер отказал (403): нет права ' + (doc === 'kvitir.php' ? 'квитирования' : 'управления');
      case 404: return 'сервер не знает такого тэга (404)';
      case 429: return 'слишком много неудачных входов с этого адреса (429)';
      default: return xhr.status >= 500 ? 'ошибка сервера (' + xhr.status + ')' : 'ответ сервера ' + xhr.status;
    }
  }

  // Posts a command as a form (the server takes no other body); a failure is shown with its
  // reason. Gives the request (done/fail).
  function send(doc, body, what) {
    return $.ajax({
      url: doc,
      type: 'POST',
      data: body,
      processData: false,
      contentType: 'application/x-www-form-urlencoded; charset=UTF-8',
      timeout: 10000
    }).fail(function (xhr, status) {
      tell('Команда «' + what + '» не выполнена: ' + reason(doc, xhr, status));
    });
  }

  // The no-data layer of a device whose link is down catches the clicks on its equipment.
  window.linkDown = function (device) {
    if (feed.stale) tell('Нет связи с сервером: нет данных, команда не отправлена');
    else tell('Нет связи с ' + device + ': нет данных от устройства, команда не отправлена');
  };

  window.station = { send: send, tell: tell, value: function (tag) { return text(value(tag)); },
    refuseWithoutData: refuseWithoutData, reason: reason };

  // ---- Alarms.
  var alarms = { records: [], state: 'wait' };

  function unacknowledged(r) { return !!(r.w2ui && /bold/.test(r.w2ui.style)); }
  function active(r) { return Number(r.importance) > 0; }
  function colour(r) {
    var m = r.w2ui && /background-color:\s*([a-z]+)/.exec(r.w2ui.style);
    return m ? m[1] : 'green';
  }
  function stateText(r) {
    if (!active(r)) return 'норма (снята)';
    return r.Text && r.Text !== 'Норма' ? r.Text : 'событие';
  }

  function renderAlarms() {
    var rows = $('#alarm_rows').empty();
    var list = alarms.records;
    var nActive = list.filter(active).length, nWaiting = list.filter(unacknowledged).length;
    var summary;
    if (alarms.state === 'none') summary = 'В проекте нет аварийных сигналов';
    else if (alarms.state === 'error') summary = 'Аварии: нет данных (нет связи с сервером)';
    else if (alarms.state === 'wait') summary = 'Аварии: ожидание данных';
    else if (!list.length) summary = 'Активных аварий нет';
    else summary = 'Аварии: активных ' + nActive + ', неквитированных ' + nWaiting;
    $('#alarm_summary').text(summary);
    $('#alarm_table').toggle(list.length > 0 && alarms.state === 'ok');
    list.forEach(function (r) {
      $('<tr>').addClass('alarm-' + colour(r)).toggleClass('unacknowledged', unacknowledged(r))
        .append($('<td>').text(r.time_b), $('<td>').text(r.Zagolovok), $('<td>').text(stateText(r)),
          $('<td>').text(r.Val), $('<td>').text(unacknowledged(r) ? 'не квитирована' : 'квитирована'))
        .appendTo(rows);
    });
    var n = alarms.state === 'ok' ? nWaiting : 0;
    $('#alarm_count').text(n ? ' Неквитированных аварий: ' + n + ' ' : '');
    // The siren sounds while an alarm is active and not acknowledged.
    var siren = alarms.state === 'ok' && list.some(function (r) { return active(r) && unacknowledged(r); });
    $('#Siren_on').css('opacity', siren ? 1 : 0);
    $('body').toggleClass('siren', siren);
  }

  function pollAlarms() {
    $.ajax({ url: 'alarms.json', dataType: 'json', cache: false, timeout: 5000 }).done(function (f) {
      alarms.records = (f && f.records) || [];
      alarms.state = 'ok';
    }).fail(function (xhr) {
      // No alarm list at all (404): the project supervises no tag.
      alarms.records = [];
      alarms.state = xhr.status === 404 ? 'none' : 'error';
    }).always(renderAlarms);
  }

  function acknowledge() {
    var waiting = alarms.records.filter(unacknowledged);
    var at = new Date().toTimeString().slice(0, 8);
    send('kvitir.php', '', 'Квитировать').done(function () {
      $('#kvitir_result').removeClass('failed').text(waiting.length
        ? 'Квитировано в ' + at + ': ' + waiting.map(function (r) {
          return r.Zagolovok + ' — ' + stateText(r) + ' (' + r.time_b + ')';
        }).join('; ')
        : 'Квитировано в ' + at + ': неквитированных аварий не было');
    }).fail(function (xhr, status) {
      $('#kvitir_result').addClass('failed').text('Квитирование в ' + at + ' не выполнено: ' + reason('kvitir.php', xhr, status));
    }).always(function () { pollAlarms(); setTimeout(pollAlarms, 1200); });
  }

  // ---- The station's summary (script-backed feed).
  function pollStation() {
    $.ajax({ url: 'station.json', dataType: 'json', cache: false, timeout: 5000 }).done(function (s) {
      var unit = function (v, u) { return v === 'нет данных' ? v : v + ' ' + u; };
      $('#station_summary').removeClass('failed').text(s.time + ': уровень ' + unit(s.level, '%') +
        ', давление ' + unit(s.pressure, 'бар') + ', насос 1 ' + s.pump + ', режим ' + s.mode +
        ', наработка ' + unit(s.hours, 'ч'));
    }).fail(function (xhr) {
      if (xhr.status === 404) $('#station_summary').remove();  // a project without the feed
      else $('#station_summary').addClass('failed').text('Сводка станции: нет данных (нет связи с сервером)');
    });
  }

  function button(label, id) {
    return $('<button type="button" class="ui-button ui-widget ui-corner-all">').attr('id', id || null).text(label);
  }

  $(function () {
    $('#dialog-confirm').dialog({ autoOpen: false, modal: true, resizable: false, width: 380 });
    $('#dialog-ti').dialog({ autoOpen: false, modal: true, resizable: false, width: 380 });
    var bar = $('#label_err');
    button('Квитировать', 'btn_kvitir').on('click', acknowledge).insertBefore(bar);
    $('<span id="alarm_count"></span>').insertBefore(bar);
    button('Тренды').on('click', function () { window.location = 'trend.html'; }).insertBefore(bar);
    button('Архив').on('click', function () { window.location = 'arch.php'; }).insertBefore(bar);
    button('Справка').on('click', function () { window.location = 'help.html'; }).insertBefore(bar);

    // Under the drawing, in this order: the no-data banner over it, the summary, the alarms,
    // the readings chart (js/readings_chart.js appends it to the page).
    var drawing = $('body > svg').first();
    var box = $('<div id="scheme_box"></div>');
    if (drawing.length) drawing.wrap(box);
    else $('body').append(box);
    $('#scheme_box').append('<div id="feed_state">НЕТ ДАННЫХ — нет связи с сервером</div>')
      .after('<div id="station_summary">Сводка станции: ожидание данных</div>' +
        '<div id="alarm_panel"><div><span id="alarm_summary"></span> <span id="kvitir_result"></span></div>' +
        '<table id="alarm_table"><thead><tr><th>Время</th><th>Сигнал</th><th>Состояние</th>' +
        '<th>Значение</th><th>Квитирование</th></tr></thead><tbody id="alarm_rows"></tbody></table></div>');
    renderAlarms();
    pollAlarms();
    setInterval(pollAlarms, 2000);
    pollStation();
    setInterval(pollStation, 2000);
    $.ajax({ url: './js/readings_chart.js', dataType: 'script', cache: true });
    // Popups of the drawing use w2ui.
    if (!window.w2popup) {
      $('head').append('<link rel="stylesheet" href="./css/w2ui.min.css">');
      $.ajax({ url: './js/w2ui.min.js', dataType: 'script', cache: true });
    }
  });
})();
