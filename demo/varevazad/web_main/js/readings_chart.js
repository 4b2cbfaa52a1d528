// The station's readings from its SQLite file, charted under the drawing of the demo mimic
// page: readings.json is a script-backed feed that gives a Chart.js 2 line chart of the last
// five minutes (time as labels, level and pressure as datasets). Polled every 5 s.
(function () {
  'use strict';

  function axes(config) {
    // Level in % on the left axis, pressure in bar on the right one.
    config.data.datasets.forEach(function (d, i) { d.yAxisID = i === 0 ? 'level' : 'pressure'; });
    config.options = {
      animation: false,
      maintainAspectRatio: false,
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
