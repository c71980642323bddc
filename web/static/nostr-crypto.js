// Key generation in the browser: a secp256k1 secret key from the cryptographic random source,
// its BIP-340 x-only public key, and both in NIP-19 (bech32) form. Nothing here stores or sends
// the keys.
(function () {
  'use strict';

  const P = 0xfffffffffffffffffffffffffffffffffffffffffffffffffffffffefffffc2fn;
  const N = 0xfffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141n;
  const G = [
    0x79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798n,
    0x483ada7726a3c4655da4fbfc0e1108a8fd17b448a68554199c47d08ffb10d4b8n,
  ];

  const mod = (a, m = P) => ((a % m) + m) % m;

  function inverse(a) {
    let [r0, r1, s0, s1] = [mod(a), P, 1n, 0n];
    while (r1 !== 0n) {
      const q = r0 / r1;
      [r0, r1] = [r1, r0 - q * r1];
      [s0, s1] = [s1, s0 - q * s1];
    }
    return mod(s0);
  }

  // Affine points; null is the point at infinity.
  function add(a, b) {
    if (a === null) return b;
    if (b === null) return a;
    const [x1, y1] = a;
    const [x2, y2] = b;
    let l;
    if (x1 === x2) {
      if (mod(y1 + y2) === 0n) return null;
      l = mod(3n * x1 * x1 * inverse(2n * y1));
    } else {
      l = mod((y2 - y1) * inverse(x2 - x1));
    }
    const x3 = mod(l * l - x1 - x2);
    return [x3, mod(l * (x1 - x3) - y1)];
  }

  function multiply(k) {
    let result = null;
    let addend = G;
    while (k > 0n) {
      if (k & 1n) result = add(result, addend);
      addend = add(addend, addend);
      k >>= 1n;
    }
    return result;
  }

  const hex64 = n => n.toString(16).padStart(64, '0');

  function bytesToBigInt(bytes) {
    let n = 0n;
    for (const b of bytes) n = (n << 8n) | BigInt(b);
    return n;
  }

  function hexToBytes(hex) {
    const out = new Uint8Array(hex.length / 2);
    for (let i = 0; i < out.length; i++) out[i] = parseInt(hex.substr(i * 2, 2), 16);
    return out;
  }

  // BIP-173 bech32.
  const CHARSET = 'qpzry9x8gf2tvdw0s3jn54khce6mua7l';

  function polymod(values) {
    const GEN = [0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd, 0x2a1462b3];
    let chk = 1;
    for (const v of values) {
      const top = chk >>> 25;
      chk = ((chk & 0x1ffffff) << 5) ^ v;
      for (let i = 0; i < 5; i++) if ((top >>> i) & 1) chk ^= GEN[i];
    }
    return chk;
  }

  function hrpExpand(hrp) {
    const out = [];
    for (const c of hrp) out.push(c.charCodeAt(0) >> 5);
    out.push(0);
    for (const c of hrp) out.push(c.charCodeAt(0) & 31);
    return out;
  }

  function toWords(bytes) {
    const out = [];
    let acc = 0;
    let bits = 0;
    for (const b of bytes) {
      acc = (acc << 8) | b;
      bits += 8;
      while (bits >= 5) {
        bits -= 5;
        out.push((acc >> bits) & 31);
      }
    }
    if (bits > 0) out.push((acc << (5 - bits)) & 31);
    return out;
  }

  function bech32Encode(hrp, bytes) {
    const words = toWords(bytes);
    const values = hrpExpand(hrp).concat(words, [0, 0, 0, 0, 0, 0]);
    const mod32 = polymod(values) ^ 1;
    const checksum = [];
    for (let i = 0; i < 6; i++) checksum.push((mod32 >>> (5 * (5 - i))) & 31);
    return hrp + '1' + words.concat(checksum).map(w => CHARSET[w]).join('');
  }

  // The x-only public key of a secret key (64 hex digits).
  function getPublicKey(secretHex) {
    const d = BigInt('0x' + secretHex);
    if (d === 0n || d >= N) throw new Error('Failed to generate public key');
    const point = multiply(d);
    if (point === null) throw new Error('Failed to generate public key');
    return hex64(point[0]);
  }

  function generateKeyPair() {
    const random = new Uint8Array(32);
    crypto.getRandomValues(random);
    let d = bytesToBigInt(random);
    if (d >= N) d %= N;
    if (d === 0n) throw new Error('Failed to generate public key');
    const privateKey = hex64(d);
    const publicKey = getPublicKey(privateKey);
    return {
      privateKey,
      publicKey,
      npub: bech32Encode('npub', hexToBytes(publicKey)),
      nsec: bech32Encode('nsec', hexToBytes(privateKey)),
    };
  }

  window.NostrCrypto = { generateKeyPair, getPublicKey, bech32Encode, hexToBytes };
})();
