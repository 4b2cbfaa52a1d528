// The station's readings from its SQLite file, charted under the drawing of the demo mimic
// page: readings.json is a script-backed feed that gives a Chart.js 2 line chart of the last
// five minutes (time as labels, level and pressure as datasets). Polled every 5 s. An outage
// is a gap: the PLC's silence comes as null readings, the daemon's own (no rows at all) as a
// jump in time, where a null point is put in; the lines never join across either.
(function () {
  'use strict';

  var GAP_S = 5;  // rows are written every second

  function seconds(label) {
    var m = /^(\d\d):(\d\d):(\d\d)$/.exec(label);
    return m ? Number(m[1]) * 3600 + Number(m[2]) * 60 + Number(m[3]) : NaN;
  }

  // A null point wherever consecutive readings lie further apart than a few seconds.
  function withGaps(data) {
    var labels = [], sets = data.datasets.map(function () { return []; });
    data.labels.forEach(function (label, i) {
      if (i > 0) {
        var d = seconds(label) - seconds(data.labels[i - 1]);
        if (d < 0) d += 86400;  // past midnight
        if (d > GAP_S) {
          labels.push('');
          sets.forEach(function (s) { s.push(null); });
        }
      }
      labels.push(label);
      data.datasets.forEach(function (s, k) { sets[k].push(s.data[i]); });
    });
    data.labels = labels;
    data.datasets.forEach(function (s, k) { s.data = sets[k]; s.spanGaps = false; });
    return data;
  }

  function axes(config) {
    // Level in % on the left axis, pressure in bar on the right one.
    config.data.datasets.forEach(function (d, i) { d.yAxisID = i === 0 ? 'level' : 'pressure'; });
    withGaps(config.data);
    config.options = {
      animation: false,
      maintainAspectRatio: false,
      spanGaps: false,
      scales: {
        yAxes: [
          { id: 'level', position: 'left', ticks: { min: 0, max: 100 } },
          { id: 'pressure', position: 'right', ticks: { min: 0, max: 10 }, gridLines: { drawOnChartArea: false } }
        ]
      }
    };
    return config;
  }

  function poll() {
    $.getJSON('readings.json').done(function (config) {
      if (!config || !config.data) return;
      if (window.readingsChart) {
        window.readingsChart.data = axes(config).data;
        window.readingsChart.update();
      } else {
        var canvas = document.getElementById('readings_chart');
        window.readingsChart = new Chart(canvas.getContext('2d'), axes(config));
      }
    });  // no rows yet, or the feed failed: the chart stays as it is
  }

  $(function () {
    $('body').append('<div id="readings_box" style="position: relative; width: 800px; height: 240px;">' +
      '<canvas id="readings_chart"></canvas></div>');
    var start = function () { poll(); setInterval(poll, 5000); };
    if (window.Chart) start();
    else $.ajax({ url: './js/Chart.min.js', dataType: 'script', cache: true }).done(start);
  });
})();
