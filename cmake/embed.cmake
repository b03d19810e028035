# Embeds the browser client (web/client/) into the server as three sorted tables.
find_program(EMBED_PYTHON python3 REQUIRED)
file(GLOB_RECURSE EMBED_INPUTS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/web/client/*)
set(EMBED_OUT ${GEN_DIR}/edata_tables.cpp)
add_custom_command(
  OUTPUT ${EMBED_OUT}
  COMMAND ${EMBED_PYTHON} ${CMAKE_SOURCE_DIR}/tools/embed_gen.py ${CMAKE_SOURCE_DIR}/web/client ${EMBED_OUT}
  DEPENDS ${EMBED_INPUTS} ${CMAKE_SOURCE_DIR}/tools/embed_gen.py
  COMMENT "Embedding client files"
  VERBATIM)
set(EMBED_SOURCES ${EMBED_OUT})
