# cmake -DARCHIVE=<library> -DOBJDUMP=<objdump> -P check_parsers.cmake: fails when an object of the
# fuzz programs' instrumented parsers defines a writable variable of external linkage (in .data or
# .bss). Its library copy is linked too, and both copies' start-up code would run on the one
# variable the linker keeps.
execute_process(COMMAND ${OBJDUMP} -t ${ARCHIVE} OUTPUT_VARIABLE symbols RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "check_parsers: ${OBJDUMP} failed on ${ARCHIVE}")
endif()
string(REGEX MATCHALL "\n[0-9a-f]+ g     O \\.(bss|data)[^ \t]*[ \t][^\n]+" variables "${symbols}")
list(FILTER variables EXCLUDE REGEX "O \\.data\\.rel\\.ro")
if(variables)
  list(TRANSFORM variables REPLACE "^\n[0-9a-f]+ g     O [^ \t]+[ \t]+[0-9a-f]+ " "")
  string(REPLACE ";" "\n  " variables "${variables}")
  message(FATAL_ERROR "check_parsers: the instrumented parsers define variables of external linkage; make them "
                      "constant, inline or local to their file:\n  ${variables}")
endif()
