# Reads the import table of every program and of the simulated KavroUSB.dll in
# the build tree and fails when one names a DLL that is not Windows' own: the
# compiler's runtime (libstdc++, libgcc, winpthreads) must be linked in.
#   cmake -DOBJDUMP=... -DBUILD_DIR=... -P ImportTable.cmake
cmake_minimum_required(VERSION 3.25) # symbolic links are not followed
# The build tree less the Wine prefixes, the package check's among them
# (Windows programs of their own, and a drive Z: that is a link to /).
file(GLOB children LIST_DIRECTORIES true "${BUILD_DIR}/*")
list(FILTER children EXCLUDE REGEX "/(wineprefix[^/]*|package-test|CMakeFiles)$")
set(programs "")
foreach(child IN LISTS children)
    if(IS_DIRECTORY "${child}")
        file(GLOB_RECURSE found LIST_DIRECTORIES false "${child}/*.exe")
    else()
        set(found "")
        if(child MATCHES "\\.exe$")
            set(found "${child}")
        endif()
    endif()
    list(APPEND programs ${found})
endforeach()
set(files ${programs} "${BUILD_DIR}/bin/KavroUSB.dll")
list(LENGTH programs count)
if(count EQUAL 0 OR NOT EXISTS "${BUILD_DIR}/bin/KavroUSB.dll")
    message(FATAL_ERROR "nothing to check: build first (${count} programs found)")
endif()

# The system's DLLs a program of this kind may name, in lower case.
set(windows_dlls
    kernel32.dll user32.dll gdi32.dll comctl32.dll comdlg32.dll advapi32.dll shell32.dll
    shlwapi.dll ole32.dll oleaut32.dll uxtheme.dll winmm.dll msvcrt.dll ucrtbase.dll
    dwmapi.dll shcore.dll version.dll imm32.dll oleacc.dll
    ws2_32.dll mswsock.dll # Winsock, for ostreltest-cli's serve
    iphlpapi.dll) # serve's interface addresses (GetAdaptersAddresses), for the web page and mDNS

set(failures 0)
foreach(file IN LISTS files)
    execute_process(COMMAND ${OBJDUMP} -p ${file} OUTPUT_VARIABLE dump RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
        message(SEND_ERROR "${file}: ${OBJDUMP} failed")
        math(EXPR failures "${failures} + 1")
        continue()
    endif()
    string(REGEX MATCHALL "DLL Name: [^\n]+" lines "${dump}")
    set(names "")
    foreach(line IN LISTS lines)
        string(REGEX REPLACE "DLL Name: " "" name "${line}")
        string(STRIP "${name}" name)
        list(APPEND names ${name})
        string(TOLOWER "${name}" lower)
        if(NOT lower IN_LIST windows_dlls AND NOT lower MATCHES "^api-ms-win-")
            message(SEND_ERROR "${file} imports ${name}, which is not a DLL of Windows")
            math(EXPR failures "${failures} + 1")
        endif()
    endforeach()
    file(RELATIVE_PATH shown "${BUILD_DIR}" "${file}")
    list(JOIN names ", " names)
    message(STATUS "${shown}: ${names}")
endforeach()
list(LENGTH files checked)
if(failures GREATER 0)
    message(FATAL_ERROR "${failures} import(s) of a DLL that is not Windows' own")
endif()
message(STATUS "${checked} files import only Windows' own DLLs")
