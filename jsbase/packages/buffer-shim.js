// Every bundled library that asks for the "buffer" module gets the one global Buffer class,
// so a Buffer made by a library, by a script or by the host is the same kind of object and
// carries the 64-bit functions. Reading globalThis.Buffer loads the buffer library when it
// has not been touched yet; before the runtime's aliasing the global is still the module.
var B = globalThis.Buffer;
if (B && typeof B.from !== 'function' && B.Buffer) B = B.Buffer;
module.exports = { Buffer: B, SlowBuffer: B, kMaxLength: 0x7fffffff, INSPECT_MAX_BYTES: 50 };
