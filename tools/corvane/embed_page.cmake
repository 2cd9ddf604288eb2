# Writes a C++ source that holds the file INPUT as the character array NAME (namespace
# corvane::tool) in a raw string literal. Run as: cmake -DINPUT=... -DOUTPUT=... -DNAME=... -P
file(READ "${INPUT}" content)
set(delimiter "corvane_page")
string(FIND "${content}" ")${delimiter}\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${INPUT} contains the raw-string delimiter )${delimiter}\"")
endif()
get_filename_component(source "${INPUT}" NAME)
file(WRITE "${OUTPUT}.tmp"
  "// Generated from ${source} at build time; edit that file instead.\n"
  "#include \"view_page.hpp\"\n\n"
  "namespace corvane::tool {\n\n"
  "extern const char ${NAME}[] = R\"${delimiter}(${content})${delimiter}\";\n\n"
  "}  // namespace corvane::tool\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
