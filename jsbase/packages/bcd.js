// Packed BCD: two decimal digits a byte, most significant byte first.
// Runs as a plain global script and defines the global `bcd`.
var bcd = (function () {
  'use strict';

  // The library's own byte buffer: a byte array that reports its offset like the global
  // Buffer does, so the host can read it, but without the global Buffer's methods.
  class BcdBuffer extends Uint8Array {
    get offset() {
      return this.byteOffset;
    }
  }

  function digitsOf(value) {
    return String(value >>> 0);
  }

  function encode(value, size) {
    var digits = digitsOf(value);
    var out;
    if (size !== null && typeof size === 'object' && typeof size.length === 'number') {
      out = size;
    } else {
      var count = size === undefined || size === null ? Math.ceil(digits.length / 2) : Number(size);
      if (!(count >= 0)) count = 0;
      out = new BcdBuffer(Math.floor(count));
    }
    var pos = digits.length;
    for (var i = out.length - 1; i >= 0; i--) {
      var low = pos > 0 ? digits.charCodeAt(--pos) - 48 : 0;
      var high = pos > 0 ? digits.charCodeAt(--pos) - 48 : 0;
      out[i] = (high << 4) | low;
    }
    return out;
  }

  function decode(buf) {
    var value = 0;
    for (var i = 0; i < buf.length; i++) {
      var high = (buf[i] >> 4) & 0x0f;
      var low = buf[i] & 0x0f;
      if (high > 10 || low > 10) throw new Error('wrong buffer');
      value = value * 100 + high * 10 + low;
    }
    return value;
  }

  return { encode: encode, decode: decode };
})();
