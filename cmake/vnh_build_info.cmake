# Writes OUTPUT with the build's version text and short commit id. Run at every build;
# the file is rewritten only when they change, so nothing recompiles otherwise.
set(version "unknown")
set(commit "unknown")
find_package(Git QUIET)
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} -C ${SOURCE_DIR} describe --always --dirty --tags
                  OUTPUT_VARIABLE described RESULT_VARIABLE described_rc
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(described_rc EQUAL 0 AND described)
    set(version "${described}")
  endif()
  execute_process(COMMAND ${GIT_EXECUTABLE} -C ${SOURCE_DIR} rev-parse --short=9 HEAD
                  OUTPUT_VARIABLE short RESULT_VARIABLE short_rc
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(short_rc EQUAL 0 AND short)
    set(commit "${short}")
  endif()
endif()
set(content "#pragma once\n// Generated at build time.\n#define VNH_BUILD_VERSION \"${version}\"\n#define VNH_BUILD_COMMIT \"${commit}\"\n")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" previous)
else()
  set(previous "")
endif()
if(NOT previous STREQUAL content)
  file(WRITE "${OUTPUT}" "${content}")
endif()
