# Embeds the browser client (web/client/) and its front-end packages into the server as
# three sorted tables. The icon font and sprintf come from Debian packages, w3.css and the
# password-dot font from npm (installed with the browser tests' driver into the build tree).
find_program(EMBED_PYTHON python3 REQUIRED)

set(CLIENT_NPM_DIR ${CMAKE_BINARY_DIR}/npm)
set(CLIENT_NPM_PACKAGES w3-css@4.1.0 text-security@1.2.0 playwright-core@1.58.2)
string(JOIN " " _npm_want ${CLIENT_NPM_PACKAGES})
set(_npm_have "")
if(EXISTS ${CLIENT_NPM_DIR}/installed.txt)
  file(READ ${CLIENT_NPM_DIR}/installed.txt _npm_have)
endif()
if(NOT _npm_have STREQUAL _npm_want)
  find_program(NPM npm)
  if(NOT NPM)
    message(FATAL_ERROR "npm is missing: run scripts/setup.sh")
  endif()
  file(MAKE_DIRECTORY ${CLIENT_NPM_DIR})
  # A package.json of its own keeps npm from looking for a project further up; no lock file.
  file(WRITE ${CLIENT_NPM_DIR}/package.json "{\"private\": true}\n")
  execute_process(
    COMMAND ${NPM} install --no-save --no-package-lock --no-audit --no-fund --loglevel=error ${CLIENT_NPM_PACKAGES}
    WORKING_DIRECTORY ${CLIENT_NPM_DIR} RESULT_VARIABLE _npm_rc)
  if(NOT _npm_rc EQUAL 0)
    message(FATAL_ERROR "npm could not install ${_npm_want} into ${CLIENT_NPM_DIR}")
  endif()
  file(WRITE ${CLIENT_NPM_DIR}/installed.txt "${_npm_want}")
endif()

# Served name = file it comes from.
set(_fa /usr/share/fonts-font-awesome)
set(_ts ${CLIENT_NPM_DIR}/node_modules/text-security/dist)
set(EMBED_PACKAGE_FILES
  pkgs/font-awesome/css/font-awesome.css=${_fa}/css/font-awesome.css
  pkgs/font-awesome/fonts/FontAwesome.otf=${_fa}/fonts/FontAwesome.otf
  pkgs/font-awesome/fonts/fontawesome-webfont.eot=${_fa}/fonts/fontawesome-webfont.eot
  pkgs/font-awesome/fonts/fontawesome-webfont.svg=${_fa}/fonts/fontawesome-webfont.svg
  pkgs/font-awesome/fonts/fontawesome-webfont.ttf=${_fa}/fonts/fontawesome-webfont.ttf
  pkgs/font-awesome/fonts/fontawesome-webfont.woff=${_fa}/fonts/fontawesome-webfont.woff
  pkgs/font-awesome/fonts/fontawesome-webfont.woff2=${_fa}/fonts/fontawesome-webfont.woff2
  pkgs/js/sprintf/sprintf.js=/usr/share/javascript/sprintf-js/sprintf.js
  pkgs/text-security/text-security-disc.css=${_ts}/text-security-disc.css
  pkgs/text-security/text-security-disc.eot=${_ts}/text-security-disc.eot
  pkgs/text-security/text-security-disc.svg=${_ts}/text-security-disc.svg
  pkgs/text-security/text-security-disc.ttf=${_ts}/text-security-disc.ttf
  pkgs/text-security/text-security-disc.woff=${_ts}/text-security-disc.woff
  pkgs/w3/w3.css=${CLIENT_NPM_DIR}/node_modules/w3-css/w3.css
  # The title face: Debian has no Expletus Sans; its always-present DejaVu serves under the name.
  rxui/gfx/font-expletus-sans/ExpletusSans-Medium.ttf=/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf
)
set(_pkg_args "")
set(_pkg_deps "")
foreach(_pair ${EMBED_PACKAGE_FILES})
  string(REGEX REPLACE "^[^=]*=" "" _src "${_pair}")
  if(NOT EXISTS "${_src}")
    message(FATAL_ERROR "${_src} is missing: run scripts/setup.sh")
  endif()
  list(APPEND _pkg_args --file "${_pair}")
  list(APPEND _pkg_deps "${_src}")
endforeach()

file(GLOB_RECURSE EMBED_INPUTS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/web/client/*)
set(EMBED_OUT ${GEN_DIR}/edata_tables.cpp)
add_custom_command(
  OUTPUT ${EMBED_OUT}
  COMMAND ${EMBED_PYTHON} ${CMAKE_SOURCE_DIR}/tools/embed_gen.py ${CMAKE_SOURCE_DIR}/web/client ${EMBED_OUT} ${_pkg_args}
  DEPENDS ${EMBED_INPUTS} ${_pkg_deps} ${CMAKE_SOURCE_DIR}/tools/embed_gen.py
  COMMENT "Embedding client files"
  VERBATIM)
set(EMBED_SOURCES ${EMBED_OUT})
