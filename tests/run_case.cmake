# SPDX-License-Identifier: MIT
# Runs the executable (through EMULATOR, if set) with INPUT as standard input
# and OUTPUT (default WORK) as standard output, then checks the exit status
# (default 0), standard error against STDERR_REGEX (default: empty) and, when
# EXPECTED is given, that the output is exactly EXPECTED.
#   cmake -DEXE=... -DINPUT=... [-DEXPECTED=... -DWORK=...] [-DOUTPUT=...]
#         [-DSTATUS=...] [-DSTDERR_REGEX=...] [-DEMULATOR=...] -P run_case.cmake
if(NOT DEFINED OUTPUT)
  set(OUTPUT ${WORK})
endif()
if(NOT DEFINED STATUS)
  set(STATUS 0)
endif()
if(NOT DEFINED STDERR_REGEX)
  set(STDERR_REGEX "^$")
endif()
execute_process(
  COMMAND ${EMULATOR} ${EXE}
  INPUT_FILE ${INPUT}
  OUTPUT_FILE ${OUTPUT}
  ERROR_VARIABLE err
  RESULT_VARIABLE rc
  TIMEOUT 60)
if(NOT rc STREQUAL STATUS)
  message(FATAL_ERROR "exit status ${rc}, not ${STATUS}; stderr: ${err}")
endif()
if(NOT err MATCHES "${STDERR_REGEX}")
  message(FATAL_ERROR "stderr '${err}' does not match '${STDERR_REGEX}'")
endif()
if(DEFINED EXPECTED)
  execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${OUTPUT} ${EXPECTED}
                  RESULT_VARIABLE differ)
  if(differ)
    message(FATAL_ERROR "output of ${INPUT} differs from ${EXPECTED}")
  endif()
endif()
