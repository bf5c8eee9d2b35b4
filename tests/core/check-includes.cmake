# Fails when a source of the core or of the SCPI layer includes anything but the
# C++ standard library and the core's own, the SCPI layer's, the device
# boundary's and the platform layer's headers: no toolkit, no socket and no
# operating-system header may reach the commands or the instrument.
#   cmake -DSOURCE_DIR=<repo> -P check-includes.cmake
cmake_minimum_required(VERSION 3.25)
set(standard
    algorithm any array atomic bit bitset cassert cctype cerrno charconv chrono cinttypes climits
    cmath compare concepts cstddef cstdint cstdio cstdlib cstring ctime deque exception expected
    filesystem format functional initializer_list iomanip ios iosfwd iostream istream iterator limits
    list map memory mutex new numeric optional ostream random ranges ratio set source_location span
    sstream stdexcept stop_token string string_view system_error thread tuple type_traits typeinfo
    unordered_map unordered_set utility variant vector version)
file(GLOB own RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/core/*.h ${SOURCE_DIR}/scpi/*.h ${SOURCE_DIR}/device/*.h
    ${SOURCE_DIR}/platform/*.h)
set(allowed_headers "")
foreach(header IN LISTS own)
    get_filename_component(name ${header} NAME)
    list(APPEND allowed_headers ${name})
endforeach()

file(GLOB sources ${SOURCE_DIR}/core/*.h ${SOURCE_DIR}/core/*.cpp ${SOURCE_DIR}/scpi/*.h ${SOURCE_DIR}/scpi/*.cpp
    ${SOURCE_DIR}/device/*.h ${SOURCE_DIR}/platform/*.h)
set(faults "")
foreach(source IN LISTS sources)
    file(STRINGS ${source} lines REGEX "^[ \t]*#[ \t]*include")
    foreach(line IN LISTS lines)
        if(line MATCHES "<([^>]+)>")
            set(name ${CMAKE_MATCH_1})
            # The device boundary is C: it may use the C standard's fixed-size types.
            if(NOT name IN_LIST standard AND NOT (source MATCHES "/device/" AND name STREQUAL "stdint.h"))
                list(APPEND faults "${source}: <${name}>")
            endif()
        elseif(line MATCHES "\"([^\"]+)\"")
            if(NOT CMAKE_MATCH_1 IN_LIST allowed_headers)
                list(APPEND faults "${source}: \"${CMAKE_MATCH_1}\"")
            endif()
        endif()
    endforeach()
endforeach()
if(faults)
    list(JOIN faults "\n  " text)
    message(FATAL_ERROR "includes outside the standard library and the core's own headers:\n  ${text}")
endif()
list(LENGTH sources count)
message(STATUS "${count} files of core/, scpi/, device/ and platform/ headers include only the standard library and each other")
