// The player page: plays one stored video from the gateway, shows its details and sharing
// links, and can switch playback to WebTorrent peers.
(function () {
  'use strict';
  const { toast } = window.dom;
  const $ = id => document.getElementById(id);

  function formatSize(n) {
    n = Number(n) || 0;
    const units = ['B', 'KB', 'MB', 'GB'];
    let i = 0;
    while (n >= 1024 && i < units.length - 1) {
      n /= 1024;
      i++;
    }
    return n.toFixed(1) + ' ' + units[i];
  }

  function formatRate(n) {
    if (n < 1024) return Math.round(n) + ' B/s';
    if (n < 1024 * 1024) return (n / 1024).toFixed(1) + ' KB/s';
    return (n / 1024 / 1024).toFixed(1) + ' MB/s';
  }

  function formatTime(s) {
    if (!isFinite(s) || s < 0) return '--:--';
    s = Math.floor(s);
    const h = Math.floor(s / 3600);
    const m = Math.floor((s % 3600) / 60);
    const sec = String(s % 60).padStart(2, '0');
    return h > 0 ? h + ':' + String(m).padStart(2, '0') + ':' + sec : m + ':' + sec;
  }

  const isMkv = name => /\.mkv$/i.test(name || '');

  function authHeaders() {
    const token = localStorage.getItem('session_token');
    return token ? { Authorization: 'Bearer ' + token } : {};
  }

  class VideoPlayer {
    constructor() {
      const params = new URLSearchParams(window.location.search);
      this.video = $('video');
      this.hash = params.get('hash') || '';
      this.name = params.get('name') || 'Unknown Video';
      this.fileSize = 0;
      this.client = null;
      this.torrent = null;
      this.p2p = false;
      this.p2pTimer = null;
      this.server = null;
      this.source = null;  // { hls: url } or { progressive: url }
      this.mode = '';      // 'hls' (the browser's own), 'hls.js', 'progressive' or 'p2p'
      this.hls = null;
      this.lastBytes = 0;
      this.lastTime = 0;
      this.infoRequest = null;
      this.bindButtons();
      if (window.WebTorrent) this.setupClient();
      else window.addEventListener('webtorrent-ready', () => this.setupClient(), { once: true });
      this.start();
    }

    origin() { return window.location.origin; }
    enc() { return encodeURIComponent(this.hash); }

    start() {
      if (!this.hash) {
        $('video-wrap').classList.add('hidden');
        this.showError('No video hash provided in URL', false);
        return;
      }
      $('video-title').textContent = this.name;
      const shortHash = $('video-hash');
      shortHash.textContent = this.hash.slice(0, 8) + '...';
      shortHash.title = this.hash;
      $('link-direct').value = this.origin() + '/player.html?hash=' + this.enc() + '&name=' + encodeURIComponent(this.name);
      $('link-hls').value = this.origin() + '/api/stream/' + this.enc() + '/playlist.m3u8';
      $('link-torrent').value = this.origin() + '/api/torrent/' + this.enc();
      this.loadInfo();
      if (isMkv(this.name)) {
        $('video-wrap').classList.add('hidden');
        $('mkv-notice').classList.remove('hidden');
        return;
      }
      this.bindVideo();
      this.chooseSource();
      setInterval(() => this.updateStats(), 1000);
    }

    streamURL() { return '/api/stream/' + this.enc(); }

    // HLS when the gateway has a playlist for the video (the browser's own HLS, else hls.js),
    // the stream endpoint otherwise, and the download when there is no stream.
    async chooseSource() {
      const stream = this.streamURL();
      let status = 0;
      try {
        const res = await fetch(stream, { method: 'HEAD', credentials: 'include', headers: authHeaders() });
        status = res.status;
      } catch (e) {
        status = 0;
      }
      if (status === 401 || status === 403) {
        this.showError('Access denied: this video is private', false);
        return;
      }
      if (status === 404) {
        // No stream for this file, or no such file at all: the information answer tells.
        const found = await this.loadInfo();
        if (!found) {
          $('video-wrap').classList.add('hidden');
          this.showError(this.infoStatus === 404 ? 'Video not found: no file has this hash'
            : 'The video could not be loaded (the gateway answered ' + (this.infoStatus || 'nothing') + ')', false);
          return;
        }
        this.playProgressive('/api/download/' + this.enc());
        return;
      }
      const playlist = await this.hlsPlaylist();
      if (playlist && this.playHLS(playlist)) return;
      this.playProgressive(stream);
    }

    // The playlist's URL once the gateway serves it; null, with the reason shown, when it
    // does not. While the gateway prepares it, it asks to come back after Retry-After.
    async hlsPlaylist() {
      const url = this.streamURL() + '/playlist.m3u8';
      for (let attempt = 0; attempt < 4; attempt++) {
        let res;
        try {
          res = await fetch(url, { credentials: 'include', headers: authHeaders() });
        } catch (e) {
          this.hlsOff('the playlist could not be fetched');
          return null;
        }
        if (res.ok) return url;
        let details = '';
        try {
          const body = await res.json();
          details = body && body.error ? body.error.details || body.error.message || '' : '';
        } catch (e) {
          details = '';
        }
        const retry = Number(res.headers.get('Retry-After'));
        if (res.status === 503 && retry > 0 && attempt < 3) {
          $('hls-status').textContent = 'Preparing HLS…';
          $('hls-status').classList.remove('hidden');
          await new Promise(resolve => setTimeout(resolve, Math.min(retry, 10) * 1000));
          continue;
        }
        this.hlsOff(details || 'the gateway answered ' + res.status);
        return null;
      }
      this.hlsOff('the video is still being prepared for HLS');
      return null;
    }

    hlsOff(reason) {
      $('hls-status').textContent = 'HLS is off for this video: ' + reason + '. Playing the file directly.';
      $('hls-status').classList.remove('hidden');
    }

    // false when the browser can play HLS neither by itself nor through hls.js.
    playHLS(url) {
      const v = this.video;
      this.stopHLS();
      $('hls-status').classList.add('hidden');
      this.source = { hls: url };
      if (v.canPlayType('application/vnd.apple.mpegurl')) {
        this.mode = 'hls';
        v.src = url;
        v.load();
        return true;
      }
      if (!window.Hls || !window.Hls.isSupported()) {
        this.hlsOff('this browser cannot play HLS');
        return false;
      }
      // No worker: the page's policy admits scripts of its own origin only.
      const hls = new window.Hls({
        enableWorker: false,
        xhrSetup: xhr => {
          const auth = authHeaders().Authorization;
          if (auth) xhr.setRequestHeader('Authorization', auth);
        },
      });
      hls.on(window.Hls.Events.ERROR, (_event, data) => {
        if (!data.fatal || this.hls !== hls) return;
        this.hlsOff('HLS playback failed (' + data.details + ')');
        this.playProgressive(this.streamURL());
      });
      this.hls = hls;
      this.mode = 'hls.js';
      hls.loadSource(url);
      hls.attachMedia(v);
      return true;
    }

    stopHLS() {
      if (this.hls) this.hls.destroy();
      this.hls = null;
    }

    playProgressive(url) {
      this.stopHLS();
      this.mode = 'progressive';
      this.source = { progressive: url };
      this.video.src = url;
      this.video.load();
    }

    // The source chosen before P2P took over.
    playSource() {
      if (!this.source) return;
      if (this.source.hls) this.playHLS(this.source.hls);
      else this.playProgressive(this.source.progressive);
    }

    loadInfo() {
      if (!this.infoRequest) {
        this.infoRequest = fetch('/api/info/' + this.enc(), { credentials: 'include', headers: authHeaders() })
          .then(res => {
            this.infoStatus = res.status;
            return res.ok ? res.json() : null;
          })
          .catch(() => null);
      }
      return this.infoRequest.then(info => {
        if (!info) {
          $('stat-quality').textContent = '-';
          return null;
        }
        // Files stored whole have no torrent: no torrent, web seed, magnet or P2P controls.
        this.hasTorrent = Boolean(info.torrent_hash);
        for (const node of document.querySelectorAll('[data-action="torrent"], [data-action="webseed"], [data-action="open-vlc"], #p2p-toggle'))
          node.classList.toggle('hidden', !this.hasTorrent);
        for (const id of ['link-torrent', 'link-magnet']) {
          const field = $(id).closest('.link-field');
          if (field) field.classList.toggle('hidden', !this.hasTorrent);
          const label = document.querySelector('label[for="' + id + '"]');
          if (label) label.classList.toggle('hidden', !this.hasTorrent);
        }
        if (info.magnet_link) $('link-magnet').value = info.magnet_link;
        if (info.size) {
          this.fileSize = Number(info.size) || 0;
          $('stat-size').textContent = formatSize(this.fileSize);
        }
        if (info.name && info.name !== 'Unknown Video') $('video-title').textContent = info.name;
        if (info.duration && !isFinite(this.video.duration)) $('stat-duration').textContent = formatTime(Number(info.duration));
        return info;
      });
    }

    bindVideo() {
      const v = this.video;
      const details = () => {
        if (isFinite(v.duration)) $('stat-duration').textContent = formatTime(v.duration);
        this.loadInfo();
      };
      v.addEventListener('loadedmetadata', details);
      v.addEventListener('canplay', details);
      v.addEventListener('progress', () => this.estimateSpeed());
      v.addEventListener('error', () => this.onError());
    }

    onError() {
      const err = this.video.error;
      if (!err || !this.video.getAttribute('src')) return;
      if (this.mode === 'hls') {
        this.hlsOff('the browser could not play the playlist');
        this.playProgressive(this.streamURL());
        return;
      }
      if (this.mode === 'hls.js') return;
      const mkv = isMkv(this.name);
      let message;
      let external = false;
      switch (err.code) {
        case 1: message = 'Video playback was aborted'; break;
        case 2: message = 'Network error occurred while loading video'; break;
        case 3:
          message = mkv ? 'MKV files are not supported in web browsers' : 'Video format is not supported or corrupted';
          external = mkv;
          break;
        case 4:
          message = mkv ? 'MKV files require external video players' : 'Video source is not supported';
          external = mkv;
          break;
        default:
          message = 'Unknown video error (code: ' + err.code + ')';
          external = mkv;
      }
      this.showError(message, external);
    }

    showError(message, external) {
      $('error-icon').className = 'icon ' + (external ? 'icon-film' : 'icon-warning');
      $('error-title').textContent = external ? 'Browser Compatibility Issue' : 'Playback Error';
      $('error-message').textContent = message;
      $('external-players').classList.toggle('hidden', !external);
      $('video-wrap').classList.add('hidden');
      $('error-screen').classList.remove('hidden');
    }

    estimateSpeed() {
      const now = performance.now();
      if (now - this.lastTime < 1000) return;
      const v = this.video;
      if (!this.fileSize || !isFinite(v.duration) || v.duration <= 0) return;
      let seconds = 0;
      for (let i = 0; i < v.buffered.length; i++) seconds += v.buffered.end(i) - v.buffered.start(i);
      const bytes = (seconds / v.duration) * this.fileSize;
      if (this.lastTime > 0) {
        const speed = (bytes - this.lastBytes) / ((now - this.lastTime) / 1000);
        if (speed > 0) $('stat-speed').textContent = formatSize(speed) + '/s';
      }
      this.lastBytes = bytes;
      this.lastTime = now;
    }

    updateStats() {
      const v = this.video;
      $('stat-quality').textContent = v.videoHeight ? v.videoHeight + 'p (Native)' : (v.error ? '-' : 'Loading...');
      let ahead = 0;
      for (let i = 0; i < v.buffered.length; i++) {
        if (v.buffered.start(i) <= v.currentTime && v.currentTime <= v.buffered.end(i)) ahead = v.buffered.end(i) - v.currentTime;
      }
      $('stat-buffer').textContent = ahead.toFixed(1) + 's';
      if (typeof v.getVideoPlaybackQuality === 'function') {
        $('stat-dropped').textContent = String(v.getVideoPlaybackQuality().droppedVideoFrames);
      }
    }

    bindButtons() {
      window.dom.setupTheme($('theme-toggle'));
      const actions = {
        share: () => this.copy($('link-direct').value, 'Share link copied to clipboard!'),
        download: () => this.save('/api/download/' + this.enc(), this.name || 'video'),
        torrent: () => this.save('/api/torrent/' + this.enc(), (this.name || 'video') + '.torrent'),
        webseed: () => window.open('/api/webseed/' + this.enc() + '/', '_blank', 'noopener'),
        'copy-vlc': () => this.copy(this.origin() + '/api/stream/' + this.enc(), 'VLC streaming URL copied to clipboard!'),
        'open-vlc': () => window.open('/api/webseed/' + this.enc() + '/', '_blank', 'noopener'),
      };
      for (const b of document.querySelectorAll('[data-action]')) b.addEventListener('click', () => actions[b.dataset.action]());
      for (const b of document.querySelectorAll('[data-copy]')) {
        b.addEventListener('click', () => this.copy($(b.dataset.copy).value, 'Copied to clipboard!'));
      }
      $('retry').addEventListener('click', () => window.location.reload());
      $('p2p-toggle').addEventListener('click', () => (this.p2p || this.torrent ? this.disableP2P() : this.enableP2P()));
    }

    async copy(text, message) {
      if (!text) return;
      if (await window.dom.copyText(text)) toast(message, 'success', 3000);
      else toast('Failed to copy to clipboard', 'error', 3000);
    }

    save(url, filename) {
      const a = document.createElement('a');
      a.href = url;
      a.download = filename;
      document.body.append(a);
      a.click();
      a.remove();
    }

    // The WebTorrent client, and the service worker that lets it feed the video element.
    setupClient() {
      if (this.client || !window.WebTorrent) return;
      try {
        this.client = new window.WebTorrent();
      } catch (e) {
        this.client = null;
        return;
      }
      this.client.on('error', e => toast('P2P error: ' + (e && e.message ? e.message : e), 'error', 3000));
    }

    // WebTorrent's worker answers the URLs under <scope>webtorrent/ for the pages it controls,
    // so it is registered for the whole origin.
    async streamServer() {
      if (this.server) return this.server;
      if (!('serviceWorker' in navigator)) throw new Error('P2P playback needs service workers (HTTPS)');
      const sw = navigator.serviceWorker;
      const reg = await sw.register('/static/webtorrent-sw.min.js', { scope: '/' });
      // A new worker takes control of the page while it is still activating; the server wants
      // both, and both come soon after the first registration.
      const ready = () => reg.active && reg.active.state === 'activated' && sw.controller;
      for (let waited = 0; !ready(); waited += 50) {
        if (waited >= 10000) throw new Error('the streaming worker did not start');
        await new Promise(resolve => setTimeout(resolve, 50));
      }
      this.server = this.client.createServer({ controller: reg });
      return this.server;
    }

    async enableP2P() {
      const button = $('p2p-toggle');
      if (!this.client) {
        toast('WebTorrent not available in this browser', 'warning', 3000);
        return;
      }
      let info = null;
      try {
        const res = await fetch('/api/webtorrent/' + this.enc(), { credentials: 'include', headers: authHeaders() });
        if (res.ok) info = await res.json();
      } catch (e) {
        info = null;
      }
      if (!info || !info.magnet_uri) {
        toast('Failed to enable P2P streaming', 'error', 3000);
        button.textContent = 'Enable P2P';
        return;
      }
      toast('Connecting to P2P network...', 'info', 3000);
      button.textContent = 'Connecting...';
      try {
        await this.streamServer();
      } catch (e) {
        toast('Failed to enable P2P streaming: ' + e.message, 'error', 3000);
        button.textContent = 'Enable P2P';
        return;
      }
      this.torrent = this.client.add(info.magnet_uri, torrent => this.onTorrent(torrent));
      this.torrent.on('warning', e => console.warn('P2P: ' + (e && e.message ? e.message : e)));
    }

    onTorrent(torrent) {
      const file = torrent.files.find(f => /\.(mp4|webm|mkv|avi)$/.test(f.name));
      if (!file) {
        toast('No playable video in the torrent', 'error', 3000);
        this.disableP2P(true);
        return;
      }
      this.p2p = true;
      file.select();
      this.stopHLS();
      this.mode = 'p2p';
      file.streamTo(this.video);
      this.video.play().catch(() => {});
      toast('P2P streaming enabled!', 'success', 3000);
      $('p2p-toggle').textContent = 'Disable P2P';
      this.p2pTimer = setInterval(() => {
        $('stat-peers').textContent = String(torrent.numPeers);
        $('stat-down').textContent = formatRate(torrent.downloadSpeed);
        $('stat-up').textContent = formatRate(torrent.uploadSpeed);
      }, 1000);
    }

    disableP2P(quiet) {
      if (this.torrent) this.torrent.destroy();
      this.torrent = null;
      this.p2p = false;
      clearInterval(this.p2pTimer);
      this.p2pTimer = null;
      $('stat-peers').textContent = '0';
      $('stat-down').textContent = '0 KB/s';
      $('stat-up').textContent = '0 KB/s';
      $('p2p-toggle').textContent = 'Enable P2P';
      this.playSource();
      if (!quiet) toast('Switched back to direct streaming', 'info', 3000);
    }
  }

  window.VideoPlayer = VideoPlayer;
  window.player = new VideoPlayer();
})();
