# Writes korvid_version.h: the project version, followed by what `git describe` says when the
# sources are a git checkout. Run at every build; the header changes only when the text does,
# so an unchanged version rebuilds nothing.
#   -DSOURCE_DIR=... -DOUTPUT=... -DPROJECT_VERSION=...
set(version "${PROJECT_VERSION}")
find_program(GIT git)
if(GIT AND EXISTS "${SOURCE_DIR}/.git")
  execute_process(COMMAND "${GIT}" -C "${SOURCE_DIR}" describe --always --dirty --tags
                  OUTPUT_VARIABLE described OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE failed ERROR_QUIET)
  if(NOT failed AND described)
    set(version "${version}+git.${described}")
  endif()
endif()
set(text "// Generated at build time by cmake/korvid_version.cmake.\n#pragma once\n#define KORVID_VERSION \"${version}\"\n")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
endif()
if(NOT "${old}" STREQUAL "${text}")
  file(WRITE "${OUTPUT}" "${text}")
endif()
