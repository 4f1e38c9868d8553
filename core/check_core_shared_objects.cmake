# Fails when the core names a C++ shared object (the C++ runtime, fmt, the
# time zone library): with the runtime linked in, such an object would
# bring a second runtime and the loader's work the static link saves.
#   cmake -DBINARY=<core> -P check_core_shared_objects.cmake
execute_process(COMMAND readelf -d "${BINARY}" OUTPUT_VARIABLE dynamic RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "readelf -d ${BINARY} failed")
endif()
string(REGEX MATCHALL "Shared library: \\[[^]]*\\]" needed "${dynamic}")
foreach(entry IN LISTS needed)
  if(entry MATCHES "libstdc\\+\\+|libgcc_s|libfmt|libdate")
    message(FATAL_ERROR "${BINARY} needs ${entry}; the core is to load no C++ shared object")
  endif()
endforeach()
