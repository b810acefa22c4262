# The buffer library's main file with the work it does at start for a few functions only
# moved to those functions' first call (cmake -P, with IN and OUT set): every VM that touches
# Buffer runs the library's start, and a command response makes a VM for each message. The
# results are the library's own; only the moment they are made changes. Its UTF-8 decoding
# also takes a native decoder with the same rules when the runtime lends one. Each anchor must
# occur exactly once (the package is pinned), or the build stops here rather than bundle a
# half-patched library.

file(READ "${IN}" text)

function(anchor_once haystack needle out)
  string(FIND "${haystack}" "${needle}" first)
  string(FIND "${haystack}" "${needle}" last REVERSE)
  if(first EQUAL -1 OR NOT first EQUAL last)
    message(FATAL_ERROR "patch_buffer: expected \"${needle}\" exactly once in ${IN}")
  endif()
  set(${out} ${first} PARENT_SCOPE)
endfunction()

# The hex table of toString('hex'), 256 two-digit strings, cost about a ninth of a response
# VM to fill: `const hexSliceLookupTable = (function () { ... })()` becomes a function that
# runs the same builder once and keeps its result.
set(head [[const hexSliceLookupTable = (function () {]])
anchor_once("${text}" "${head}" at)
string(SUBSTRING "${text}" 0 ${at} before)
string(LENGTH "${head}" head_len)
math(EXPR body_at "${at} + ${head_len}")
string(SUBSTRING "${text}" ${body_at} -1 rest)
set(tail "\n})()\n")
string(FIND "${rest}" "${tail}" end)
if(end EQUAL -1)
  message(FATAL_ERROR "patch_buffer: the hex table's builder has no end in ${IN}")
endif()
string(SUBSTRING "${rest}" 0 ${end} body)
string(LENGTH "${tail}" tail_len)
math(EXPR after_at "${end} + ${tail_len}")
string(SUBSTRING "${rest}" ${after_at} -1 after)
set(text "${before}let hexSliceTable\nfunction hexSliceLookupTable () {\n  return hexSliceTable || (hexSliceTable = (function () {${body}\n  })())\n}\n${after}")

# Its one reader takes the table through that function.
set(use [=[hexSliceLookupTable[buf[i]]]=])
anchor_once("${text}" "${use}" at)
string(REPLACE "${use}" [=[(hexSliceTable || hexSliceLookupTable())[buf[i]]]=] text "${text}")

# Regular expression literals: a function that holds one makes the engine set up its RegExp
# class in every VM that instantiates the library (about a twentieth of a response VM), and
# only base64 decoding and inspect() use them. Each becomes the same expression made by the
# RegExp constructor when it runs; the base64 cleaner's, made once at start, is made by the
# cleaner's first call instead.
function(literal_after haystack prefix out_literal out_source out_flags)
  anchor_once("${haystack}" "${prefix}" at)
  string(LENGTH "${prefix}" prefix_len)
  math(EXPR literal_at "${at} + ${prefix_len}")
  string(SUBSTRING "${haystack}" ${literal_at} -1 rest)
  # A body of plain characters and character classes (where a slash may stand), with no
  # backslash or quote, so that it can stand in a quoted string unchanged.
  string(REGEX MATCH "^/((\\[[^]\\\\'\n]*\\]|[^/[\\\\'\n])+)/([a-z]*)" literal "${rest}")
  if(NOT literal)
    message(FATAL_ERROR "patch_buffer: no plain regular expression literal after \"${prefix}\"")
  endif()
  set(${out_literal} "${literal}" PARENT_SCOPE)
  set(${out_source} "${CMAKE_MATCH_1}" PARENT_SCOPE)
  set(${out_flags} "${CMAKE_MATCH_3}" PARENT_SCOPE)
endfunction()

set(decl "const INVALID_BASE64_RE = ")
literal_after("${text}" "${decl}" literal source flags)
anchor_once("${text}" "${decl}${literal}\n" at)
string(REPLACE "${decl}${literal}\n" "let INVALID_BASE64_RE\n" text "${text}")
set(reader "replace(INVALID_BASE64_RE, ")
anchor_once("${text}" "${reader}" at)
string(REPLACE "${reader}"
  "replace(INVALID_BASE64_RE || (INVALID_BASE64_RE = new RegExp('${source}', '${flags}')), "
  text "${text}")

set(inspect "this.toString('hex', 0, max).replace(")
literal_after("${text}" "${inspect}" literal source flags)
string(REPLACE "${inspect}${literal}" "${inspect}new RegExp('${source}', '${flags}')"
  text "${text}")

# The three error classes of the 64-bit functions (which the runtime replaces with its own),
# made at start by `E(sym, getMessage, Base)`, made the engine set up Error, RangeError and
# TypeError in every such VM (about a fortieth of a response VM). Each class is made on its
# first use instead: E takes its base class as a function and keeps the class behind a getter
# of `errors`, and each call passes `() => RangeError` (or TypeError) for the class itself.
set(e_head "function E (sym, getMessage, Base) {\n  errors[sym] = class NodeError extends Base {")
anchor_once("${text}" "${e_head}" at)
string(REPLACE "${e_head}" "function E (sym, getMessage, getBase) {
  let NodeError
  Object.defineProperty(errors, sym, {
    get () { return NodeError || (NodeError = define(getBase())) }
  })
  const define = (Base) => class NodeError extends Base {" text "${text}")
string(REGEX MATCHALL "\nE\\('" calls "${text}")
string(REGEX MATCHALL "\n  }, (RangeError|TypeError)\\)\n" bases "${text}")
list(LENGTH calls call_count)
list(LENGTH bases base_count)
if(call_count EQUAL 0 OR NOT call_count EQUAL base_count)
  message(FATAL_ERROR
    "patch_buffer: ${call_count} error classes made by E but ${base_count} base classes passed")
endif()
string(REGEX REPLACE "\n  }, (RangeError|TypeError)\\)\n" "\n  }, () => \\1)\n" text "${text}")

# UTF-8 decoding (toString() and toString('utf8')), a loop of the script over every byte that
# builds an array of code units, took two fifths of a parse step on a 95-byte message. The
# runtime lends the library's start a native decoder with the same rules (the global
# __bufferUtf8Slice, there only while the library's program runs); utf8Slice hands it the
# bounds it computed and decodes as before when the decoder declines.
set(u_head "function utf8Slice (buf, start, end) {\n  end = Math.min(buf.length, end)\n")
anchor_once("${text}" "${u_head}" at)
string(REPLACE "${u_head}" "const hostUtf8Slice =
  typeof __bufferUtf8Slice === 'function' ? __bufferUtf8Slice : undefined
${u_head}  if (hostUtf8Slice !== undefined) {
    const decoded = hostUtf8Slice(buf, start, end)
    if (decoded !== undefined) return decoded
  }
" text "${text}")

file(WRITE "${OUT}" "${text}")
