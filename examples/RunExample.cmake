# Runs PROGRAM in a fresh WORK_DIR and fails unless it exits 0 with exactly the standard output
# in the file EXPECTED.
#   cmake -DPROGRAM=<exe> -DEXPECTED=<file> -DWORK_DIR=<dir> -P RunExample.cmake
foreach(var PROGRAM EXPECTED WORK_DIR)
  if(NOT ${var})
    message(FATAL_ERROR "${var} is not set")
  endif()
endforeach()

file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
execute_process(COMMAND ${PROGRAM} WORKING_DIRECTORY ${WORK_DIR}
                OUTPUT_VARIABLE output ERROR_VARIABLE errors RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} exited with ${status}\n${output}${errors}")
endif()
file(READ ${EXPECTED} expected)
if(NOT output STREQUAL expected)
  file(WRITE ${WORK_DIR}/output.txt "${output}")
  message(FATAL_ERROR "The output of ${PROGRAM} (${WORK_DIR}/output.txt) differs from ${EXPECTED}:\n"
                      "--- expected\n${expected}--- got\n${output}")
endif()
