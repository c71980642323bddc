// The main page: navigation, branding, login state and dialogs, the statistics page and the
// My Files dashboard. The upload client is upload.js.
(function () {
  'use strict';
  const { el, fill, toast } = window.dom;
  const auth = window.nostrAuth;
  const formatBytes = window.GatewayUI.formatBytes;
  const $ = id => document.getElementById(id);

  const SECTIONS = ['about', 'services', 'upload', 'files'];
  const VIDEO_NAME = /\.(mp4|mkv|avi|mov)$/i;
  let statsTimer = null;
  let myFiles = [];
  let filter = 'all';
  let gridView = false;
  let detailsHash = null;
  let generated = null; // the generated key pair, in memory only

  const shortKey = key => String(key || '').slice(0, 8) + '...';
  const sleep = ms => new Promise(r => setTimeout(r, ms));

  function setStatus(node, text, kind) {
    node.textContent = text;
    node.className = 'status-line ' + (kind || '');
    clearTimeout(node.clearTimer);
    node.clearTimer = setTimeout(() => {
      node.textContent = '';
      node.className = 'status-line';
    }, 5000);
  }

  // Navigation
  function showSection(name) {
    if (!SECTIONS.includes(name)) name = 'about';
    if ((name === 'upload' || name === 'files') && !auth.isAuthenticated()) {
      if (name === 'upload') toast('Please login to upload files', 'warning');
      openLogin();
      name = 'about';
    }
    for (const s of SECTIONS) $('section-' + s).classList.toggle('active', s === name);
    for (const a of document.querySelectorAll('.nav a[data-section]')) a.classList.toggle('active', a.dataset.section === name);
    clearInterval(statsTimer);
    statsTimer = null;
    if (name === 'services') {
      loadStats();
      statsTimer = setInterval(loadStats, 30000);
    }
    if (name === 'files') loadDashboard();
  }

  function route() { showSection((window.location.hash || '#about').slice(1)); }

  // A JSON answer of the gateway, or null when it is not there or not JSON.
  async function getJSON(path) {
    try {
      const res = await fetch(path);
      return res.ok ? await res.json() : null;
    } catch (e) {
      return null;
    }
  }

  // Branding
  async function loadBranding() {
    const b = await getJSON('/api/branding');
    if (!b) return;
    const title = $('site-title');
    if (b.site_name) {
      fill(title, el('span', { id: 'site-name', text: b.site_name }));
      document.title = b.site_name;
    }
    if (b.logo_url) {
      const img = window.dom.avatar(b.logo_url, 'site-logo');
      if (img) {
        img.alt = b.site_name || 'Quenlow';
        img.style.height = b.logo_height || '32px';
        img.style.width = b.logo_width || 'auto';
        img.style.borderRadius = '0';
        title.prepend(img);
      }
    }
    if (b.favicon_url && /^(https?:\/\/|\/)/i.test(b.favicon_url)) $('page-icon').href = b.favicon_url;
  }

  // Login state
  async function updateLoginState() {
    const user = auth.getCurrentUser();
    $('login-button').classList.toggle('hidden', Boolean(user));
    $('user-box').classList.toggle('hidden', !user);
    $('nav-upload').classList.toggle('hidden', !user);
    $('nav-files').classList.toggle('hidden', !user);
    if (!user) {
      $('nav-admin').classList.add('hidden');
      return;
    }
    fill($('user-name'), shortKey(user.pubkey));
    fill($('user-avatar'));
    try {
      const res = await auth.makeAuthenticatedRequest('/api/users/me/admin-status');
      const body = res.ok ? await res.json() : null;
      $('nav-admin').classList.toggle('hidden', !(body && body.is_admin));
    } catch (e) {
      if (e.status === 401 || e.status === 403) {
        await updateLoginState();
        return;
      }
      $('nav-admin').classList.add('hidden');
    }
    loadProfile(user.pubkey);
  }

  async function loadProfile(pubkey) {
    const waits = [1000, 2000];
    for (let attempt = 0; attempt < 3; attempt++) {
      const abort = new AbortController();
      const timer = setTimeout(() => abort.abort(), 3000);
      try {
        const res = await fetch('/api/profile/' + encodeURIComponent(pubkey), { signal: abort.signal });
        clearTimeout(timer);
        if (res.status === 404 || res.status === 400) return;
        if (res.ok) {
          const body = await res.json();
          if (auth.getPubkey() !== pubkey) return;
          if (body && body.success && body.profile) {
            const p = body.profile;
            fill($('user-name'), p.display_name || p.name || shortKey(pubkey));
            fill($('user-avatar'), window.dom.avatar(p.picture, 'avatar'));
          }
          return;
        }
      } catch (e) {
        clearTimeout(timer);
      }
      if (attempt < 2) await sleep(waits[attempt]);
    }
  }

  // Dialogs
  function openLogin() {
    const d = $('login-dialog');
    if (!d.open) d.showModal();
  }

  async function login(run) {
    const status = $('login-status');
    setStatus(status, 'Waiting for your signer...', 'info');
    try {
      const result = await run();
      setStatus(status, result.message, 'success');
      updateLoginState();
      setTimeout(() => {
        $('login-dialog').close();
        toast('Logged in successfully!', 'success');
        updateLoginState();
        // A new session starts where it is for: uploading.
        history.replaceState(null, '', '#upload');
        showSection('upload');
        window.ui.loadFiles();
      }, 50);
    } catch (e) {
      setStatus(status, e.message || 'Login failed. Please try again.', 'error');
    }
  }

  async function logout() {
    await auth.logout();
    await updateLoginState();
    history.replaceState(null, '', '#upload');
    showSection('upload');
    toast('Logged out successfully', 'success');
    window.ui.loadFiles();
  }

  function generateKeys() {
    try {
      generated = window.NostrCrypto.generateKeyPair();
    } catch (e) {
      setStatus($('create-status'), e.message, 'error');
      return;
    }
    $('gen-npub').value = generated.npub;
    $('gen-nsec').value = generated.nsec;
    $('gen-nsec').type = 'password';
    $('show-nsec').textContent = 'Show';
    $('generated-keys').classList.remove('hidden');
  }

  function forgetKeys() {
    generated = null;
    $('gen-npub').value = '';
    $('gen-nsec').value = '';
    $('generated-keys').classList.add('hidden');
  }

  async function copyWithToast(text) {
    if (await window.dom.copyText(text)) toast('Copied to clipboard!', 'success');
    else toast('Failed to copy to clipboard', 'error');
  }

  // The About page says what this gateway's configuration does.
  async function loadAbout() {
    const s = await getJSON('/api/stats');
    const n = (s && s.nostr) || null;
    if (!n) return;
    const kinds = [n.publish_nip35 && 'torrent events (NIP-35)', n.publish_nip71 && 'video events (NIP-71)'].filter(Boolean);
    $('about-publishing').textContent = kinds.length
      ? 'This gateway announces every upload on Nostr relays as ' + kinds.join(' and ') + ', signed by the gateway'
      : 'This gateway does not announce uploads on Nostr (its operator can turn that on), but it can publish them as '
        + 'torrent events (NIP-35), signed by the gateway';
  }

  // Statistics page
  async function loadStats() {
    const box = $('stats-cards');
    const s = await getJSON('/api/stats');
    const dot = status => el('span', {}, el('span', { className: 'dot' + (status === 'healthy' ? ' healthy' : '') }),
      status || 'unknown');
    const groups = [
      ['Gateway', 'gateway', [['Status', 'status', dot], ['Uploads', 'uploads'], ['Storage', 'storage', formatBytes]]],
      ['Blossom', 'blossom', [['Status', 'status', dot], ['Blobs', 'blobs'], ['Storage', 'storage', formatBytes]]],
      ['DHT', 'dht', [['Status', 'status', dot], ['Peers', 'peers'], ['Torrents', 'torrents']]],
      ['Tracker', 'tracker', [['Status', 'status', dot], ['Torrents', 'torrents'], ['Peers', 'peers'],
        ['Seeders', 'seeders'], ['Leechers', 'leechers']]],
      ['System', 'system', [['Mode', 'mode'], ['Uptime', 'uptime'], ['Storage', 'storage', formatBytes],
        ['Connections', 'connections']]],
    ];
    fill(box, groups.map(([title, key, fields]) => {
      const part = (s && s[key]) || {};
      return el('div', { className: 'card' }, el('h3', { text: title }),
        fields.map(([label, field, format]) => {
          const v = part[field];
          const shown = !s && field === 'status' ? dot('unavailable')
            : format ? format(v) : (v === undefined || v === null ? '-' : String(v));
          return el('div', {}, el('span', { className: 'stat-label', text: label + ': ' }),
            shown instanceof Node ? shown : el('span', { text: shown }));
        }));
    }));
  }

  // My Files dashboard. Kinds are drawn by CSS (no emoji font needed).
  const KINDS = [
    ['video', ['mp4', 'mkv', 'avi', 'mov', 'webm']], ['audio', ['mp3', 'wav', 'flac', 'm4a', 'ogg']],
    ['image', ['jpg', 'jpeg', 'png', 'gif', 'webp', 'svg']], ['document', ['pdf', 'doc', 'docx', 'txt', 'md']],
    ['archive', ['zip', 'rar', '7z', 'tar', 'gz']], ['program', ['exe', 'deb', 'dmg', 'msi']],
  ];
  function kindOf(name) {
    const ext = String(name || '').split('.').pop().toLowerCase();
    for (const [kind, exts] of KINDS) if (exts.includes(ext)) return kind;
    return 'file';
  }
  // Dates in the browser's own language and order.
  const dateOf = t => {
    const d = t ? new Date(t) : null;
    return d && !isNaN(d) ? d.toLocaleDateString(navigator.language || undefined) : '-';
  };

  async function loadDashboard() {
    loadUserStats();
    loadMyFiles();
  }

  async function loadUserStats() {
    try {
      const s = await auth.getUserStats();
      $('my-file-count').textContent = String(s.file_count || 0);
      $('my-storage').textContent = formatBytes(s.storage_used || 0);
      const last = s.last_login ? new Date(s.last_login) : null;
      $('my-last-login').textContent = last && !isNaN(last) && last.getFullYear() > 1970 ? dateOf(s.last_login) : 'Never';
    } catch (e) {
      if (e.status === 401 || e.status === 403) updateLoginState();
    }
  }

  async function loadMyFiles() {
    const list = $('my-files');
    fill(list, el('li', { className: 'message', text: 'Loading...' }));
    try {
      const body = await auth.getUserFiles();
      myFiles = Array.isArray(body.files) ? body.files : [];
      renderMyFiles();
    } catch (e) {
      let text = 'FAILED TO LOAD FILES';
      if (e.status === 401) {
        text = 'SESSION EXPIRED - PLEASE LOGIN AGAIN';
        updateLoginState();
      } else if (e.status === 403) {
        text = 'ACCESS DENIED';
        updateLoginState();
      } else if (e.status === 500) text = 'SERVER ERROR - TRY AGAIN LATER';
      else if (e instanceof TypeError) text = 'CONNECTION ERROR - CHECK NETWORK';
      fill(list, el('li', { className: 'message error' }, el('p', { text }),
        el('button', { type: 'button', text: 'RETRY', on: { click: loadMyFiles } })));
    }
  }

  function renderMyFiles() {
    const list = $('my-files');
    list.className = gridView ? 'file-list file-grid' : 'file-list';
    const shown = myFiles.filter(f => filter === 'all'
      || (filter === 'private' ? f.access_level === 'private' : f.storage_type === filter));
    if (!shown.length) {
      fill(list, el('li', { className: 'message', text: 'NO FILES UPLOADED YET' }));
      return;
    }
    fill(list, shown.map(f => el('li', { className: 'file-item', dataset: { hash: f.hash } },
      el('div', { className: 'file-main' },
        el('button', {
          type: 'button', className: 'btn-small file-open', attrs: { 'aria-label': 'Details of ' + f.name },
          on: { click: () => openDetails(f.hash) },
        }, el('span', { className: 'file-icon kind-' + kindOf(f.name), attrs: { 'aria-hidden': 'true' } }),
        el('span', { className: 'file-name', text: f.name }),
        f.access_level === 'private' ? el('span', { className: 'badge badge-private', text: 'Private' }) : null),
        el('div', { className: 'file-meta',
          text: [formatBytes(f.size), f.storage_type, f.access_level, dateOf(f.uploaded_at)].join(' · ') })),
      el('div', { className: 'file-actions' },
        el('button', { type: 'button', className: 'btn-small', text: 'Share', on: { click: () => openShare(f.hash) } }),
        el('a', { className: 'btn btn-small', text: 'Download', href: '/api/download/' + encodeURIComponent(f.hash),
          attrs: { download: f.name } }),
        el('button', { type: 'button', className: 'btn-small btn-danger', text: 'Delete',
          on: { click: () => deleteMine(f.hash) } })))));
  }

  const findMine = hash => myFiles.find(f => f.hash === hash);

  function linkField(label, value) {
    const input = el('input', { type: 'text', readOnly: true, value, attrs: { 'aria-label': label } });
    return [el('label', { text: label }), el('div', { className: 'link-field' }, input,
      el('button', { type: 'button', text: 'Copy', on: { click: () => copyWithToast(value) } }))];
  }

  async function openShare(hash) {
    const f = findMine(hash);
    if (!f) return;
    const origin = window.location.origin;
    const enc = encodeURIComponent(f.hash);
    $('share-name').textContent = f.name;
    const links = $('share-links');
    const rows = [linkField('Direct Download', origin + '/api/download/' + enc)];
    if (f.storage_type === 'torrent') rows.push(linkField('Torrent File', origin + '/api/torrent/' + enc));
    if (VIDEO_NAME.test(f.name || '')) rows.push(linkField('Stream Player', origin + '/player.html?hash=' + enc));
    fill(links, rows);
    $('share-dialog').showModal();
    // The torrent's own magnet link; files without a torrent have none.
    try {
      const res = await auth.makeAuthenticatedRequest('/api/info/' + enc);
      const info = res.ok ? await res.json() : null;
      if (info && info.magnet_link && $('share-dialog').open && $('share-name').textContent === f.name) {
        links.insertBefore(el('div', { className: 'magnet-row' }, linkField('Magnet Link', info.magnet_link)),
          links.children[2] || null);
      }
    } catch (e) {
      // No magnet link to offer.
    }
  }

  function openDetails(hash) {
    const f = findMine(hash);
    if (!f) return;
    detailsHash = f.hash;
    $('details-name').textContent = f.name;
    fill($('details-rows'), [
      ['Size', formatBytes(f.size)], ['Storage type', f.storage_type], ['Uploaded', dateOf(f.uploaded_at)], ['Hash', f.hash],
    ].map(([k, v]) => el('tr', {}, el('th', { text: k }), el('td', { text: v }))));
    $('details-access').value = f.access_level === 'private' ? 'private' : 'public';
    $('details-dialog').showModal();
  }

  async function updateAccess() {
    if (!detailsHash) return;
    const level = $('details-access').value;
    try {
      const r = await auth.updateFileAccess(detailsHash, level);
      if (!r || !r.success) throw new Error((r && r.message) || 'Unknown error');
      toast('Access level updated successfully', 'success');
      $('details-dialog').close();
      loadMyFiles();
    } catch (e) {
      toast('Failed to update access level: ' + (e.message || 'Unknown error'), 'error');
    }
  }

  async function deleteMine(hash) {
    const f = findMine(hash);
    if (!f) return;
    if (!window.confirm('Are you sure you want to delete this file?')) return;
    try {
      await auth.deleteFile(f.hash);
    } catch (e) {
      toast('Failed to delete file: ' + (e.message || 'Unknown error'), 'error');
      return;
    }
    toast('File deleted successfully', 'success');
    loadDashboard();
    window.ui.loadFiles();
  }

  // Wiring
  function start() {
    window.dom.setupTheme($('theme-toggle'));
    for (const id of ['login-dialog', 'share-dialog', 'details-dialog']) window.dom.setupDialog($(id), true);
    window.dom.setupDialog($('create-dialog'), false);
    $('create-dialog').addEventListener('close', forgetKeys);

    $('login-button').addEventListener('click', openLogin);
    $('logout-button').addEventListener('click', logout);
    $('login-nip07').addEventListener('click', () => login(() => auth.loginNIP07()));
    $('login-nip46').addEventListener('click', () => login(() => auth.loginNIP46($('bunker-url').value)));
    $('open-create').addEventListener('click', () => {
      $('login-dialog').close();
      $('create-dialog').showModal();
    });
    $('generate-keys').addEventListener('click', generateKeys);
    $('show-nsec').addEventListener('click', () => {
      const input = $('gen-nsec');
      input.type = input.type === 'password' ? 'text' : 'password';
      $('show-nsec').textContent = input.type === 'password' ? 'Show' : 'Hide';
    });
    $('copy-npub').addEventListener('click', () => generated && copyWithToast(generated.npub));
    $('copy-nsec').addEventListener('click', () => generated && copyWithToast(generated.nsec));
    $('keys-saved').addEventListener('click', () => {
      forgetKeys();
      $('create-dialog').close();
    });

    $('refresh-stats').addEventListener('click', loadStats);
    for (const b of document.querySelectorAll('button.filter')) {
      b.addEventListener('click', () => {
        filter = b.dataset.filter;
        for (const o of document.querySelectorAll('button.filter')) o.classList.toggle('active', o === b);
        renderMyFiles();
      });
    }
    $('view-toggle').addEventListener('click', () => {
      gridView = !gridView;
      $('view-toggle').textContent = gridView ? 'List view' : 'Grid view';
      renderMyFiles();
    });
    $('refresh-files').addEventListener('click', loadDashboard);
    $('details-update').addEventListener('click', updateAccess);

    window.ui = new window.GatewayUI();
    window.addEventListener('hashchange', route);
    route();
    loadAbout();
    loadBranding().then(updateLoginState);
  }

  start();
})();
