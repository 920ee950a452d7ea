# The include rule over the tree, and over a planted tree that breaks it in
# each way it knows, so a rule that passes everything fails here.
# cmake -DSCRIPT=... -DSOURCE_DIR=... -DWORK=... -P include_rule.cmake
execute_process(COMMAND ${SCRIPT} ${SOURCE_DIR} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the tree breaks the include rule:\n${out}")
endif()

file(REMOVE_RECURSE ${WORK})
file(WRITE ${WORK}/host/a.h "#include \"status.h\"\n")
file(WRITE ${WORK}/control/b.h "#include \"host/a.h\"\n#include \"control/c.h\"\n")
file(WRITE ${WORK}/directory/d.cpp "#include \"file/e.h\"\n#include <session/f.h>\n")
execute_process(COMMAND ${SCRIPT} ${WORK} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "a tree that keeps the rule failed:\n${out}")
endif()

foreach(bad "control/g.h|options/fileref.h" "options/h.cpp|file/file.h" "file/i.cpp|directory/dir.h"
            "util/j.cpp|module/vector.h" "module/k.cpp|minihost/runtime.h" "session/l.cpp|cli/script.h")
  string(REPLACE "|" ";" pair ${bad})
  list(GET pair 0 from)
  list(GET pair 1 to)
  file(WRITE ${WORK}/${from} "// x\n  #  include \"${to}\"\n")
  execute_process(COMMAND ${SCRIPT} ${WORK} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(rc EQUAL 0 OR NOT out MATCHES "${from}:2:")
    message(FATAL_ERROR "${from} including ${to} passed the rule (${rc}):\n${out}")
  endif()
  file(REMOVE ${WORK}/${from})
endforeach()
file(REMOVE_RECURSE ${WORK})
