// The browser's session with the gateway: NIP-07 and NIP-46 logins, logout, and the requests
// that carry the session token. The token and the public key are the only things stored.
(function () {
  'use strict';

  const TOKEN_KEY = 'session_token';
  const PUBKEY_KEY = 'user_pubkey';

  function failure(message, status) {
    const e = new Error(message);
    if (status !== undefined) e.status = status;
    return e;
  }

  class NostrAuth {
    getToken() { return localStorage.getItem(TOKEN_KEY); }
    getPubkey() { return localStorage.getItem(PUBKEY_KEY); }

    isAuthenticated() { return Boolean(this.getToken() && this.getPubkey()); }

    getCurrentUser() {
      return this.isAuthenticated() ? { pubkey: this.getPubkey(), token: this.getToken() } : null;
    }

    clearSession() {
      localStorage.removeItem(TOKEN_KEY);
      localStorage.removeItem(PUBKEY_KEY);
    }

    storeSession(token, pubkey) {
      localStorage.setItem(TOKEN_KEY, token);
      localStorage.setItem(PUBKEY_KEY, pubkey);
    }

    // Resolves to the success message; rejects with the message to show.
    async loginNIP07() {
      if (!window.nostr) {
        throw failure('No Nostr extension detected. Please install a Nostr browser extension like Alby or nos2x, then refresh the page.');
      }
      let res;
      try {
        res = await fetch('/api/auth/challenge', { credentials: 'include' });
      } catch (e) {
        throw failure('Server unavailable. Please try again later.');
      }
      if (res.status === 429) throw failure('Too many login attempts. Please wait a moment and try again.', 429);
      if (!res.ok) throw failure('Server unavailable. Please try again later.', res.status);
      let challenge;
      try {
        challenge = (await res.json()).challenge;
      } catch (e) {
        challenge = undefined;
      }
      if (!challenge || typeof challenge !== 'string') throw failure('Invalid server response. Please try again.');

      let pubkey;
      try {
        pubkey = await window.nostr.getPublicKey();
      } catch (e) {
        throw failure('Extension denied access or is locked. Please unlock your Nostr extension and try again.');
      }
      if (typeof pubkey !== 'string' || pubkey.length !== 64) {
        throw failure('Invalid public key from extension. Please check your Nostr extension setup.');
      }

      const unsigned = {
        kind: 27235,
        created_at: Math.floor(Date.now() / 1000),
        content: '',
        pubkey,
        tags: [['u', window.location.origin + '/api/auth/login'], ['method', 'POST'], ['challenge', challenge]],
      };
      let signed;
      try {
        signed = await window.nostr.signEvent(unsigned);
      } catch (e) {
        throw failure('Signing was cancelled or failed. Please try again and approve the signature request.');
      }
      if (!signed || !signed.sig) throw failure('Invalid signature from extension. Please try again.');

      const body = { auth_type: 'nip07', auth_event: JSON.stringify({ event: signed, challenge }) };
      return this.finishLogin(body, 'Successfully logged in via NIP-07', status => {
        if (status === 429) return 'Too many login attempts. Please wait a minute and try again.';
        if (status === 401) return 'Authentication failed. Please check your Nostr extension and try again.';
        if (status >= 500) return 'Server error. Please try again later.';
        return null;
      }, 'Login failed. Please try again.');
    }

    async loginNIP46(bunkerUrl) {
      const url = String(bunkerUrl || '').trim();
      if (!url) throw failure('Please enter a bunker URL');
      if (!url.startsWith('bunker://') && !url.startsWith('nostrconnect://')) {
        throw failure('Invalid bunker URL format. Expected: bunker://... or nostrconnect://...');
      }
      return this.finishLogin({ auth_type: 'nip46', bunker_url: url }, 'Successfully logged in via NIP-46',
        () => null, 'NIP-46 login failed');
    }

    async finishLogin(body, successMessage, byStatus, fallback) {
      let res;
      try {
        res = await fetch('/api/auth/login', {
          method: 'POST',
          credentials: 'include',
          headers: { 'Content-Type': 'application/json' },
          body: JSON.stringify(body),
        });
      } catch (e) {
        throw failure('Server unavailable. Please try again later.');
      }
      let data = null;
      try { data = await res.json(); } catch (e) { data = null; }
      if (!res.ok || !data || !data.session_token) {
        const fixed = res.ok ? null : byStatus(res.status);
        const message = data && (typeof data.message === 'string' ? data.message
          : data.error && typeof data.error.message === 'string' ? data.error.message : null);
        throw failure(fixed || message || fallback, res.status);
      }
      this.storeSession(data.session_token, data.pubkey);
      return { pubkey: data.pubkey, message: successMessage };
    }

    // Clears the stored session whatever the server answers.
    async logout() {
      try {
        await fetch('/api/auth/logout', { method: 'POST', credentials: 'include' });
      } catch (e) {
        // The local session goes anyway.
      }
      this.clearSession();
    }

    // fetch with the bearer header and cookies; 401 and 403 end the stored session.
    async makeAuthenticatedRequest(url, options) {
      const opts = Object.assign({ credentials: 'include' }, options || {});
      const headers = new Headers(opts.headers || {});
      const token = this.getToken();
      if (token) headers.set('Authorization', 'Bearer ' + token);
      opts.headers = headers;
      const res = await fetch(url, opts);
      if (res.status === 401 || res.status === 403) {
        this.clearSession();
        throw failure(res.status + ' Unauthorized - session expired', res.status);
      }
      return res;
    }

    async dataRequest(url, options) {
      if (!this.isAuthenticated()) throw failure('Not authenticated');
      const res = await this.makeAuthenticatedRequest(url, options);
      const text = await res.text();
      if (!res.ok) {
        const message = window.dom ? window.dom.replyMessage(text) : text;
        throw failure(message || String(res.status), res.status);
      }
      try { return JSON.parse(text); } catch (e) { throw failure('Invalid server response', res.status); }
    }

    getUserStats() { return this.dataRequest('/api/users/me/stats'); }
    getUserFiles() { return this.dataRequest('/api/users/me/files'); }

    deleteFile(hash) {
      return this.dataRequest('/api/users/me/files/' + encodeURIComponent(hash), { method: 'DELETE' });
    }

    updateFileAccess(hash, accessLevel) {
      return this.dataRequest('/api/users/me/files/' + encodeURIComponent(hash) + '/access', {
        method: 'PUT',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ access_level: accessLevel }),
      });
    }
  }

  window.NostrAuth = NostrAuth;
  window.nostrAuth = new NostrAuth();
})();
