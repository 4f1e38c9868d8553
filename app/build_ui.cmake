# Builds the web UI into OUT_DIR: `npm ci` when the npm tree is missing or
# lacks a package that package.json names (a dependency added since the tree
# was installed), then `npm run build` (type check and Vite) with the output
# directed there.

# True in `out` when every dependency of package.json has its directory.
function(kiv_ui_tree_complete out)
  file(READ "${UI_DIR}/package.json" manifest)
  set(complete TRUE)
  foreach(group dependencies devDependencies)
    string(JSON count ERROR_VARIABLE missing LENGTH "${manifest}" ${group})
    if(missing)
      continue()
    endif()
    if(count GREATER 0)
      math(EXPR last "${count} - 1")
      foreach(i RANGE ${last})
        string(JSON name MEMBER "${manifest}" ${group} ${i})
        if(NOT EXISTS "${UI_DIR}/node_modules/${name}/package.json")
          set(complete FALSE)
        endif()
      endforeach()
    endif()
  endforeach()
  set(${out} ${complete} PARENT_SCOPE)
endfunction()

kiv_ui_tree_complete(complete)
if(NOT complete)
  # Both build trees of a checkout may get here at once; one installs.
  string(SHA1 tree_id "${UI_DIR}")
  file(LOCK "/tmp/kiv-ui-npm-${tree_id}.lock" GUARD PROCESS TIMEOUT 900)
  kiv_ui_tree_complete(complete)
  if(NOT complete)
    execute_process(COMMAND npm ci --no-audit --no-fund --loglevel=error
                    WORKING_DIRECTORY "${UI_DIR}" RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "npm ci failed in ${UI_DIR}")
    endif()
  endif()
endif()
execute_process(COMMAND npm run --silent build -- --logLevel warn --outDir "${OUT_DIR}" --emptyOutDir
                WORKING_DIRECTORY "${UI_DIR}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the web UI build failed")
endif()
