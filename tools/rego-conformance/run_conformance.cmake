# Runs the conformance suite when it is present; exit code 77 tells CTest to skip.
if(NOT EXISTS "${SUITE}")
  message("conformance suite not found at ${SUITE}: skipping")
  cmake_language(EXIT 77)
endif()
execute_process(COMMAND "${RUNNER}" --known-failures "${KNOWN}" "${SUITE}"
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "conformance: unexpected failures or fixed known failures (exit ${rc})")
endif()
