# Runs the conformance suite when it is present; CTest reads the "not found" line as a skip.
if(NOT EXISTS "${SUITE}")
  message("conformance suite not found at ${SUITE}: skipping")
  return()
endif()
execute_process(COMMAND "${RUNNER}" --known-failures "${KNOWN}" "${SUITE}"
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "conformance: unexpected failures or fixed known failures (exit ${rc})")
endif()
