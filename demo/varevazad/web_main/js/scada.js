// Operator commands of the demo mimic pages (user with the control right). The drawing's
// elements call tmcontrol (switches) and tmcontrolti (values); commands are posted as
// "tag&value" to control.php. What every demo page shares (alarms, no-data state, summary,
// chart) is js/station.js, loaded right after this file, before the page starts.
document.write('<script src="./js/station.js"></script>');

(function () {
  'use strict';

  // A command that the server refuses, or that never reaches it, is shown with the reason;
  // one whose data went while its dialog was open is not sent.
  function sendValue(tag, name, value) {
    if (window.station.refuseWithoutData(tag, name)) return;
    window.station.send('control.php', tag + '&' + value, name);
  }

  // Switch dialog: on, off or cancel. A tag without data (its device silent, or the page cut
  // off from the server) takes no command: it would go out blind.
  window.tmcontrol = function (tag, name) {
    if (window.station.refuseWithoutData(tag, name)) return;
    var state = window.station.value(tag);
    $('#label2').text(name + ' (сейчас: ' + (state === '1' ? 'включен' : state === '0' ? 'отключен' : state) + ')');
    $('#dialog-confirm').dialog('option', 'buttons', [
      { text: 'Включить', click: function () { $(this).dialog('close'); sendValue(tag, name, '1'); } },
      { text: 'Отключить', click: function () { $(this).dialog('close'); sendValue(tag, name, '0'); } },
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
    if (window.station.refuseWithoutData(tag, name)) return;
    $('#labelti').text(name);
    $('#nameti').val(window.station.value(tag));
    $('#dialog-ti').dialog('option', 'buttons', [
      { text: 'Записать', click: function () {
        var text = $.trim($('#nameti').val()).replace(',', '.');
        if (!/^[-+]?(\d+(\.\d*)?|\.\d+)([eE][-+]?\d+)?$/.test(text)) {
          $('#labelti').text(name + ': введите число');
          return;
        }
        $(this).dialog('close');
        sendValue(tag, name, text);
      } },
      { text: 'Отмена', click: function () { $(this).dialog('close'); } }
    ]).dialog('open');
  };
})();
