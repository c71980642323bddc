// The upload client of the main page: file checks, the upload with measured progress, and the
// Recent Uploads list.
(function () {
  'use strict';
  const { el, fill, toast } = window.dom;

  const MAX_SIZE = 10 * 1024 * 1024 * 1024;
  const RECENT_KEY = 'recentUploads';
  const FORBIDDEN = ['..', '/', '\\', ':', '*', '?', '<', '>', '|', '"'];
  const VIDEO_NAME = /\.(mp4|webm|mkv|avi|mov|m4v|ogv)$/i;

  function formatBytes(n) {
    n = Number(n) || 0;
    if (n <= 0) return '0 Bytes';
    const units = ['Bytes', 'KB', 'MB', 'GB', 'TB'];
    const i = Math.min(units.length - 1, Math.floor(Math.log(n) / Math.log(1024)));
    return parseFloat((n / Math.pow(1024, i)).toFixed(2)) + ' ' + units[i];
  }

  function formatDuration(seconds) {
    if (!isFinite(seconds) || seconds < 0) return '--';
    seconds = Math.round(seconds);
    const m = Math.floor(seconds / 60);
    const s = seconds % 60;
    return m > 0 ? m + 'm ' + s + 's' : s + 's';
  }

  // The message for a file that may not be uploaded, or null.
  function checkFile(file) {
    if (file.size > MAX_SIZE) return 'File too large. Maximum size is 10 GB (selected: ' + formatBytes(file.size) + ')';
    if (file.size === 0) return 'Cannot upload empty file';
    if (!file.name) return 'File must have a valid name';
    if (file.name.length > 255) return 'Filename too long (max 255 characters)';
    for (const bad of FORBIDDEN) {
      if (file.name.includes(bad)) return "Filename cannot contain '" + bad + "' character";
    }
    return null;
  }

  // The toast for a refused upload, from the status and the server's own message.
  function refusalMessage(status, serverMessage) {
    const t = (serverMessage || '').toLowerCase();
    let m;
    if (status === 413 || t.includes('too large')) m = 'File too large. Please choose a smaller file.';
    else if (status === 415 || t.includes('unsupported')) m = 'File type not supported. Please try a different file.';
    else if (status === 429 || t.includes('rate limit')) m = 'Upload rate limit exceeded. Please wait and try again.';
    else if (status === 401) m = 'Please login to upload files.';
    else if (status === 403) m = 'Upload not allowed. Check your permissions.';
    else if (status === 507 || t.includes('storage')) m = 'Server storage full. Please try again later.';
    else if (t.includes('timeout')) m = 'Upload timed out. Please try again with a smaller file.';
    else m = 'Upload failed';
    return serverMessage ? m + ' (' + serverMessage + ')' : m;
  }

  function loadRecent() {
    try {
      const list = JSON.parse(localStorage.getItem(RECENT_KEY) || '[]');
      return Array.isArray(list) ? list.filter(e => e && typeof e.hash === 'string') : [];
    } catch (e) {
      return [];
    }
  }

  function saveRecent(list) { localStorage.setItem(RECENT_KEY, JSON.stringify(list.slice(0, 10))); }

  class GatewayUI {
    constructor() {
      this.xhr = null;
      this.files = [];
      this.dropArea = document.getElementById('drop-area');
      this.fileInput = document.getElementById('file-input');
      this.progressBox = document.getElementById('upload-progress');
      this.progressBar = document.getElementById('progress-bar');
      this.progressText = document.getElementById('progress-percent');
      this.progressSpeed = document.getElementById('progress-speed');
      this.progressEta = document.getElementById('progress-eta');
      this.progressName = document.getElementById('progress-name');
      this.progressStatus = document.getElementById('upload-status');
      this.list = document.getElementById('recent-list');
      this.bind();
      this.loadFiles();
      this.refreshStatus();
      setInterval(() => this.refreshStatus(), 30000);
    }

    bind() {
      const area = this.dropArea;
      area.addEventListener('click', () => this.fileInput.click());
      area.addEventListener('keydown', e => {
        if (e.key === 'Enter' || e.key === ' ') {
          e.preventDefault();
          this.fileInput.click();
        }
      });
      area.addEventListener('dragover', e => {
        e.preventDefault();
        area.classList.add('dragover');
      });
      area.addEventListener('dragleave', () => area.classList.remove('dragover'));
      area.addEventListener('drop', e => {
        e.preventDefault();
        area.classList.remove('dragover');
        if (e.dataTransfer && e.dataTransfer.files.length) this.handleFile(e.dataTransfer.files[0]);
      });
      this.fileInput.addEventListener('change', () => {
        if (this.fileInput.files.length) this.handleFile(this.fileInput.files[0]);
        this.fileInput.value = '';
      });
      document.getElementById('cancel-upload').addEventListener('click', () => this.cancel());
      document.getElementById('refresh-recent').addEventListener('click', () => this.loadFiles());
    }

    handleFile(file) {
      if (this.xhr) {
        toast('Another upload is in progress', 'warning', 3000);
        return;
      }
      const problem = checkFile(file);
      if (problem) {
        toast(problem, 'error', 3000);
        return;
      }
      if (file.type && !/^(video|audio|image|text|application)\//.test(file.type)) {
        console.info('Unusual file type:', file.type);
      }
      this.upload(file);
    }

    showProgress(on) {
      this.progressBox.classList.toggle('hidden', !on);
      this.dropArea.classList.toggle('hidden', on);
    }

    setProgress(loaded, total, started) {
      const pct = total > 0 ? Math.min(100, (loaded / total) * 100) : 0;
      const elapsed = (performance.now() - started) / 1000;
      const speed = elapsed > 0 ? loaded / elapsed : 0;
      this.progressBar.style.width = pct.toFixed(1) + '%';
      this.progressBox.querySelector('.progress').setAttribute('aria-valuenow', String(Math.round(pct)));
      this.progressText.textContent = Math.floor(pct) + '%';
      this.progressSpeed.textContent = formatBytes(speed) + '/s';
      this.progressEta.textContent = speed > 0 ? formatDuration((total - loaded) / speed) + ' left' : '--';
      this.progressStatus.textContent = formatBytes(loaded) + ' of ' + formatBytes(total) + ' sent';
    }

    upload(file) {
      // Fields go before the file: the server reads the form as it arrives, and a private file
      // is stored private from its first byte on.
      const form = new FormData();
      form.append('access', document.getElementById('opt-private').checked ? 'private' : 'public');
      if (document.getElementById('opt-dht').checked) form.append('announce_dht', 'true');
      if (document.getElementById('opt-blossom').checked) form.append('store_blossom', 'true');
      form.append('file', file);

      const xhr = new XMLHttpRequest();
      this.xhr = xhr;
      const started = performance.now();
      this.progressName.textContent = file.name;
      this.setProgress(0, file.size, started);
      this.showProgress(true);

      xhr.open('POST', '/api/upload');
      xhr.withCredentials = true;
      const token = window.nostrAuth && window.nostrAuth.getToken();
      if (token) xhr.setRequestHeader('Authorization', 'Bearer ' + token);
      xhr.upload.addEventListener('progress', e => {
        if (e.lengthComputable) this.setProgress(e.loaded, e.total, started);
      });
      xhr.upload.addEventListener('load', () => {
        this.progressStatus.textContent = 'Upload sent; the server is storing the file...';
      });
      xhr.addEventListener('load', () => this.finish(file, xhr));
      xhr.addEventListener('error', () => this.fail('Network error. Please check your connection and try again.'));
      xhr.addEventListener('timeout', () => this.fail('Upload timed out. Please try again with a smaller file.'));
      xhr.addEventListener('abort', () => this.fail('Upload cancelled', 'warning'));
      xhr.send(form);
    }

    cancel() {
      if (this.xhr) this.xhr.abort();
    }

    fail(message, kind) {
      this.xhr = null;
      this.showProgress(false);
      toast(message, kind || 'error', 3000);
    }

    finish(file, xhr) {
      this.xhr = null;
      let data = null;
      try { data = JSON.parse(xhr.responseText); } catch (e) { data = null; }
      if (xhr.status < 200 || xhr.status >= 300 || !data) {
        this.showProgress(false);
        toast(refusalMessage(xhr.status, window.dom.replyMessage(xhr.responseText)), 'error', 3000);
        return;
      }
      const hash = data.file_hash || data.hash;
      const entry = {
        id: hash,
        hash,
        name: file.name,
        size: file.size,
        torrentHash: data.torrent_hash || '',
        magnetLink: data.magnet_link || '',
        timestamp: Date.now(),
        type: file.type || '',
        isVideo: (file.type || '').startsWith('video/'),
      };
      saveRecent([entry].concat(loadRecent().filter(e => e.hash !== hash)));
      this.progressStatus.textContent = data.message || 'Upload complete';
      setTimeout(() => this.showProgress(false), 800);
      toast('File uploaded successfully!', 'success', 3000);
      this.loadFiles();
    }

    async loadFiles() {
      const local = loadRecent();
      let server;
      try {
        const headers = {};
        const token = window.nostrAuth && window.nostrAuth.getToken();
        if (token) headers.Authorization = 'Bearer ' + token;
        const res = await fetch('/api/files', { headers, credentials: 'include' });
        if (!res.ok) throw new Error(String(res.status));
        const body = await res.json();
        server = Array.isArray(body.files) ? body.files : [];
      } catch (e) {
        fill(this.list, el('li', { className: 'message error', text: 'Failed to load server files. Showing local uploads only.' }));
        setTimeout(() => this.render(local.map(e2 => this.fromLocal(e2))), 2000);
        return;
      }
      const known = new Set(server.map(f => f.file_hash));
      const rows = local.filter(e => !known.has(e.hash)).map(e => this.fromLocal(e));
      for (const f of server) {
        const mine = local.find(e => e.hash === f.file_hash);
        rows.push({
          hash: f.file_hash,
          name: f.name || (mine && mine.name) || f.file_hash,
          size: f.size,
          torrentHash: f.torrent_hash || '',
          magnetLink: f.magnet_link || '',
          isVideo: Boolean(f.is_video) || VIDEO_NAME.test(f.name || ''),
        });
      }
      this.render(rows);
    }

    fromLocal(e) {
      return {
        hash: e.hash, name: e.name, size: e.size, torrentHash: e.torrentHash || '',
        magnetLink: e.magnetLink || '', isVideo: Boolean(e.isVideo) || VIDEO_NAME.test(e.name || ''),
      };
    }

    render(rows) {
      this.files = rows;
      if (!rows.length) {
        fill(this.list, el('li', { className: 'message', text: 'No uploads yet' }));
        return;
      }
      fill(this.list, rows.map(f => this.row(f)));
    }

    row(f) {
      const enc = encodeURIComponent(f.hash);
      const actions = el('div', { className: 'file-actions' },
        el('a', { className: 'btn btn-small', href: '/api/download/' + enc, text: 'Download', attrs: { download: f.name } }));
      if (f.torrentHash) {
        actions.append(el('a', { className: 'btn btn-small', href: '/api/torrent/' + enc, text: 'Torrent',
          attrs: { download: f.hash + '.torrent' } }));
      }
      if (f.isVideo) {
        actions.append(el('a', {
          className: 'btn btn-small', text: 'Play', target: '_blank', rel: 'noopener',
          href: '/player.html?hash=' + enc + '&name=' + encodeURIComponent(f.name),
        }));
      }
      actions.append(
        el('button', { className: 'btn-small', type: 'button', text: 'Share', on: { click: () => this.share(f.hash) } }),
        el('button', { className: 'btn-small btn-danger', type: 'button', text: 'Delete', on: { click: () => this.remove(f.hash) } }));
      return el('li', { className: 'file-item', dataset: { hash: f.hash } },
        el('div', { className: 'file-main' },
          el('div', { className: 'file-name', text: f.name }),
          el('div', { className: 'file-meta', text: formatBytes(f.size) + ' · ' + f.hash.slice(0, 8) })),
        actions);
    }

    find(hash) { return this.files.find(f => f.hash === hash); }

    async share(hash) {
      const f = this.find(hash);
      if (!f) return;
      const origin = window.location.origin;
      const lines = [f.name, '', 'Download: ' + origin + '/api/download/' + f.hash];
      if (f.isVideo) lines.push('Stream: ' + origin + '/api/stream/' + f.hash + '/playlist.m3u8');
      if (f.torrentHash) lines.push('Torrent: ' + origin + '/api/torrent/' + f.hash);
      if (f.magnetLink) lines.push('Magnet: ' + f.magnetLink);
      if (await window.dom.copyText(lines.join('\n'))) toast('Share links copied to clipboard!', 'success', 3000);
      else toast('Failed to copy to clipboard', 'error', 3000);
    }

    async remove(hash) {
      const f = this.find(hash);
      if (!f) return;
      if (!window.confirm('Delete "' + f.name + '"?\n\nThis action cannot be undone.')) return;
      try {
        await window.nostrAuth.deleteFile(f.hash);
      } catch (e) {
        toast('Failed to delete file: ' + (e.message || 'Unknown error'), 'error', 3000);
        return;
      }
      toast('"' + f.name + '" deleted successfully!', 'success', 3000);
      saveRecent(loadRecent().filter(e => e.hash !== f.hash));
      this.loadFiles();
    }

    // The header's status dots and the statistics page's summary lines, every 30 seconds.
    async refreshStatus() {
      let stats = null;
      try {
        const res = await fetch('/api/stats');
        if (res.ok) stats = await res.json();
      } catch (e) {
        stats = null;
      }
      const healthy = part => Boolean(stats && stats[part] && stats[part].status === 'healthy');
      for (const part of ['gateway', 'blossom', 'dht']) {
        const dot = document.getElementById('dot-' + part);
        if (dot) dot.classList.toggle('healthy', healthy(part));
      }
      // The server's own totals, the same figures /metrics reports.
      const set = (id, text) => {
        const n = document.getElementById(id);
        if (n) n.textContent = text;
      };
      const system = (stats && stats.system) || null;
      set('summary-mode', system ? String(system.mode) : '-');
      set('summary-storage', system ? formatBytes(Number(system.storage) || 0) : '-');
      set('summary-files', system ? String(system.total_files || 0) : '-');
    }
  }

  GatewayUI.formatBytes = formatBytes;
  GatewayUI.checkFile = checkFile;
  GatewayUI.refusalMessage = refusalMessage;
  window.GatewayUI = GatewayUI;
})();
