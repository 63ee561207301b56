# Builds tests/consumer/project against the engine and runs its program, which must print
# exactly the file EXPECTED.
#   MODE=package       installs BUILD_DIR into WORK_DIR/prefix (checking that no internal
#                      header is installed), then find_package; with
#                      pkg-config on the machine, the same program is also built from the
#                      installed tolvan.pc alone. Both builds are C++23 and check that they
#                      stay so (project/standard_check.cpp)
#   MODE=subdirectory  add_subdirectory(SOURCE_DIR); the engine is compiled in WORK_DIR
# The other variables come from tests/consumer/CMakeLists.txt. TOLVAN_JOBS caps the build jobs.
foreach(var MODE SOURCE_DIR BUILD_DIR LIBDIR PROJECT_DIR MAIN EXPECTED GENERATOR CXX WORK_DIR)
  if(NOT DEFINED ${var} OR "${${var}}" STREQUAL "")
    message(FATAL_ERROR "${var} is not set")
  endif()
endforeach()

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT status EQUAL 0)
    list(JOIN ARGN " " command)
    message(FATAL_ERROR "failed (${status}): ${command}\n${out}")
  endif()
endfunction()

function(check_program program)
  execute_process(COMMAND ${program} WORKING_DIRECTORY ${WORK_DIR} RESULT_VARIABLE status
                  OUTPUT_VARIABLE output ERROR_VARIABLE errors)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${program} exited with ${status}\n${output}${errors}")
  endif()
  file(READ ${EXPECTED} expected)
  if(NOT output STREQUAL expected)
    message(FATAL_ERROR "${program} printed\n${output}instead of\n${expected}")
  endif()
endfunction()

set(jobs 2)
if(DEFINED ENV{TOLVAN_JOBS})
  set(jobs $ENV{TOLVAN_JOBS})
endif()

file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
set(configure ${CMAKE_COMMAND} -S ${PROJECT_DIR} -B ${WORK_DIR}/build -G ${GENERATOR}
    -DCMAKE_CXX_COMPILER=${CXX} -DCONSUMER_MAIN=${MAIN})
if(LAUNCHER)
  list(APPEND configure -DCMAKE_CXX_COMPILER_LAUNCHER=${LAUNCHER})
endif()

if(MODE STREQUAL "package")
  set(prefix ${WORK_DIR}/prefix)
  run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
  # Only the public headers and what they include are installed: none of the engine's
  # internals (the cursor, the storage layer) and none of the tests' hooks.
  foreach(internal schema/TolvanCursor.h storage/TolvanDatabaseData.h foundation/TolvanTestHook.h
                   storage/local/TolvanRecordBudget.h platform/TolvanPlatform.h)
    if(EXISTS ${prefix}/include/tolvan/${internal})
      message(FATAL_ERROR "the install holds the internal header ${internal}")
    endif()
  endforeach()
  list(APPEND configure -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_BUILD_TYPE=${BUILD_TYPE}
       -DCMAKE_CXX_STANDARD=23 "-DCMAKE_CXX_FLAGS=${FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${FLAGS}")
elseif(MODE STREQUAL "subdirectory")
  # The engine's own sanitizer and build-type settings stay out: the parent decides, and plain
  # flags compile fastest.
  list(APPEND configure -DTOLVAN_SOURCE_DIR=${SOURCE_DIR})
else()
  message(FATAL_ERROR "MODE is package or subdirectory, not ${MODE}")
endif()

run(${configure})
run(${CMAKE_COMMAND} --build ${WORK_DIR}/build -j ${jobs})
check_program(${WORK_DIR}/build/consumer)

if(MODE STREQUAL "package")
  find_program(PKG_CONFIG pkg-config)
  if(PKG_CONFIG)
    set(ENV{PKG_CONFIG_PATH} ${prefix}/${LIBDIR}/pkgconfig)
    execute_process(COMMAND ${PKG_CONFIG} --cflags --libs tolvan OUTPUT_VARIABLE pc_flags
                    RESULT_VARIABLE status OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "pkg-config does not find the installed tolvan.pc")
    endif()
    separate_arguments(pc_flags UNIX_COMMAND "${pc_flags}")
    separate_arguments(flags UNIX_COMMAND "${FLAGS}")
    run(${CXX} -std=c++23 ${flags} ${MAIN} ${PROJECT_DIR}/standard_check.cpp ${pc_flags}
        -o ${WORK_DIR}/consumer_pc)
    check_program(${WORK_DIR}/consumer_pc)
  endif()
endif()

# What was built here is large (the installed libraries, or a second build of the engine).
file(REMOVE_RECURSE ${WORK_DIR})
