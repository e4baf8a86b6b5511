# COMMON: scripts/common.sh. Without a terminal the build's progress shows every target built,
# also after a first "[100%]" (a build of several targets starts its count again), and leaves
# out the rest of the build's output.
set(build_output
  "[ 50%] Building CXX object a.o"
  "[100%] Built target first"
  "warning: something the log keeps"
  "[ 40%] Building CXX object b.o"
  "[100%] Built target second"
  "[100%] Built target third")
string(REPLACE ";" "\n" build_output "${build_output}")
file(WRITE ${WORK_DIR}/build-output.txt "${build_output}\n")
execute_process(COMMAND bash -c ". '${COMMON}' && norvex_progress_lines build < '${WORK_DIR}/build-output.txt'"
                RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 30)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "norvex_progress_lines: exit ${result}\n${err}")
endif()
foreach(target first second third)
  string(FIND "${out}" "build: [100%] Built target ${target}\n" at)
  if(at LESS 0)
    message(FATAL_ERROR "the progress does not show target ${target}:\n${out}")
  endif()
endforeach()
string(FIND "${out}" "warning" at)
if(NOT at LESS 0)
  message(FATAL_ERROR "the progress shows lines that are not progress:\n${out}")
endif()
