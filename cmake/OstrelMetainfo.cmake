# The AppStream metainfo from its template: the homepage and the screenshot's
# address go in only when given, so that nothing shipped points at an address
# the project does not own. Each must be an http(s) address; the XML's special
# characters are escaped.
#
# In a build: ostrel_write_metainfo(TEMPLATE OUTPUT HOMEPAGE SCREENSHOT).
# As a script, for checks of either case:
#   cmake -DTEMPLATE=... -DOUTPUT=... [-DHOMEPAGE=...] [-DSCREENSHOT=...] -P OstrelMetainfo.cmake

# A script runs with today's policies, as the build does.
if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
    cmake_policy(VERSION 3.25)
endif()

function(ostrel_metainfo_address variable address)
    if(NOT address MATCHES "^https?://[^ \t\r\n]+$")
        message(FATAL_ERROR "${variable}: not an http or https address: '${address}'")
    endif()
    string(REPLACE "&" "&amp;" address "${address}")
    string(REPLACE "<" "&lt;" address "${address}")
    string(REPLACE ">" "&gt;" address "${address}")
    set(escaped "${address}" PARENT_SCOPE)
endfunction()

function(ostrel_write_metainfo template output homepage screenshot)
    set(OSTREL_METAINFO_ADDRESSES "")
    if(NOT homepage STREQUAL "")
        ostrel_metainfo_address(OSTREL_HOMEPAGE_URL "${homepage}")
        string(APPEND OSTREL_METAINFO_ADDRESSES "  <url type=\"homepage\">${escaped}</url>\n")
    endif()
    if(NOT screenshot STREQUAL "")
        ostrel_metainfo_address(OSTREL_SCREENSHOT_URL "${screenshot}")
        string(APPEND OSTREL_METAINFO_ADDRESSES
            "  <screenshots>\n"
            "    <screenshot type=\"default\">\n"
            "      <caption>The window after reading the device's inputs</caption>\n"
            "      <image>${escaped}</image>\n"
            "    </screenshot>\n"
            "  </screenshots>\n")
    endif()
    configure_file("${template}" "${output}" @ONLY)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
    ostrel_write_metainfo("${TEMPLATE}" "${OUTPUT}" "${HOMEPAGE}" "${SCREENSHOT}")
endif()
