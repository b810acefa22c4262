# The buffer library's main file with its hex lookup table built on first use (cmake -P, with
# IN and OUT set). The library fills the table of 256 two-digit strings when it starts, which
# cost every script VM that touched Buffer about a ninth of a command response's VM, though
# few scripts ever call toString('hex'). The table and its contents stay the library's own;
# only the moment it is filled changes. Each anchor must occur exactly once (the package is
# pinned), or the build stops here rather than bundle a half-patched library.

file(READ "${IN}" text)

function(anchor_once haystack needle out)
  string(FIND "${haystack}" "${needle}" first)
  string(FIND "${haystack}" "${needle}" last REVERSE)
  if(first EQUAL -1 OR NOT first EQUAL last)
    message(FATAL_ERROR "patch_buffer: expected \"${needle}\" exactly once in ${IN}")
  endif()
  set(${out} ${first} PARENT_SCOPE)
endfunction()

# The table: `const hexSliceLookupTable = (function () { ... })()` becomes a function that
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

file(WRITE "${OUT}" "${text}")
