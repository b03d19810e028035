# Writes OUT, the build's time and host in the compiler's __DATE__/__TIME__ forms. Only
# this one small file changes from build to build, so every other object stays cached.
string(TIMESTAMP month "%m")
string(TIMESTAMP day "%d")
string(TIMESTAMP year "%Y")
string(TIMESTAMP hms "%H:%M:%S")
math(EXPR month_index "${month} - 1")
set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
list(GET months ${month_index} mon)
math(EXPR day "${day}")
if(day LESS 10)
  set(day " ${day}")
endif()
file(WRITE "${OUT}.new"
  "// Generated at build time by cmake/build_info.cmake.\n"
  "extern const char build_date[] = \"${mon} ${day} ${year}\";\n"
  "extern const char build_time[] = \"${hms}\";\n"
  "extern const char build_host[] = \"${HOST}\";\n")
file(RENAME "${OUT}.new" "${OUT}")
