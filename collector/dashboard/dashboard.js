// The collector's dashboard. Every value comes from hosts we do not control, so text reaches
// the page only through textContent and chart labels; nothing is ever parsed as markup.
(function () {
  'use strict';

  const RefreshMs = 5000;
  const TokenKey = 'norvex-collector-token';
  const byId = (id) => document.getElementById(id);
  const charts = { timeline: null, names: null };
  let timer = null;
  let loading = false;
  let again = false;

  function token() {
    try { return window.sessionStorage.getItem(TokenKey) || ''; } catch (e) { return ''; }
  }

  function filterQuery(extra) {
    const params = new URLSearchParams();
    const key = byId('filter-key');
    const version = byId('filter-version');
    if (key.value !== '') params.set('key', key.selectedOptions[0].dataset.value);
    if (version.value !== '') params.set('version', version.selectedOptions[0].dataset.value);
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

  function cell(row, text, className) {
    const td = document.createElement('td');
    td.textContent = text;
    if (className) td.className = className;
    row.appendChild(td);
    return td;
  }

  function fillTable(id, rows, columns, emptyText) {
    const body = byId(id).tBodies[0];
    const fresh = document.createElement('tbody');
    if (rows.length === 0) {
      const row = fresh.insertRow();
      const td = cell(row, emptyText, 'empty');
      td.colSpan = byId(id).tHead.rows[0].cells.length;
    }
    for (const item of rows) {
      const row = fresh.insertRow();
      columns(item, row);
    }
    body.replaceWith(fresh);
  }

  function showable(text) {
    return text === '' ? '(empty)' : text;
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
    const keyChosen = key.value === '' ? undefined : key.selectedOptions[0].dataset.value;
    setOptions(key, products.map((p) => p.productKey), keyChosen);
    fillVersions();
  }

  function fillVersions() {
    const key = byId('filter-key');
    const version = byId('filter-version');
    const chosen = version.value === '' ? undefined : version.selectedOptions[0].dataset.value;
    let versions = [];
    if (key.value !== '') {
      const product = products.find((p) => p.productKey === key.selectedOptions[0].dataset.value);
      versions = product ? product.versions : [];
    } else {
      const all = new Set();
      products.forEach((p) => p.versions.forEach((v) => all.add(v)));
      versions = Array.from(all).sort();
    }
    setOptions(version, versions, chosen);
  }

  function periodLabel(start, bucket) {
    // "2024-05-01T13:00:00Z" reads as "2024-05-01 13:00"; days as "2024-05-01".
    return bucket === 'hour' ? start.slice(0, 10) + ' ' + start.slice(11, 16) : start.slice(0, 10);
  }

  function drawCharts(timeline, names) {
    const bucket = timeline.bucket;
    byId('timeline-title').textContent = 'Events per ' + bucket + ' (UTC)';
    if (typeof window.Chart === 'undefined') return;
    const labels = timeline.points.map((p) => periodLabel(p.start, bucket));
    const values = timeline.points.map((p) => p.events);
    if (!charts.timeline) {
      charts.timeline = new window.Chart(byId('timeline-chart'), {
        type: 'line',
        data: { labels: labels, datasets: [{ label: 'Events', data: values, borderColor: '#2f6fb2',
          backgroundColor: 'rgba(47, 111, 178, 0.15)', fill: true, tension: 0.2, pointRadius: 3 }] },
        options: { animation: false, maintainAspectRatio: false, plugins: { legend: { display: false } },
          scales: { x: { title: { display: true, text: 'Time (UTC)' } },
            y: { beginAtZero: true, title: { display: true, text: 'Events' }, ticks: { precision: 0 } } } }
      });
    } else {
      charts.timeline.data.labels = labels;
      charts.timeline.data.datasets[0].data = values;
      charts.timeline.update('none');
    }
    const nameLabels = names.names.map((n) => showable(n.name));
    const nameValues = names.names.map((n) => n.events);
    if (!charts.names) {
      charts.names = new window.Chart(byId('names-chart'), {
        type: 'bar',
        data: { labels: nameLabels, datasets: [{ label: 'Events', data: nameValues, backgroundColor: '#2f6fb2' }] },
        options: { animation: false, maintainAspectRatio: false, indexAxis: 'y', plugins: { legend: { display: false } },
          scales: { x: { beginAtZero: true, ticks: { precision: 0 } } } }
      });
    } else {
      charts.names.data.labels = nameLabels;
      charts.names.data.datasets[0].data = nameValues;
      charts.names.update('none');
    }
  }

  // "1 package", "3 packages".
  function counted(n, noun) {
    return n + ' ' + noun + (n === 1 ? '' : 's');
  }

  function render(filters, summary, timeline, names, productCounts, settings, events) {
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
    drawCharts(timeline, names);
    fillTable('products-table', productCounts.products, (p, row) => {
      cell(row, showable(p.productKey));
      cell(row, showable(p.productVersion));
      cell(row, String(p.packages), 'number');
      cell(row, String(p.events), 'number');
    }, 'No packages match the filters.');
    fillTable('settings-table', settings.answers, (a, row) => {
      cell(row, String(a.errorCode), 'number');
      cell(row, a.allowed ? 'allowed' : 'refused', a.allowed ? '' : 'refused');
      cell(row, String(a.requests), 'number');
    }, 'No settings requests match the filters.');
    fillTable('names-table', names.names, (n, row) => {
      cell(row, showable(n.name));
      cell(row, String(n.events), 'number');
    }, 'No events match the filters.');
    fillTable('events-table', events.events, (e, row) => {
      cell(row, e.receivedAt, 'time');
      cell(row, showable(e.productKey));
      cell(row, showable(e.productVersion));
      cell(row, showable(e.name));
      const list = document.createElement('ul');
      list.className = 'params';
      for (const p of e.params) {
        const item = document.createElement('li');
        item.textContent = p.name + ' = ' + p.value;
        list.appendChild(item);
      }
      cell(row, '').appendChild(list);
    }, 'No events match the filters.');
  }

  async function refresh() {
    // One load at a time; a filter change during a load is picked up right after it.
    if (loading) { again = true; return; }
    loading = true;
    try {
      const bucket = byId('filter-bucket').value;
      const [filters, summary, timeline, names, productCounts, settings, events] = await Promise.all([
        api('filters', null, true), api('summary'), api('timeline', { bucket: bucket }), api('names'),
        api('products'), api('settings'), api('events', { limit: 20 })]);
      byId('token-form').hidden = true;
      byId('error').hidden = true;
      render(filters, summary, timeline, names, productCounts, settings, events);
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
    for (const id of ['filter-version', 'filter-from', 'filter-to', 'filter-bucket'])
      byId(id).addEventListener('change', refresh);
    byId('filter-clear').addEventListener('click', () => {
      byId('filter-key').value = '';
      byId('filter-from').value = '';
      byId('filter-to').value = '';
      fillVersions();
      byId('filter-version').value = '';
      refresh();
    });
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

  window.norvexDashboard = { refresh: refresh, charts: charts, stop: () => window.clearInterval(timer) };
  start();
})();
