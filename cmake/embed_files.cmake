# Writes a C++ source holding the given files as byte arrays, so the program
# needs no file access for its pictures and fonts.
#   cmake -DOUTPUT=<file.cpp> -DFILES="<path>;<path>..." -P embed_files.cmake
set(body "// Generated from the files under assets/; do not edit.\n#include \"ui/assets/embedded.hpp\"\n\nnamespace ui::assets {\nnamespace {\n")
set(table "")
set(index 0)
foreach(path IN LISTS FILES)
    get_filename_component(name "${path}" NAME)
    file(READ "${path}" hex HEX)
    string(LENGTH "${hex}" hex_length)
    math(EXPR size "${hex_length} / 2")
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
    # Keep lines short enough for every compiler and editor.
    string(REGEX REPLACE "((0x..,){32})" "\\1\n" bytes "${bytes}")
    string(APPEND body "const unsigned char file_${index}[${size}] = {\n${bytes}\n};\n")
    string(APPEND table "    {\"${name}\", {file_${index}, ${size}}},\n")
    math(EXPR index "${index} + 1")
endforeach()
string(APPEND body "}  // namespace\n\nconst std::array<EmbeddedFile, ${index}> embedded_files{{\n${table}}};\n\n")
string(APPEND body "std::span<const EmbeddedFile> all_files() { return embedded_files; }\n\n}  // namespace ui::assets\n")
file(WRITE "${OUTPUT}.tmp" "${body}")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
