# Runs the executable (through EMULATOR, if set) with INPUT as standard input
# and checks that it exits with status 0 and writes exactly EXPECTED.
#   cmake -DEXE=... -DINPUT=... -DEXPECTED=... -DWORK=... [-DEMULATOR=...] -P run_case.cmake
execute_process(
  COMMAND ${EMULATOR} ${EXE}
  INPUT_FILE ${INPUT}
  OUTPUT_FILE ${WORK}
  ERROR_VARIABLE err
  RESULT_VARIABLE rc
  TIMEOUT 60)
if(NOT rc STREQUAL "0")
  message(FATAL_ERROR "exit status ${rc}, stderr: ${err}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${WORK} ${EXPECTED} RESULT_VARIABLE differ)
if(differ)
  message(FATAL_ERROR "output of ${INPUT} differs from ${EXPECTED}")
endif()
