// The buffer library's base64-js, loaded on first use instead of when the buffer library
// starts: its start fills two lookup tables, one of them sparse, which cost every script VM
// that touched Buffer about a tenth of a command response's VM although most never read or
// write base64. The functions and their results are base64-js's own.
var real;
function load() {
  return real || (real = require('./node_modules/base64-js/index.js'));
}
exports.byteLength = function (b64) { return load().byteLength(b64); };
exports.toByteArray = function (b64) { return load().toByteArray(b64); };
exports.fromByteArray = function (bytes) { return load().fromByteArray(bytes); };
