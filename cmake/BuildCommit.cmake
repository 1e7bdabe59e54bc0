# Run at every build (cmake -P): writes the build revision source, touching
# it only when the revision changed so that nothing rebuilds needlessly.
# In: SOURCE_DIR, OUTPUT.
execute_process(
  COMMAND git -C "${SOURCE_DIR}" rev-parse HEAD
  OUTPUT_VARIABLE head
  RESULT_VARIABLE rc
  ERROR_QUIET
  OUTPUT_STRIP_TRAILING_WHITESPACE)
if(rc EQUAL 0 AND head MATCHES "^[0-9a-f]+$")
  string(SUBSTRING "${head}" 0 7 commit)
else()
  set(commit "unknown")
endif()
set(content "// Generated at build time.\nextern const char* const kBuildCommit;\nconst char* const kBuildCommit = \"${commit}\";\n")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
else()
  set(old "")
endif()
if(NOT old STREQUAL content)
  file(WRITE "${OUTPUT}" "${content}")
endif()
