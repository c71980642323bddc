// The admin dashboard: statistics, users, files, reports, clean-ups and the audit log, all from
// the admin API. Every value from the server or from profiles is inserted as text.
(function () {
  'use strict';
  const { el, fill, toast } = window.dom;
  const auth = window.nostrAuth;
  const $ = id => document.getElementById(id);

  let adminKey = null;
  let lists = { users: [], files: [], logs: [] };
  let siteName = 'Quenlow';

  function formatSize(n) {
    n = Number(n) || 0;
    if (n <= 0) return '0 B';
    const units = ['B', 'KB', 'MB', 'GB', 'TB'];
    const i = Math.min(units.length - 1, Math.floor(Math.log(n) / Math.log(1024)));
    return parseFloat((n / Math.pow(1024, i)).toFixed(2)) + ' ' + units[i];
  }

  const short = (text, n) => (text ? String(text).slice(0, n) + '...' : '');
  const date = t => (t ? new Date(t).toLocaleDateString() : '-');
  const dateTime = t => (t ? new Date(t).toLocaleString() : '-');
  const asList = v => (Array.isArray(v) ? v : []);
  const sleep = ms => new Promise(r => setTimeout(r, ms));
  const notify = (m, kind) => toast(m, kind || 'info', 5000);

  // Every admin call: bearer token, JSON, cookies; the caller's options win.
  function adminRequest(url, options) {
    const opts = Object.assign({ credentials: 'include' }, options || {});
    const headers = new Headers({ 'Content-Type': 'application/json' });
    const token = auth.getToken();
    if (token) headers.set('Authorization', 'Bearer ' + token);
    for (const [k, v] of new Headers((options && options.headers) || {})) headers.set(k, v);
    opts.headers = headers;
    return fetch(url, opts);
  }

  // The JSON reply, or an Error with the reply's `error` (else "Unknown error").
  async function getJSON(url) {
    const res = await adminRequest(url);
    const text = await res.text();
    let data = null;
    try { data = JSON.parse(text); } catch (e) { data = null; }
    if (!res.ok) {
      const message = data && typeof data.error === 'string' ? data.error
        : data && data.error && data.error.message ? data.error.message : 'Unknown error';
      throw new Error(message);
    }
    return data;
  }

  function badge(text, color) { return el('span', { className: 'badge badge-' + color, text }); }
  function emptyRow(tbody, columns, text) {
    fill(tbody, el('tr', {}, el('td', { className: 'muted', text, attrs: { colspan: columns } })));
  }

  // Branding
  async function loadBranding() {
    try {
      const res = await fetch('/api/branding');
      if (!res.ok) return;
      const b = await res.json();
      if (b.site_name) {
        siteName = b.site_name;
        $('admin-heading').textContent = b.site_name + ' Admin';
        document.title = b.site_name + ' Admin';
      }
      if (b.logo_url) {
        const img = window.dom.avatar(b.logo_url, 'site-logo');
        if (img) {
          img.alt = b.site_name || 'Quenlow';
          img.style.height = '28px';
          $('admin-title').prepend(img);
        }
      }
      if (b.favicon_url && /^(https?:\/\/|\/)/i.test(b.favicon_url)) $('page-icon').href = b.favicon_url;
    } catch (e) {
      // The defaults stay.
    }
  }

  // Admin test and login
  async function checkAdmin() {
    if (!auth.isAuthenticated()) return showOverlay();
    try {
      const res = await adminRequest('/api/admin/stats');
      if (!res.ok) return showOverlay();
      showDashboard(auth.getPubkey());
    } catch (e) {
      showOverlay();
    }
  }

  function showOverlay() {
    adminKey = null;
    $('login-overlay').classList.remove('hidden');
    $('dashboard').classList.add('hidden');
    $('admin-logout').classList.add('hidden');
    fill($('admin-status'), 'Not logged in');
  }

  async function login() {
    const line = $('login-error');
    line.classList.add('hidden');
    try {
      await auth.loginNIP07();
    } catch (e) {
      line.textContent = e.message;
      line.classList.remove('hidden');
      return;
    }
    checkAdmin();
  }

  async function logout() {
    await auth.logout();
    showOverlay();
  }

  async function fetchProfile(pubkey, signal) {
    const res = await fetch('/api/profile/' + encodeURIComponent(pubkey), { signal });
    if (!res.ok) return null;
    const body = await res.json();
    return body && body.success && body.profile ? body.profile : null;
  }

  const profileName = (p, key) => (p && (p.display_name || p.name)) || short(key, 8);

  async function showDashboard(pubkey) {
    adminKey = pubkey;
    $('login-overlay').classList.add('hidden');
    $('dashboard').classList.remove('hidden');
    $('admin-logout').classList.remove('hidden');
    fill($('admin-status'), 'Admin: ' + short(pubkey, 8));
    showSection('overview');
    try {
      const p = await fetchProfile(pubkey);
      if (p && adminKey === pubkey) {
        fill($('admin-status'), window.dom.avatar(p.picture, 'avatar'), 'Admin: ' + profileName(p, pubkey));
      }
    } catch (e) {
      // The short key stays.
    }
  }

  // Profiles of listed keys, ten at a time, each batch cut after 4 seconds.
  async function enrich(keys, apply) {
    const unique = [...new Set(keys.filter(Boolean))];
    for (let i = 0; i < unique.length; i += 10) {
      const batch = unique.slice(i, i + 10);
      for (let attempt = 0; attempt < 2; attempt++) {
        const abort = new AbortController();
        const timer = setTimeout(() => abort.abort(), 4000);
        const results = await Promise.allSettled(batch.map(k => fetchProfile(k, abort.signal)));
        clearTimeout(timer);
        results.forEach((r, j) => {
          if (r.status === 'fulfilled' && r.value) apply(batch[j], r.value);
        });
        if (results.some(r => r.status === 'fulfilled')) break;
        await sleep(1000);
      }
      if (i + 10 < unique.length) await sleep(500);
    }
  }

  // Sections
  const loaders = { overview: loadOverview, users: loadUsers, files: loadFiles, reports: loadReports, logs: loadLogs };

  function showSection(name) {
    for (const b of document.querySelectorAll('.tabs button')) b.classList.toggle('active', b.dataset.section === name);
    for (const s of document.querySelectorAll('main .section')) s.classList.toggle('active', s.id === 'section-' + name);
    if (loaders[name]) loaders[name]();
  }

  async function loadOverview() {
    try {
      const s = await getJSON('/api/admin/stats');
      $('stat-files').textContent = String(s.total_files || 0);
      $('stat-users').textContent = String(s.total_users || 0);
      $('stat-storage').textContent = formatSize(s.total_storage);
      $('stat-banned').textContent = String(s.banned_users || 0);
      $('stat-reports').textContent = String(s.pending_reports || 0);
    } catch (e) {
      notify('Failed to load admin stats: ' + e.message, 'error');
    }
    const tbody = $('recent-rows');
    try {
      const files = asList(await getJSON('/api/admin/files?limit=20')).slice(0, 20);
      if (!files.length) return emptyRow(tbody, 5, 'No uploads');
      const owners = new Map();
      fill(tbody, files.map(f => {
        const owner = el('td', { text: f.owner_pubkey ? short(f.owner_pubkey, 8) : 'System' });
        if (f.owner_pubkey) owners.set(owner, f.owner_pubkey);
        return el('tr', {}, el('td', { text: f.name }), el('td', { text: formatSize(f.size) }),
          el('td', { text: f.storage_type }), owner, el('td', { text: date(f.created_at) }));
      }));
      enrich([...owners.values()], (key, p) => {
        for (const [cell, k] of owners) if (k === key) fill(cell, profileName(p, key));
      });
    } catch (e) {
      notify('Failed to load recent uploads: ' + e.message, 'error');
    }
  }

  async function loadUsers() {
    const tbody = $('user-rows');
    let users;
    try {
      users = asList(await getJSON('/api/admin/users'));
    } catch (e) {
      notify('Failed to load users: ' + e.message, 'error');
      return;
    }
    lists.users = users;
    if (!users.length) return emptyRow(tbody, 7, 'No users');
    const names = new Map();
    fill(tbody, users.map(u => {
      const name = el('td', { text: u.display_name || short(u.pubkey, 8) });
      names.set(name, u.pubkey);
      const action = u.is_banned
        ? el('button', { type: 'button', className: 'btn-small', text: 'Unban', on: { click: () => unban(u.pubkey) } })
        : el('button', { type: 'button', className: 'btn-small btn-danger', text: 'Ban', on: { click: () => openBan(u.pubkey) } });
      return el('tr', { dataset: { pubkey: u.pubkey } },
        el('td', { text: short(u.pubkey, 16), title: u.pubkey }), name,
        el('td', { text: String(u.file_count || 0) }), el('td', { text: formatSize(u.storage_used) }),
        el('td', { text: date(u.last_login) }),
        el('td', {}, u.is_banned ? badge('Banned', 'red') : badge('Active', 'green')), el('td', {}, action));
    }));
    enrich(users.map(u => u.pubkey), (key, p) => {
      for (const [cell, k] of names) if (k === key) fill(cell, window.dom.avatar(p.picture, 'avatar'), ' ', profileName(p, key));
    });
  }

  async function loadFiles() {
    const tbody = $('file-rows');
    let url = '/api/admin/files?limit=50';
    const st = $('filter-storage').value;
    const al = $('filter-access').value;
    if (st) url += '&storage_type=' + encodeURIComponent(st);
    if (al) url += '&access_level=' + encodeURIComponent(al);
    let files;
    try {
      files = asList(await getJSON(url));
    } catch (e) {
      notify('Failed to load files: ' + e.message, 'error');
      return;
    }
    lists.files = files;
    $('files-all').checked = false;
    if (!files.length) return emptyRow(tbody, 9, 'No files');
    const owners = new Map();
    fill(tbody, files.map(f => {
      const owner = el('td', { text: f.owner_pubkey ? short(f.owner_pubkey, 8) : 'System' });
      if (f.owner_pubkey) owners.set(owner, f.owner_pubkey);
      const reports = Number(f.report_count) || 0;
      return el('tr', { dataset: { hash: f.hash } },
        el('td', {}, el('input', { type: 'checkbox', className: 'file-select', value: f.hash, attrs: { 'aria-label': 'Select ' + f.name } })),
        el('td', { text: f.name }), el('td', { text: short(f.hash, 12), title: f.hash }),
        el('td', { text: formatSize(f.size) }), el('td', { text: f.storage_type }),
        el('td', {}, badge(f.access_level, f.access_level === 'public' ? 'green' : 'red')), owner,
        el('td', {}, reports > 0 ? badge(String(reports), 'amber') : '0'),
        el('td', {}, el('button', { type: 'button', className: 'btn-small btn-danger', text: 'Delete',
          on: { click: () => deleteFile(f.hash) } })));
    }));
    enrich([...owners.values()], (key, p) => {
      for (const [cell, k] of owners) if (k === key) fill(cell, window.dom.avatar(p.picture, 'avatar-small'), ' ', profileName(p, key));
    });
  }

  async function loadReports() {
    const tbody = $('report-rows');
    let url = '/api/admin/reports?limit=50';
    const status = $('filter-report').value;
    if (status) url += '&status=' + encodeURIComponent(status);
    let reports;
    try {
      reports = asList(await getJSON(url));
    } catch (e) {
      notify('Failed to load reports: ' + e.message, 'error');
      return;
    }
    if (!reports.length) return emptyRow(tbody, 7, 'No reports');
    fill(tbody, reports.map(r => el('tr', {},
      el('td', { text: String(r.id) }), el('td', { text: r.file_name || 'Unknown' }),
      el('td', { text: short(r.reporter_pubkey, 8) }), el('td', { text: r.reason }),
      el('td', {}, badge(r.status, r.status === 'pending' ? 'amber' : 'green')), el('td', { text: date(r.created_at) }),
      el('td', {}, r.file_name ? el('button', { type: 'button', className: 'btn-small btn-danger', text: 'Delete File',
        on: { click: () => deleteFile(r.file_hash, r.file_name) } }) : '-'))));
  }

  async function loadLogs() {
    const tbody = $('log-rows');
    let logs;
    try {
      logs = asList(await getJSON('/api/admin/logs?limit=100'));
    } catch (e) {
      notify('Failed to load logs: ' + e.message, 'error');
      return;
    }
    lists.logs = logs;
    if (!logs.length) return emptyRow(tbody, 6, 'No admin actions');
    fill(tbody, logs.map(a => el('tr', {},
      el('td', { text: String(a.id) }), el('td', { text: short(a.admin_pubkey, 8) }), el('td', { text: a.action_type || a.action }),
      el('td', { text: a.target_id ? short(a.target_id, 12) : '-' }), el('td', { text: a.reason || '-' }),
      el('td', { text: dateTime(a.timestamp) }))));
  }

  // Actions
  function openBan(pubkey) {
    $('ban-pubkey').value = pubkey;
    $('ban-reason').value = '';
    $('ban-dialog').showModal();
  }

  async function confirmBan() {
    const pubkey = $('ban-pubkey').value;
    const reason = $('ban-reason').value.trim();
    if (!reason) return notify('Please provide a reason for the ban', 'error');
    try {
      const res = await adminRequest('/api/admin/users/' + encodeURIComponent(pubkey) + '/ban', {
        method: 'POST', body: JSON.stringify({ reason }),
      });
      if (!res.ok) return notify('Failed to ban user: ' + window.dom.replyMessage(await res.text()), 'error');
      notify('User banned successfully', 'success');
      $('ban-dialog').close();
      loadUsers();
    } catch (e) {
      notify('Error banning user: ' + e.message, 'error');
    }
  }

  async function unban(pubkey) {
    const answer = window.prompt('Reason for unbanning (optional):');
    const reason = answer && answer.trim() ? answer.trim() : 'Admin unban';
    try {
      const res = await adminRequest('/api/admin/users/' + encodeURIComponent(pubkey) + '/unban', {
        method: 'POST', body: JSON.stringify({ reason }),
      });
      if (!res.ok) return notify('Failed to unban user: ' + window.dom.replyMessage(await res.text()), 'error');
      notify('User unbanned successfully', 'success');
      loadUsers();
    } catch (e) {
      notify('Error unbanning user: ' + e.message, 'error');
    }
  }

  // Deletes by hash; the name comes from the page's own list.
  async function deleteFile(hash, knownName) {
    const f = lists.files.find(x => x.hash === hash);
    const name = (f && f.name) || knownName || hash;
    const reason = window.prompt('Reason for deleting "' + name + '":');
    if (!reason || !reason.trim()) return false;
    return removeFile(hash, reason.trim(), true);
  }

  async function removeFile(hash, reason, announce) {
    try {
      const res = await adminRequest('/api/admin/files/' + encodeURIComponent(hash), {
        method: 'DELETE', body: JSON.stringify({ reason }),
      });
      if (!res.ok) {
        notify('Failed to delete file: ' + window.dom.replyMessage(await res.text()), 'error');
        return false;
      }
      if (announce) {
        notify('File deleted successfully', 'success');
        reloadActive();
      }
      return true;
    } catch (e) {
      notify('Error deleting file: ' + e.message, 'error');
      return false;
    }
  }

  async function bulkDelete() {
    const hashes = [...document.querySelectorAll('.file-select:checked')].map(b => b.value);
    if (!hashes.length) return notify('Select files to delete first', 'info');
    const reason = window.prompt('Reason for deleting ' + hashes.length + ' files:');
    if (!reason || !reason.trim()) return;
    let done = 0;
    for (const h of hashes) if (await removeFile(h, reason.trim(), false)) done++;
    notify(done + ' of ' + hashes.length + ' files deleted', done === hashes.length ? 'success' : 'error');
    loadFiles();
  }

  function reloadActive() {
    const active = document.querySelector('.tabs button.active');
    if (active) showSection(active.dataset.section);
  }

  async function runCleanup() {
    const operation = $('cleanup-op').value;
    if (!window.confirm('Are you sure you want to execute cleanup operation: ' + operation + '?')) return;
    try {
      const res = await adminRequest('/api/admin/cleanup', {
        method: 'POST', body: JSON.stringify({ operation, max_age: $('cleanup-age').value }),
      });
      const text = await res.text();
      let data;
      try {
        data = JSON.parse(text);
      } catch (e) {
        throw new Error(window.dom.replyMessage(text) || 'invalid reply');
      }
      if (!res.ok || !data || !data.success) {
        notify('Cleanup failed: ' + ((data && (data.message || data.error)) || 'Unknown error'), 'error');
        return;
      }
      $('cleanup-result-op').textContent = data.operation || operation;
      $('cleanup-result-count').textContent = String((data.result && data.result.deleted_count) || 0);
      $('cleanup-result-json').textContent = JSON.stringify(data.result, null, 2);
      $('cleanup-result').classList.remove('hidden');
      notify('Cleanup completed successfully', 'success');
    } catch (e) {
      notify('Error executing cleanup: ' + e.message, 'error');
    }
  }

  // The shown rows as a CSV download.
  function exportCSV(filename, header, rows) {
    const cell = v => '"' + String(v === undefined || v === null ? '' : v).replace(/"/g, '""') + '"';
    const text = [header].concat(rows).map(r => r.map(cell).join(',')).join('\n');
    const a = el('a', { download: filename });
    a.href = URL.createObjectURL(new Blob([text], { type: 'text/csv' }));
    document.body.append(a);
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(a.href), 1000);
  }

  function start() {
    window.dom.setupTheme(null);
    window.dom.setupDialog($('ban-dialog'), true);
    $('admin-login').addEventListener('click', login);
    $('admin-logout').addEventListener('click', logout);
    for (const b of document.querySelectorAll('.tabs button')) b.addEventListener('click', () => showSection(b.dataset.section));
    $('users-refresh').addEventListener('click', loadUsers);
    $('files-refresh').addEventListener('click', loadFiles);
    $('reports-refresh').addEventListener('click', loadReports);
    $('logs-refresh').addEventListener('click', loadLogs);
    $('filter-storage').addEventListener('change', loadFiles);
    $('filter-access').addEventListener('change', loadFiles);
    $('filter-report').addEventListener('change', loadReports);
    $('files-all').addEventListener('change', () => {
      for (const b of document.querySelectorAll('.file-select')) b.checked = $('files-all').checked;
    });
    $('files-bulk').addEventListener('click', bulkDelete);
    $('ban-confirm').addEventListener('click', confirmBan);
    $('cleanup-run').addEventListener('click', runCleanup);
    $('users-export').addEventListener('click', () => exportCSV('users.csv',
      ['pubkey', 'display_name', 'file_count', 'storage_used', 'last_login', 'is_banned'],
      lists.users.map(u => [u.pubkey, u.display_name, u.file_count, u.storage_used, u.last_login, u.is_banned])));
    $('logs-export').addEventListener('click', () => exportCSV('audit-log.csv',
      ['id', 'admin_pubkey', 'action', 'target', 'reason', 'timestamp'],
      lists.logs.map(a => [a.id, a.admin_pubkey, a.action_type || a.action, a.target_id, a.reason, a.timestamp])));
    loadBranding().then(checkAdmin);
  }

  start();
})();
