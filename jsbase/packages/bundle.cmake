# Bundles the pinned script libraries into standalone global scripts and embeds them into
# drv_jsbase. npm and esbuild run in the build directory; nothing of them lands in the sources.
find_program(NPM_PROGRAM npm REQUIRED)

set(JSBASE_PKG_SRC ${CMAKE_CURRENT_SOURCE_DIR}/packages)
set(JSBASE_PKG_BIN ${CMAKE_CURRENT_BINARY_DIR}/packages)
file(MAKE_DIRECTORY ${JSBASE_PKG_BIN}/dist)

foreach(f package.json package-lock.json .npmrc buffer-shim.js base64-shim.js)
  configure_file(${JSBASE_PKG_SRC}/${f} ${JSBASE_PKG_BIN}/${f} COPYONLY)
endforeach()

set(JSBASE_NPM_STAMP ${JSBASE_PKG_BIN}/node_modules/.package-lock.json)
add_custom_command(
  OUTPUT ${JSBASE_NPM_STAMP}
  COMMAND ${NPM_PROGRAM} ci --ignore-scripts --no-audit --no-fund --loglevel=error
  WORKING_DIRECTORY ${JSBASE_PKG_BIN}
  DEPENDS ${JSBASE_PKG_BIN}/package.json ${JSBASE_PKG_BIN}/package-lock.json ${JSBASE_PKG_BIN}/.npmrc
  COMMENT "npm ci for the script libraries"
  VERBATIM)

# package : global name : output file
set(JSBASE_LIBRARIES
  "buffer:Buffer:buffer"
  "lodash:lodash:lodash"
  "crypto-js:cryptoJs:crypto-js"
  "moment:moment:moment"
  "xml-js:xmlJs:xml-js"
  "@formulajs/formulajs:formulajsformulajs:formulajs"
  "iconv-lite:iconvLite:iconv-lite"
  "node-forge:forge:forge")

# The buffer library is bundled from its main file as patch_buffer.cmake leaves it.
set(JSBASE_BUFFER_MAIN ${JSBASE_PKG_BIN}/buffer-index.js)
add_custom_command(
  OUTPUT ${JSBASE_BUFFER_MAIN}
  COMMAND ${CMAKE_COMMAND} -DIN=${JSBASE_PKG_BIN}/node_modules/buffer/index.js
    -DOUT=${JSBASE_BUFFER_MAIN} -P ${JSBASE_PKG_SRC}/patch_buffer.cmake
  DEPENDS ${JSBASE_NPM_STAMP} ${JSBASE_PKG_SRC}/patch_buffer.cmake
  COMMENT "patching the buffer library's start"
  VERBATIM)

set(JSBASE_BUNDLES ${JSBASE_PKG_SRC}/bcd.js)
foreach(entry IN LISTS JSBASE_LIBRARIES)
  string(REPLACE ":" ";" parts "${entry}")
  list(GET parts 0 pkg)
  list(GET parts 1 global)
  list(GET parts 2 out)
  set(entry_file ${JSBASE_PKG_BIN}/entry-${out}.js)
  if(pkg STREQUAL "buffer")
    file(CONFIGURE OUTPUT ${entry_file} CONTENT "module.exports = require('./buffer-index.js');\n")
    set(extra --alias:base64-js=./base64-shim.js)
  else()
    file(CONFIGURE OUTPUT ${entry_file} CONTENT "module.exports = require('${pkg}');\n")
    set(extra --alias:buffer=./buffer-shim.js)
  endif()
  add_custom_command(
    OUTPUT ${JSBASE_PKG_BIN}/dist/${out}.js
    COMMAND ${JSBASE_PKG_BIN}/node_modules/.bin/esbuild ${entry_file}
      --bundle --format=iife --platform=browser --global-name=${global} --minify
      --log-level=error --charset=utf8 ${extra}
      --define:window=globalThis "--define:navigator.appName=\"Netscape\""
      --outfile=${JSBASE_PKG_BIN}/dist/${out}.js
    WORKING_DIRECTORY ${JSBASE_PKG_BIN}
    DEPENDS ${JSBASE_NPM_STAMP} ${entry_file} ${JSBASE_PKG_BIN}/buffer-shim.js
      ${JSBASE_PKG_BIN}/base64-shim.js ${JSBASE_BUFFER_MAIN}
    COMMENT "bundling ${pkg} as ${global}"
    VERBATIM)
  list(APPEND JSBASE_BUNDLES ${JSBASE_PKG_BIN}/dist/${out}.js)
endforeach()

# The bundle texts are pulled into the object file with .incbin (ccache does not cache such
# objects, so a changed bundle always rebuilds them).
set(JSBASE_BUNDLE_BCD ${JSBASE_PKG_SRC}/bcd.js)
foreach(out buffer lodash crypto-js moment xml-js formulajs iconv-lite forge)
  string(REPLACE "-" "_" var ${out})
  string(TOUPPER ${var} var)
  set(JSBASE_BUNDLE_${var} ${JSBASE_PKG_BIN}/dist/${out}.js)
endforeach()
configure_file(${JSBASE_PKG_SRC}/bundles.cc.in ${JSBASE_PKG_BIN}/bundles.cc @ONLY)
set_source_files_properties(${JSBASE_PKG_BIN}/bundles.cc PROPERTIES OBJECT_DEPENDS "${JSBASE_BUNDLES}")
add_custom_target(drv_jsbase_bundles DEPENDS ${JSBASE_BUNDLES})
