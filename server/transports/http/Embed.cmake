# Writes OUTPUT, a C++ source that holds each of FILES (a ;-list of paths in
# SOURCE_DIR) as a byte array, and PageFiles(), their table by URL path
# ("/index.html"). Run at build time (cmake -P) whenever a file changes; the
# output depends only on the files' bytes and names, so it is the same on
# every machine and every run.
cmake_minimum_required(VERSION 3.20)
set(body "// Written by Embed.cmake from server/transports/http/page/: do not edit.\n")
string(APPEND body "#include \"PageFiles.h\"\n\nnamespace server::web {\nnamespace {\n\n")
set(table "")
set(index 0)
foreach(name IN LISTS FILES)
    file(READ ${SOURCE_DIR}/${name} hex HEX)
    string(LENGTH "${hex}" digits)
    math(EXPR bytes "${digits} / 2")
    # Sixteen bytes a line, each as '\xNN'.
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," hex "${hex}")
    string(REPEAT "'[^']+'," 16 line)
    string(REGEX REPLACE "(${line})" "\\1\n    " hex "${hex}")
    string(APPEND body "// ${name}, ${bytes} bytes\nconst char File${index}[] = {\n    ${hex}'\\0'};\n\n")
    string(APPEND table "        {\"/${name}\", std::string_view(File${index}, ${bytes})},\n")
    math(EXPR index "${index} + 1")
endforeach()
string(APPEND body "} // namespace\n\nconst std::map<std::string_view, std::string_view> &PageFiles()\n{\n")
string(APPEND body "    static const std::map<std::string_view, std::string_view> files{\n${table}    };\n    return files;\n}\n\n")
string(APPEND body "} // namespace server::web\n")
file(WRITE ${OUTPUT}.new "${body}")
file(COPY_FILE ${OUTPUT}.new ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.new)
