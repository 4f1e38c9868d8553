# Fails when the core names any shared object: it is linked whole from
# archives, so that its start maps and binds nothing but itself, and the
# verified bytes are all the code it runs.
#   cmake -DBINARY=<core> -P check_core_shared_objects.cmake
execute_process(COMMAND readelf -d "${BINARY}" OUTPUT_VARIABLE dynamic RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "readelf -d ${BINARY} failed")
endif()
string(REGEX MATCHALL "Shared library: \\[[^]]*\\]" needed "${dynamic}")
if(needed)
  message(FATAL_ERROR "${BINARY} needs ${needed}; the core is to load no shared object")
endif()
