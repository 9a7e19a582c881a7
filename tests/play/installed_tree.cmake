# The installed tree, used where it was not installed: installs the build
# into a fresh prefix, moves the prefix elsewhere, and plays a recording
# with the moved urvo-play, which must find its libraries and modules
# beside itself and deliver what the build tree's player delivers.
#   -DMODE=setup|play|cleanup -DBUILD=<build dir> -DWORK=<scratch dir>
#   play also: -DPLAYER=<build tree urvo-play> -DRECORDING=<file>
cmake_minimum_required(VERSION 3.25)

set(installed ${WORK}/installed)
set(moved ${WORK}/moved)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    list(JOIN ARGN " " cmd)
    message(FATAL_ERROR "${cmd}: exit ${rc}\n${out}${err}")
  endif()
  set(run_out "${out}" PARENT_SCOPE)
endfunction()

if(MODE STREQUAL "setup")
  file(REMOVE_RECURSE ${WORK})
  run(${CMAKE_COMMAND} --install ${BUILD} --prefix ${installed})
  foreach(f bin/urvo-play bin/urvo-write bin/urvo-probe lib/liburvo_framework.so lib/libOmbrix.so lib/libTavelin.so
            lib/libParvune.so lib/libSorrelin.so lib/libMistrava.so)
    if(NOT EXISTS ${installed}/${f})
      message(FATAL_ERROR "the install leaves out ${f}")
    endif()
  endforeach()
  # Nothing may point back into the build: only paths relative to the file.
  foreach(f bin/urvo-play lib/libTavelin.so)
    run(readelf -d ${installed}/${f})
    if(NOT run_out MATCHES "R(UN)?PATH[^\n]*\\[\\$ORIGIN" OR run_out MATCHES "${BUILD}")
      message(FATAL_ERROR "${f} has no run path relative to itself:\n${run_out}")
    endif()
  endforeach()
  file(RENAME ${installed} ${moved})
elseif(MODE STREQUAL "play")
  run(${moved}/bin/urvo-play -q -f yv12 -o ${WORK}/installed.yuv ${RECORDING})
  run(${PLAYER} -q -f yv12 -o ${WORK}/build.yuv ${RECORDING})
  file(SIZE ${WORK}/build.yuv size)
  if(size EQUAL 0)
    message(FATAL_ERROR "the build tree's player wrote no pictures")
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${WORK}/installed.yuv ${WORK}/build.yuv RESULT_VARIABLE differ)
  if(NOT differ EQUAL 0)
    message(FATAL_ERROR "the installed player's pictures differ from the build tree player's")
  endif()
  # The probe needs the framework library too.
  run(${moved}/bin/urvo-probe --json ${RECORDING})
elseif(MODE STREQUAL "cleanup")
  file(REMOVE_RECURSE ${WORK})
else()
  message(FATAL_ERROR "MODE must be setup, play or cleanup")
endif()
