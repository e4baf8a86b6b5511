// The collector's dashboard. Every value comes from hosts we do not control, so text reaches
// the page only through textContent and chart labels; nothing is ever parsed as markup.
(function () {
  'use strict';

  const RefreshMs = 5000;
  const TokenKey = 'norvex-collector-token';
  // Up to this many periods a series is drawn as bars, which one or two periods need to be
  // seen at all; beyond it bars turn into slivers and a line reads better.
  const MostBars = 40;
  // Chart labels longer than this are cut with an ellipsis; tooltips and tables keep them whole.
  const LongestLabel = 28;
  const Palette = ['#2f6fb2', '#e07b39', '#3a9d5d', '#b23a48', '#7b5ea7', '#c9a227', '#2a9d9d', '#8c564b',
    '#d45d9e', '#5f6b7a'];
  const byId = (id) => document.getElementById(id);
  const charts = {};
  // What every table shows, cell by cell, for its CSV download.
  const shown = {};
  let timer = null;
  let loading = false;
  let again = false;

  function token() {
    try { return window.sessionStorage.getItem(TokenKey) || ''; } catch (e) { return ''; }
  }

  function chosen(select) {
    return select.value === '' ? undefined : select.selectedOptions[0].dataset.value;
  }

  function filterQuery(extra) {
    const params = new URLSearchParams();
    const key = chosen(byId('filter-key'));
    const version = chosen(byId('filter-version'));
    if (key !== undefined) params.set('key', key);
    if (version !== undefined) params.set('version', version);
    // The inputs show UTC: their text goes out as it is, and the server reads it as UTC.
    if (byId('filter-from').value) params.set('from', byId('filter-from').value);
    if (byId('filter-to').value) params.set('to', byId('filter-to').value);
    for (const name in extra || {}) params.set(name, extra[name]);
    const text = params.toString();
    return text ? '?' + text : '';
  }

  class ApiError extends Error {
    constructor(status, message) { super(message); this.status = status; }
  }

  // What the filters offer must not depend on the choice made, so /api/filters goes unfiltered.
  async function api(path, extra, unfiltered) {
    const headers = {};
    if (token()) headers.Authorization = 'Bearer ' + token();
    const query = unfiltered ? '' : filterQuery(extra);
    const response = await fetch('/api/' + path + query, { headers: headers, cache: 'no-store' });
    let body = null;
    try { body = await response.json(); } catch (e) { body = null; }
    if (!response.ok) throw new ApiError(response.status, (body && body.error) || ('HTTP ' + response.status));
    return body;
  }

  // A view's answer, or the error that kept it: one view the server cannot answer leaves the
  // others standing. Only a refused token stops the page.
  async function settled(promise) {
    try {
      return { value: await promise };
    } catch (error) {
      if (error instanceof ApiError && error.status === 401) throw error;
      return { error: error };
    }
  }

  function showable(text) {
    return text === '' ? '(empty)' : text;
  }

  // A column: `text(item)` gives its cell, `className` its class (or a function of the item),
  // `label` keeps a name whole on one line (cut with an ellipsis, in full on hover), `list`
  // shows an array of texts as a list.
  function fillTable(id, rows, columns, emptyText) {
    const table = byId(id);
    const fresh = document.createElement('tbody');
    const texts = [];
    if (rows.length === 0) {
      const td = document.createElement('td');
      td.textContent = emptyText;
      td.className = 'empty';
      td.colSpan = table.tHead.rows[0].cells.length;
      fresh.insertRow().appendChild(td);
    }
    for (const item of rows) {
      const row = fresh.insertRow();
      const cells = [];
      for (const column of columns) {
        const td = row.insertCell();
        const className = typeof column.className === 'function' ? column.className(item) : column.className;
        if (className) td.className = className;
        if (column.list) {
          const items = column.list(item);
          const list = document.createElement('ul');
          list.className = 'params';
          for (const text of items) {
            const li = document.createElement('li');
            li.textContent = text;
            list.appendChild(li);
          }
          td.appendChild(list);
          cells.push(items.join('; '));
        } else if (column.label) {
          const text = column.text(item);
          const span = document.createElement('span');
          span.className = 'label';
          span.textContent = text;
          span.title = text;
          td.appendChild(span);
          cells.push(text);
        } else {
          const text = column.text(item);
          td.textContent = text;
          cells.push(text);
        }
      }
      texts.push(cells);
    }
    table.tBodies[0].replaceWith(fresh);
    shown[id] = { header: Array.from(table.tHead.rows[0].cells).map((c) => c.textContent), rows: texts };
  }

  function setHeader(id, titles) {
    const table = byId(id);
    const row = document.createElement('tr');
    for (const title of titles) {
      const th = document.createElement('th');
      th.textContent = title.text;
      if (title.className) th.className = title.className;
      row.appendChild(th);
    }
    table.tHead.rows[0].replaceWith(row);
  }

  // RFC 4180, with one more rule: a cell a spreadsheet would take for a formula (=, +, -, @,
  // a tab or a carriage return first) gets a leading apostrophe, since every text here came
  // from hosts we do not control.
  function csvCell(text) {
    let cell = String(text);
    if (/^[=+\-@\t\r]/.test(cell)) cell = "'" + cell;
    return /[",\r\n]/.test(cell) ? '"' + cell.replace(/"/g, '""') + '"' : cell;
  }

  function csvOf(id) {
    const table = shown[id];
    if (!table) return '';
    return [table.header].concat(table.rows).map((row) => row.map(csvCell).join(',')).join('\r\n') + '\r\n';
  }

  // Tables the API also answers in CSV download that, with the filters and choices they were
  // drawn with; the others download what they show.
  const csvSources = {
    'names-table': { path: 'names' }, 'products-table': { path: 'products' }, 'settings-table': { path: 'settings' },
    'events-table': { path: 'events', extra: { limit: 20 } }
  };

  function save(blob, name) {
    const link = document.createElement('a');
    link.href = URL.createObjectURL(blob);
    link.download = name;
    document.body.appendChild(link);
    link.click();
    link.remove();
    window.setTimeout(() => URL.revokeObjectURL(link.href), 60000);
  }

  async function download(id) {
    const source = csvSources[id];
    const fallback = id.replace(/-table$/, '') + '.csv';
    if (!source) {
      save(new Blob([csvOf(id)], { type: 'text/csv;charset=utf-8' }), fallback);
      return;
    }
    const headers = {};
    if (token()) headers.Authorization = 'Bearer ' + token();
    try {
      const response = await fetch('/api/' + source.path + filterQuery(Object.assign({}, source.extra, { format: 'csv' })),
        { headers: headers, cache: 'no-store' });
      if (!response.ok) throw new Error('HTTP ' + response.status);
      const disposition = /filename="?([^";]+)"?/.exec(response.headers.get('Content-Disposition') || '');
      save(await response.blob(), disposition ? disposition[1] : fallback);
    } catch (error) {
      byId('error').textContent = 'Cannot download the table: ' + error.message;
      byId('error').hidden = false;
    }
  }

  function setOptions(select, values, keep) {
    const current = select.value;
    while (select.options.length > 1) select.remove(1);
    values.forEach((value, index) => {
      const option = document.createElement('option');
      option.value = String(index + 1);
      option.dataset.value = value;
      option.textContent = showable(value);
      select.appendChild(option);
    });
    // Options are addressed by the value they stand for, so a refresh keeps the choice.
    const wanted = keep !== undefined ? keep : (current !== '' ? select.dataset.chosen : undefined);
    select.value = '';
    if (wanted !== undefined) {
      const index = values.indexOf(wanted);
      if (index >= 0) select.value = String(index + 1);
    }
    select.dataset.chosen = select.value === '' ? '' : select.selectedOptions[0].dataset.value;
  }

  let products = [];
  function fillFilters(filters) {
    products = filters.products;
    const key = byId('filter-key');
    setOptions(key, products.map((p) => p.productKey), chosen(key));
    fillVersions();
  }

  function fillVersions() {
    const key = byId('filter-key');
    const version = byId('filter-version');
    let versions = [];
    if (key.value !== '') {
      const product = products.find((p) => p.productKey === chosen(key));
      versions = product ? product.versions : [];
    } else {
      const all = new Set();
      products.forEach((p) => p.versions.forEach((v) => all.add(v)));
      versions = Array.from(all).sort();
    }
    setOptions(version, versions, chosen(version));
  }

  function periodLabel(start, period) {
    // "2024-05-01T13:00:00Z" reads as "2024-05-01 13:00"; days as "2024-05-01", months as
    // "2024-05" and weeks by the day they start on.
    if (period === 'hour') return start.slice(0, 10) + ' ' + start.slice(11, 16);
    if (period === 'month') return start.slice(0, 7);
    if (period === 'week') return 'week of ' + start.slice(0, 10);
    return start.slice(0, 10);
  }

  function shortLabel(text) {
    return text.length > LongestLabel ? text.slice(0, LongestLabel - 1) + '\u2026' : text;
  }

  function color(index, alpha) {
    const hex = Palette[index % Palette.length];
    if (alpha === undefined) return hex;
    const n = parseInt(hex.slice(1), 16);
    return 'rgba(' + (n >> 16) + ', ' + ((n >> 8) & 255) + ', ' + (n & 255) + ', ' + alpha + ')';
  }

  // A series over time: bars while there are few periods, a line beyond.
  function seriesKind(periods) {
    return periods <= MostBars ? 'bar' : 'line';
  }

  function timeAxis(title) {
    return { title: { display: true, text: title }, ticks: { autoSkip: true, autoSkipPadding: 16, maxRotation: 0 } };
  }

  function nameAxis() {
    return { ticks: { autoSkip: false, callback: function (value) { return shortLabel(String(this.getLabelForValue(value))); } } };
  }

  // Draws or redraws one chart; a chart of another type or shape is made anew.
  function draw(id, config) {
    if (typeof window.Chart === 'undefined') return;
    const canvas = byId(id);
    config.options = Object.assign({ animation: false, maintainAspectRatio: false }, config.options);
    const old = charts[id];
    if (old && old.config.type === config.type && old.data.datasets.length === config.data.datasets.length
        && old.data.datasets.every((d, i) => d.label === config.data.datasets[i].label)) {
      old.data.labels = config.data.labels;
      old.data.datasets.forEach((d, i) => Object.assign(d, config.data.datasets[i]));
      old.options = config.options;
      old.update('none');
      return;
    }
    if (old) old.destroy();
    charts[id] = new window.Chart(canvas, config);
  }

  // One dataset per series over shared periods, drawn as (stacked) bars or lines by how many
  // periods there are.
  function drawSeries(id, labels, series, axes) {
    const kind = seriesKind(labels.length);
    const points = labels.length > 120 ? 0 : 2;
    draw(id, {
      type: kind,
      data: {
        labels: labels,
        datasets: series.map((s, i) => ({
          label: s.label, data: s.data, borderColor: color(i),
          backgroundColor: kind === 'bar' ? color(i) : color(i, axes.stacked ? 0.35 : 0.1),
          stack: s.stack, fill: axes.stacked && kind === 'line' ? 'stack' : false,
          pointRadius: points, tension: 0.2, borderWidth: kind === 'bar' ? 0 : 2,
          maxBarThickness: 48
        }))
      },
      options: {
        interaction: { mode: 'index', intersect: false },
        plugins: { legend: { display: series.length > 1, labels: { boxWidth: 12,
          generateLabels: (chart) => window.Chart.defaults.plugins.legend.labels.generateLabels(chart)
            .map((item) => Object.assign(item, { text: shortLabel(item.text) })) } } },
        scales: {
          x: Object.assign(timeAxis(axes.x), { stacked: !!axes.stacked }),
          y: { stacked: !!axes.stacked, beginAtZero: true, max: axes.max, title: { display: true, text: axes.y },
            ticks: { precision: 0 } }
        }
      }
    });
  }

  function drawTimeline(timeline) {
    const bucket = timeline.bucket;
    byId('timeline-title').textContent = 'Events per ' + bucket + ' (UTC)';
    fillTable('timeline-table', timeline.points, [
      { text: (p) => periodLabel(p.start, bucket), className: 'time' },
      { text: (p) => String(p.events), className: 'number' }
    ], 'No events match the filters.');
    drawSeries('timeline-chart', timeline.points.map((p) => periodLabel(p.start, bucket)),
      [{ label: 'Events', data: timeline.points.map((p) => p.events) }], { x: 'Time (UTC)', y: 'Events' });
  }

  function drawNames(names) {
    const labels = names.names.map((n) => showable(n.name));
    draw('names-chart', {
      type: 'bar',
      data: { labels: labels, datasets: [{ label: 'Events', data: names.names.map((n) => n.events),
        backgroundColor: color(0), maxBarThickness: 32 }] },
      options: { indexAxis: 'y', plugins: { legend: { display: false } },
        scales: { x: { beginAtZero: true, ticks: { precision: 0 } }, y: nameAxis() } }
    });
    fillTable('names-table', names.names, [
      { text: (n) => showable(n.name), label: true },
      { text: (n) => String(n.events), className: 'number' }
    ], 'No events match the filters.');
  }

  // Views that have not answered show why in their table instead of a stale figure.
  function failTable(id, error) {
    fillTable(id, [], [], 'Not available: ' + error.message);
  }

  function share(value) {
    return (100 * value).toFixed(1) + '%';
  }

  // The distinct values of `field` over `rows`, in order.
  function distinct(rows, field) {
    return Array.from(new Set(rows.map((r) => r[field]))).sort();
  }

  // One series per product version over the days of `rows`, `value(row)` for each day it
  // has; versions are named with their product when more than one product is shown. Stacked
  // series stack by product, and a version without users on a day is 0 there; otherwise a gap.
  function versionSeries(rows, value, stacked) {
    const days = distinct(rows, 'day');
    const several = distinct(rows, 'productKey').length > 1;
    const name = (r) => (several ? showable(r.productKey) + ' ' : '') + showable(r.productVersion);
    const names = Array.from(new Set(rows.map(name))).sort();
    const series = names.map((label) => {
      const own = rows.filter((r) => name(r) === label);
      const byDay = new Map(own.map((r) => [r.day, value(r)]));
      return { label: label, stack: stacked ? own[0].productKey : undefined,
        data: days.map((d) => (byDay.has(d) ? byDay.get(d) : (stacked ? 0 : null))) };
    });
    return { days: days, series: series };
  }

  function drawUsers(answer) {
    const bucket = answer.bucket;
    byId('users-title').textContent = 'Active users per ' + bucket;
    const labels = answer.points.map((p) => periodLabel(p.start, bucket));
    fillTable('users-table', answer.points, [
      { text: (p) => periodLabel(p.start, bucket), className: 'time' },
      { text: (p) => String(p.users), className: 'number' },
      { text: (p) => String(p.new), className: 'number' },
      { text: (p) => String(p.returning), className: 'number' },
      { text: (p) => String(p.events), className: 'number' }
    ], 'No users match the filters.');
    // As bars, new and returning users stack up to the active ones; as lines, all three.
    const bars = seriesKind(labels.length) === 'bar';
    const series = [{ label: 'New', data: answer.points.map((p) => p.new) },
      { label: 'Returning', data: answer.points.map((p) => p.returning) }];
    if (!bars) series.unshift({ label: 'Active users', data: answer.points.map((p) => p.users) });
    drawSeries('users-chart', labels, series, { x: 'Period', y: 'Users', stacked: bars });
  }

  function drawAdoption(answer) {
    fillTable('adoption-table', answer.rows, [
      { text: (r) => r.day, className: 'time' },
      { text: (r) => showable(r.productKey), label: true },
      { text: (r) => showable(r.productVersion), label: true },
      { text: (r) => String(r.users), className: 'number' },
      { text: (r) => String(r.dayUsers), className: 'number' },
      { text: (r) => share(r.share), className: 'number' }
    ], 'No users match the filters.');
    const drawn = versionSeries(answer.rows, (r) => Math.round(1000 * r.share) / 10, true);
    drawSeries('adoption-chart', drawn.days, drawn.series, { x: 'Day', y: 'Share of active users (%)', stacked: true });
  }

  function drawExceptionFree(answer) {
    fillTable('stability-table', answer.rows, [
      { text: (r) => r.day, className: 'time' },
      { text: (r) => showable(r.productKey), label: true },
      { text: (r) => showable(r.productVersion), label: true },
      { text: (r) => String(r.users), className: 'number' },
      { text: (r) => String(r.withException), className: 'number' },
      { text: (r) => share(r.share), className: 'number' }
    ], 'No users match the filters.');
    const drawn = versionSeries(answer.rows, (r) => Math.round(1000 * r.share) / 10);
    drawSeries('stability-chart', drawn.days, drawn.series, { x: 'Day', y: 'Users without an exception (%)', max: 100 });
  }

  function drawExceptions(answer) {
    fillTable('exceptions-table', answer.rows, [
      { text: (r) => showable(r.exception), label: true },
      { text: (r) => showable(r.productKey), label: true },
      { text: (r) => showable(r.productVersion), label: true },
      { text: (r) => String(r.events), className: 'number' },
      { text: (r) => String(r.users), className: 'number' }
    ], 'No exceptions match the filters.');
  }

  // The pickers offer what was stored; a choice that is gone falls back to the first name
  // with parameters, so the view always shows something worth reading.
  function pickValues(answer) {
    const nameSelect = byId('values-name');
    const paramSelect = byId('values-param');
    const names = answer.names.filter((n) => n.parameters.length > 0);
    let name = chosen(nameSelect);
    if (!names.some((n) => n.name === name)) name = names.length ? names[0].name : undefined;
    setOptions(nameSelect, names.map((n) => n.name), name);
    const entry = names.find((n) => n.name === name);
    const params = entry ? entry.parameters : [];
    let param = chosen(paramSelect);
    if (!params.includes(param)) param = params.length ? params[0] : undefined;
    setOptions(paramSelect, params, param);
    return entry ? { name: name, param: param } : null;
  }

  function drawValues(answer) {
    byId('values-title').textContent = answer
      ? 'Values of ' + showable(answer.param) + ' in ' + showable(answer.name) + ' (' + counted(answer.events, 'event') + ')'
      : 'Values of a parameter';
    fillTable('values-table', answer ? answer.rows : [], [
      { text: (r) => showable(r.value), label: true },
      { text: (r) => String(r.events), className: 'number' },
      { text: (r) => share(r.share), className: 'number' }
    ], answer ? 'No events match the filters.' : 'No event with parameters matches the filters.');
  }

  // Cohorts as rows, weeks since the first as columns, each cell shaded by its share.
  function drawRetention(answer) {
    const offsets = Math.max(0, ...answer.rows.map((r) => r.offset + 1));
    const titles = [{ text: 'First week' }, { text: 'Users', className: 'number' }];
    for (let k = 0; k < offsets; ++k) titles.push({ text: 'Week ' + k, className: 'number' });
    setHeader('retention-table', titles);
    const cohorts = distinct(answer.rows, 'week').map((week) => {
      const rows = answer.rows.filter((r) => r.week === week);
      const cells = [];
      rows.forEach((r) => { cells[r.offset] = r; });
      return { week: week, users: rows[0].users, cells: cells };
    });
    const columns = [{ text: (c) => c.week, className: 'time' }, { text: (c) => String(c.users), className: 'number' }];
    for (let k = 0; k < offsets; ++k) {
      columns.push({
        text: (c) => (c.cells[k] ? share(c.cells[k].share) + ' (' + c.cells[k].active + ')' : ''),
        className: (c) => (c.cells[k] ? 'heat heat-' + Math.min(5, Math.floor(5 * c.cells[k].share)) : 'heat')
      });
    }
    fillTable('retention-table', cohorts, columns, 'No users match the filters.');
  }

  // The usage views, each on its own: one the server cannot answer shows why in its table.
  async function refreshUsage() {
    const views = [
      ['users', { bucket: byId('users-period').value }, drawUsers, 'users-table'],
      ['adoption', null, drawAdoption, 'adoption-table'],
      ['exception-free', null, drawExceptionFree, 'stability-table'],
      ['exceptions', { by: byId('exceptions-order').value }, drawExceptions, 'exceptions-table'],
      ['retention', null, drawRetention, 'retention-table']
    ];
    const answers = await Promise.all(views.map((v) => settled(api(v[0], v[1]))));
    const values = await settled(api('parameters').then((names) => {
      const choice = pickValues(names);
      return choice ? api('values', choice) : null;
    }));
    return () => {
      views.forEach((v, i) => {
        csvSources[v[3]] = { path: v[0], extra: v[1] };
        if (answers[i].error) failTable(v[3], answers[i].error); else v[2](answers[i].value);
      });
      csvSources['values-table'] = values.value ? { path: 'values', extra: { name: values.value.name, param: values.value.param } } : null;
      if (values.error) failTable('values-table', values.error); else drawValues(values.value);
    };
  }

  // "1 package", "3 packages".
  function counted(n, noun) {
    return n + ' ' + noun + (n === 1 ? '' : 's');
  }

  function renderCore(filters, summary, timeline, names, productCounts, settings, events) {
    fillFilters(filters);
    const notice = byId('notice');
    if (typeof window.Chart === 'undefined') {
      notice.textContent = 'Charts are not shown: the collector could not serve Chart.js, which it reads from '
        + filters.chartJs.path + ' (Debian package libjs-chart.js). The tables below are complete.';
      notice.hidden = false;
    } else {
      notice.hidden = true;
    }
    byId('summary').textContent = counted(summary.packages, 'package') + ', ' + counted(summary.events, 'event') + ', '
      + counted(summary.settingsRequests, 'settings request')
      + (summary.firstReceived ? '; received ' + summary.firstReceived + ' to ' + summary.lastReceived + ' (UTC)' : '');
    drawTimeline(timeline);
    drawNames(names);
    fillTable('products-table', productCounts.products, [
      { text: (p) => showable(p.productKey), label: true },
      { text: (p) => showable(p.productVersion), label: true },
      { text: (p) => String(p.packages), className: 'number' },
      { text: (p) => String(p.events), className: 'number' }
    ], 'No packages match the filters.');
    fillTable('settings-table', settings.answers, [
      { text: (a) => String(a.errorCode), className: 'number' },
      { text: (a) => (a.allowed ? 'allowed' : 'refused'), className: (a) => (a.allowed ? '' : 'refused') },
      { text: (a) => String(a.requests), className: 'number' }
    ], 'No settings requests match the filters.');
    fillTable('events-table', events.events, [
      { text: (e) => e.receivedAt, className: 'time' },
      { text: (e) => showable(e.productKey), label: true },
      { text: (e) => showable(e.productVersion), label: true },
      { text: (e) => showable(e.name), label: true },
      { list: (e) => e.params.map((p) => p.name + ' = ' + p.value) }
    ], 'No events match the filters.');
  }

  // Without Chart.js the charted views show their tables instead of empty boxes.
  function openTablesWithoutCharts() {
    if (typeof window.Chart !== 'undefined') return;
    document.body.classList.add('no-charts');
    for (const details of document.querySelectorAll('details.data')) details.open = true;
  }

  async function refresh() {
    // One load at a time; a filter change during a load is picked up right after it.
    if (loading) { again = true; return; }
    loading = true;
    try {
      const bucket = byId('filter-bucket').value;
      const [[filters, summary, timeline, names, productCounts, settings, events], usage] = await Promise.all([
        Promise.all([api('filters', null, true), api('summary'), api('timeline', { bucket: bucket }), api('names'),
          api('products'), api('settings'), api('events', { limit: 20 })]), refreshUsage()]);
      byId('token-form').hidden = true;
      byId('error').hidden = true;
      renderCore(filters, summary, timeline, names, productCounts, settings, events);
      usage();
      openTablesWithoutCharts();
      byId('refreshed').textContent = 'Updated ' + new Date().toISOString().slice(11, 19) + ' UTC; refreshes every '
        + (RefreshMs / 1000) + ' s';
      document.body.dataset.state = 'ok';
    } catch (error) {
      if (error instanceof ApiError && error.status === 401) {
        byId('token-form').hidden = false;
        byId('token-error').textContent = token() ? 'That token was not accepted.' : '';
        document.body.dataset.state = 'token';
      } else {
        byId('error').textContent = 'Cannot load the dashboard: ' + error.message;
        byId('error').hidden = false;
        document.body.dataset.state = 'error';
      }
    } finally {
      loading = false;
      document.body.dataset.renders = String(Number(document.body.dataset.renders) + 1);
    }
    if (again) { again = false; refresh(); }
  }

  function start() {
    byId('filter-key').addEventListener('change', () => { fillVersions(); refresh(); });
    for (const id of ['filter-version', 'filter-from', 'filter-to', 'filter-bucket', 'users-period',
      'exceptions-order', 'values-param'])
      byId(id).addEventListener('change', refresh);
    byId('values-name').addEventListener('change', () => { byId('values-param').value = ''; refresh(); });
    byId('filter-clear').addEventListener('click', () => {
      byId('filter-key').value = '';
      byId('filter-from').value = '';
      byId('filter-to').value = '';
      fillVersions();
      byId('filter-version').value = '';
      refresh();
    });
    for (const button of document.querySelectorAll('button.csv'))
      button.addEventListener('click', () => download(button.dataset.table));
    byId('filters').addEventListener('submit', (event) => event.preventDefault());
    byId('token-form').addEventListener('submit', (event) => {
      event.preventDefault();
      try { window.sessionStorage.setItem(TokenKey, byId('token-input').value); } catch (e) { /* private mode */ }
      byId('token-input').value = '';
      refresh();
    });
    refresh();
    // While the page waits for its token, asking again would only be refused again.
    timer = window.setInterval(() => { if (document.body.dataset.state !== 'token') refresh(); }, RefreshMs);
  }

  window.norvexDashboard = { refresh: refresh, charts: charts, csv: csvOf,
    stop: () => window.clearInterval(timer) };
  start();
})();
