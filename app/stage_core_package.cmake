# Stages the core program without its debug information (that stays in the
# build tree), writes its manifest and the trusted pin of exactly the staged
# bytes. Run by the build (cmake -P).
file(MAKE_DIRECTORY "${STAGE_DIR}")
set(staged "${STAGE_DIR}/kiv-core-mail")
file(READ "${CORE_INPUT}" magic LIMIT 4 HEX)
if(magic STREQUAL "7f454c46")
  execute_process(COMMAND objcopy --strip-debug "${CORE_INPUT}" "${staged}.tmp"
                  RESULT_VARIABLE strip_rc ERROR_VARIABLE strip_error)
  if(NOT strip_rc EQUAL 0)
    message(FATAL_ERROR "objcopy --strip-debug failed: ${strip_error}")
  endif()
else()
  # The stand-in file of a tree without the core program.
  file(COPY_FILE "${CORE_INPUT}" "${staged}.tmp")
endif()
file(COPY_FILE "${staged}.tmp" "${staged}" ONLY_IF_DIFFERENT)
file(REMOVE "${staged}.tmp")
file(SIZE "${staged}" core_bytes)
file(SHA256 "${staged}" core_sha256)

set(contract "product-stdio/v2")
set(profile "mail")
set(pack_id "kiv.mail.bootstrap")
set(pack_version "7")
set(tool_contract "product-host-tools/v2")
set(binary_name "kiv-core-mail")

set(pack "{}")
string(JSON pack SET "${pack}" profile "\"${profile}\"")
string(JSON pack SET "${pack}" pack_id "\"${pack_id}\"")
string(JSON pack SET "${pack}" version "\"${pack_version}\"")
string(JSON pack SET "${pack}" content_sha256 "\"${PACK_SHA256}\"")
string(JSON pack SET "${pack}" core_contract "\"${contract}\"")
string(JSON pack SET "${pack}" tool_contract "\"${tool_contract}\"")
set(binding "{}")
string(JSON binding SET "${binding}" contract "\"${contract}\"")
string(JSON binding SET "${binding}" profile "\"${profile}\"")
string(JSON binding SET "${binding}" pack "${pack}")
set(binary "{}")
string(JSON binary SET "${binary}" name "\"${binary_name}\"")
string(JSON binary SET "${binary}" bytes "${core_bytes}")
string(JSON binary SET "${binary}" sha256 "\"${core_sha256}\"")
set(manifest "{}")
string(JSON manifest SET "${manifest}" core_commit "\"${CORE_COMMIT}\"")
string(JSON manifest SET "${manifest}" binary "${binary}")
string(JSON manifest SET "${manifest}" binding "${binding}")
file(WRITE "${STAGE_DIR}/core-manifest.json.tmp" "${manifest}\n")
file(COPY_FILE "${STAGE_DIR}/core-manifest.json.tmp" "${STAGE_DIR}/core-manifest.json"
     ONLY_IF_DIFFERENT)
file(REMOVE "${STAGE_DIR}/core-manifest.json.tmp")

file(WRITE "${PIN_CPP}.tmp" "// Written by the build from the staged core program.
#include \"app/core_pin.h\"

namespace kiv::app {

const ai::TrustedCorePin& trusted_core_pin() {
  static const ai::TrustedCorePin pin{
      \"${CORE_COMMIT}\", \"${binary_name}\", ${core_bytes}u, \"${core_sha256}\",
      \"${contract}\", \"${profile}\", \"${profile}\", \"${pack_id}\", \"${pack_version}\",
      \"${PACK_SHA256}\", \"${contract}\", \"${tool_contract}\"};
  return pin;
}

}  // namespace kiv::app
")
file(COPY_FILE "${PIN_CPP}.tmp" "${PIN_CPP}" ONLY_IF_DIFFERENT)
file(REMOVE "${PIN_CPP}.tmp")
