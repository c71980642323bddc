// Page helpers shared by the main page, the player and the admin dashboard. Everything that
// comes from the server or from profiles goes into the page through el() as text nodes or
// plain attribute values, never as markup.
(function () {
  'use strict';

  // el('a', {href, className, text, on: {click}}, child...) where a child is a node or text.
  function el(tag, props, ...children) {
    const node = document.createElement(tag);
    for (const [key, value] of Object.entries(props || {})) {
      if (value === undefined || value === null) continue;
      if (key === 'text') node.textContent = String(value);
      else if (key === 'className') node.className = value;
      else if (key === 'on') for (const [ev, fn] of Object.entries(value)) node.addEventListener(ev, fn);
      else if (key === 'attrs') for (const [a, v] of Object.entries(value)) node.setAttribute(a, String(v));
      else if (key === 'dataset') Object.assign(node.dataset, value);
      else node[key] = value;
    }
    append(node, children);
    return node;
  }

  function append(node, children) {
    for (const child of children.flat(Infinity)) {
      if (child === undefined || child === null || child === false) continue;
      node.append(child instanceof Node ? child : document.createTextNode(String(child)));
    }
    return node;
  }

  function clear(node) {
    while (node.firstChild) node.removeChild(node.firstChild);
    return node;
  }

  // Replaces a node's children.
  function fill(node, ...children) { return append(clear(node), children); }

  // A toast in the corner for ms milliseconds; without a toast area, a browser alert.
  function toast(message, kind, ms) {
    let area = document.getElementById('toast-area');
    if (!area) {
      window.alert(message);
      return;
    }
    const t = el('div', { className: 'toast ' + (kind || 'info'), text: message, attrs: { role: 'status' } });
    area.append(t);
    setTimeout(() => t.remove(), ms || 5000);
  }

  async function copyText(text) {
    try {
      if (navigator.clipboard && window.isSecureContext) {
        await navigator.clipboard.writeText(text);
        return true;
      }
    } catch (e) {
      // Refused by the browser; try the selection route below.
    }
    const area = el('textarea', { value: text, attrs: { readonly: '', 'aria-hidden': 'true' } });
    area.style.position = 'fixed';
    area.style.opacity = '0';
    document.body.append(area);
    area.select();
    let ok = false;
    try { ok = document.execCommand('copy'); } catch (e) { ok = false; }
    area.remove();
    return ok;
  }

  // An image element that only ever uses the address as its source, and only http(s) ones.
  function avatar(url, className) {
    if (typeof url !== 'string' || !/^https?:\/\//i.test(url)) return null;
    const img = el('img', { className: className || 'avatar', alt: '', attrs: { referrerpolicy: 'no-referrer' } });
    img.addEventListener('error', () => img.remove());
    img.src = url;
    return img;
  }

  // The error message inside a JSON error envelope or a plain-text reply, else ''.
  function replyMessage(text) {
    if (!text) return '';
    try {
      const v = JSON.parse(text);
      if (v && typeof v === 'object') {
        if (v.error && typeof v.error === 'object' && v.error.message) return String(v.error.message);
        if (typeof v.error === 'string') return v.error;
        if (typeof v.message === 'string') return v.message;
      }
    } catch (e) {
      // Not JSON: plain text.
    }
    return String(text).trim().slice(0, 300);
  }

  // Applies the stored theme ("light" by default) and flips it on the button's click.
  function setupTheme(button) {
    const apply = t => document.documentElement.setAttribute('data-theme', t);
    apply(localStorage.getItem('theme') || 'light');
    if (!button) return;
    button.addEventListener('click', () => {
      const next = (localStorage.getItem('theme') || 'light') === 'light' ? 'dark' : 'light';
      localStorage.setItem('theme', next);
      apply(next);
    });
  }

  // Dialogs close with their × button (.dialog-close) and, when asked, on a click outside.
  function setupDialog(dialog, closeOnOutside) {
    for (const b of dialog.querySelectorAll('.dialog-close')) b.addEventListener('click', () => dialog.close());
    if (closeOnOutside) {
      dialog.addEventListener('click', e => {
        if (e.target !== dialog) return;
        const r = dialog.getBoundingClientRect();
        const inside = e.clientX >= r.left && e.clientX <= r.right && e.clientY >= r.top && e.clientY <= r.bottom;
        if (!inside) dialog.close();
      });
    }
  }

  window.dom = { el, append, clear, fill, toast, copyText, avatar, replyMessage, setupTheme, setupDialog };
})();
