# One libFuzzer binary per tests/fuzz/<name>_fuzz.cpp (fuzz_<name>), with the shared set-up
# of tests/fuzz/fuzz_env.cpp; seeds in tests/fuzz/corpus/<name>/ (scripts/fuzz.sh).
file(GLOB FUZZ_TARGETS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/fuzz/*_fuzz.cpp)
add_library(sondrel_fuzz_env OBJECT ${CMAKE_SOURCE_DIR}/tests/fuzz/fuzz_env.cpp ${CMAKE_SOURCE_DIR}/tests/mg/mg_fixture.cpp)
target_include_directories(sondrel_fuzz_env PRIVATE ${CMAKE_SOURCE_DIR} ${GEN_DIR})
target_compile_options(sondrel_fuzz_env PRIVATE -Wall -Wextra)
foreach(_src ${FUZZ_TARGETS})
  get_filename_component(_name ${_src} NAME_WE)
  string(REGEX REPLACE "_fuzz$" "" _name ${_name})
  add_executable(fuzz_${_name} ${_src} $<TARGET_OBJECTS:sondrel_fuzz_env>)
  target_link_libraries(fuzz_${_name} PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,sondrel_lib>" duzaz)
  target_compile_options(fuzz_${_name} PRIVATE -Wall -Wextra)
  target_link_options(fuzz_${_name} PRIVATE -fsanitize=fuzzer -Wl,--wrap=_exit)
endforeach()
