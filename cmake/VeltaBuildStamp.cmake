# Run at every build (cmake -P): writes the commit and date the build was made from into
# OUTPUT, touching it only when the commit or its state changed, so a build after a
# commit shows that commit and an unchanged tree rebuilds nothing.
# Inputs: SOURCE_DIR, OUTPUT, GIT (may be empty).
set(commit "")
set(stamp_date "")
if(GIT AND EXISTS "${SOURCE_DIR}/.git")
  execute_process(COMMAND "${GIT}" rev-parse --short HEAD WORKING_DIRECTORY "${SOURCE_DIR}"
    OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE git_failed)
  if(git_failed)
    set(commit "")
  else()
    execute_process(COMMAND "${GIT}" status --porcelain --untracked-files=no
      WORKING_DIRECTORY "${SOURCE_DIR}" OUTPUT_VARIABLE changes ERROR_QUIET)
    if(NOT changes STREQUAL "")
      string(APPEND commit "+cambios")
    endif()
  endif()
endif()

set(key "// ${commit}\n")
if(EXISTS "${OUTPUT}")
  file(STRINGS "${OUTPUT}" first LIMIT_COUNT 1)
  if("${first}\n" STREQUAL "${key}")
    return()
  endif()
endif()
if(NOT commit STREQUAL "")
  string(TIMESTAMP stamp_date "%d/%m/%Y %H:%M")
endif()
file(WRITE "${OUTPUT}.tmp" "${key}// Written at build time by cmake/VeltaBuildStamp.cmake.\n#pragma once\n"
  "#define VELTA_BUILD_COMMIT \"${commit}\"\n#define VELTA_BUILD_DATE \"${stamp_date}\"\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
