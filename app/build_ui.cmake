# Builds the web UI into OUT_DIR: `npm ci` when the npm tree is missing, then
# `npm run build` (type check and Vite) with the output directed there.
if(NOT EXISTS "${UI_DIR}/node_modules/vite")
  execute_process(COMMAND npm ci --no-audit --no-fund --loglevel=error
                  WORKING_DIRECTORY "${UI_DIR}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "npm ci failed in ${UI_DIR}")
  endif()
endif()
execute_process(COMMAND npm run --silent build -- --logLevel warn --outDir "${OUT_DIR}" --emptyOutDir
                WORKING_DIRECTORY "${UI_DIR}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the web UI build failed")
endif()
