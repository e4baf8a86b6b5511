# Builds and runs the consumer the way a product would use the library:
#   MODE=cmake       install into a prefix, find_package from there
#   MODE=moved       install into one prefix, move it elsewhere, find_package from the new place
#   MODE=pkgconfig   install into a prefix, compile with the flags pkg-config gives
#   MODE=subproject  add the source tree to a product's build with add_subdirectory
# Expects BUILD_DIR, SOURCE_DIR (the tree), WORK_DIR, PACKAGE, QT_MAJOR, LIBDIR, LIBEXECDIR,
# CONSUMER_FLAGS and JOBS.
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
set(consumer_source ${SOURCE_DIR}/tests/package/consumer)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "failed (${result}): ${ARGN}\n${out}\n${err}")
  endif()
  message(STATUS "${out}${err}")
endfunction()

# Every header the package installs, in one header the consumer includes first.
function(write_all_headers prefix)
  set(include_dir ${prefix}/include/${PACKAGE})
  file(GLOB_RECURSE headers RELATIVE ${include_dir} ${include_dir}/*.h)
  list(LENGTH headers count)
  if(count LESS 10)
    message(FATAL_ERROR "only ${count} headers installed in ${include_dir}")
  endif()
  set(text "")
  foreach(header ${headers})
    string(APPEND text "#include \"${header}\"\n")
  endforeach()
  file(WRITE ${WORK_DIR}/AllHeaders.h "${text}")
endfunction()

function(check_layout prefix)
  foreach(file ${LIBDIR}/lib${PACKAGE}.so.1 ${LIBEXECDIR}/${PACKAGE}/NorvexStatistics
               ${LIBDIR}/cmake/${PACKAGE}/${PACKAGE}Config.cmake ${LIBDIR}/pkgconfig/${PACKAGE}.pc
               include/${PACKAGE}/NorvexTrackerExport.h)
    if(NOT EXISTS ${prefix}/${file})
      message(FATAL_ERROR "the install lacks ${file}")
    endif()
  endforeach()
  if(EXISTS ${prefix}/${LIBDIR}/NorvexStatistics OR EXISTS ${prefix}/bin/NorvexStatistics)
    message(FATAL_ERROR "the sender is installed outside libexec")
  endif()
endfunction()

# Cache documents of the consumer's tracker go to the work folder, not the user's.
set(consumer_env ${CMAKE_COMMAND} -E env XDG_CACHE_HOME=${WORK_DIR}/cache)

if(MODE STREQUAL "cmake" OR MODE STREQUAL "moved")
  set(prefix ${WORK_DIR}/prefix)
  run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
  check_layout(${prefix})
  if(MODE STREQUAL "moved")
    file(RENAME ${prefix} ${WORK_DIR}/moved)
    set(prefix ${WORK_DIR}/moved)
  endif()
  write_all_headers(${prefix})
  run(${CMAKE_COMMAND} -S ${consumer_source} -B ${WORK_DIR}/build
      -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_PREFIX_PATH=${prefix} -DNORVEX_PACKAGE=${PACKAGE}
      -DNORVEX_ALL_HEADERS=${WORK_DIR}/AllHeaders.h "-DCMAKE_CXX_FLAGS=${CONSUMER_FLAGS}")
  run(${CMAKE_COMMAND} --build ${WORK_DIR}/build)
  run(${consumer_env} ${WORK_DIR}/build/consumer
      ${prefix}/${LIBEXECDIR}/${PACKAGE}/NorvexStatistics ${prefix}/${LIBDIR}/lib${PACKAGE}.so.1)

elseif(MODE STREQUAL "pkgconfig")
  set(prefix ${WORK_DIR}/prefix)
  run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
  write_all_headers(${prefix})
  find_program(PKG_CONFIG pkg-config REQUIRED)
  set(pc ${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${prefix}/${LIBDIR}/pkgconfig ${PKG_CONFIG})
  execute_process(COMMAND ${pc} --cflags --libs ${PACKAGE}
                  OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE result)
  execute_process(COMMAND ${pc} --variable=libexecdir ${PACKAGE}
                  OUTPUT_VARIABLE libexec OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT result EQUAL 0 OR flags STREQUAL "")
    message(FATAL_ERROR "pkg-config does not know ${PACKAGE} in ${prefix}/${LIBDIR}/pkgconfig")
  endif()
  get_filename_component(libexec ${libexec} REALPATH)
  get_filename_component(expected ${prefix}/${LIBEXECDIR}/${PACKAGE} REALPATH)
  if(NOT libexec STREQUAL expected)
    message(FATAL_ERROR "pkg-config's libexecdir is ${libexec}, not ${expected}")
  endif()
  separate_arguments(flags UNIX_COMMAND "${flags}")
  separate_arguments(consumer_flags UNIX_COMMAND "${CONSUMER_FLAGS}")
  # Qt asks for position-independent code in what links it.
  run(c++ -std=c++17 -fPIC -Wall -Wextra -Werror ${consumer_flags}
      "-DNORVEX_ALL_HEADERS=\"${WORK_DIR}/AllHeaders.h\""
      ${consumer_source}/main.cpp -o ${WORK_DIR}/consumer ${flags} -ldl
      -Wl,-rpath,${prefix}/${LIBDIR})
  run(${consumer_env} ${WORK_DIR}/consumer
      ${prefix}/${LIBEXECDIR}/${PACKAGE}/NorvexStatistics ${prefix}/${LIBDIR}/lib${PACKAGE}.so.1)

elseif(MODE STREQUAL "subproject")
  run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/tests/package/subproject -B ${WORK_DIR}/build
      -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNORVEX_SOURCE_DIR=${SOURCE_DIR} -DNORVEX_QT_MAJOR=${QT_MAJOR}
      "-DCMAKE_CXX_FLAGS=${CONSUMER_FLAGS}")
  run(${CMAKE_COMMAND} --build ${WORK_DIR}/build -j ${JOBS})
  set(bin ${WORK_DIR}/build/norvex/bin)
  run(${consumer_env} ${WORK_DIR}/build/consumer ${bin}/NorvexStatistics ${bin}/lib${PACKAGE}.so.1)

else()
  message(FATAL_ERROR "unknown MODE '${MODE}'")
endif()
