# What the Windows build adds around its targets: Wine as the way to run them
# here, a test helper over it, paths as Windows programs see them, and the
# header-only test framework.

if(CMAKE_CROSSCOMPILING AND NOT CMAKE_CROSSCOMPILING_EMULATOR)
    if(CMAKE_SIZEOF_VOID_P EQUAL 4)
        set(OSTREL_WINEARCH win32)
    else()
        set(OSTREL_WINEARCH win64)
    endif()
    # Programs that make windows run through this prefix, one X server at a
    # time; tests put ${OSTREL_WINE_RUN} first.
    set(OSTREL_WINE_RUN ${CMAKE_SOURCE_DIR}/tests/win32/wine/run ${CMAKE_BINARY_DIR}/wineprefix ${OSTREL_WINEARCH})
    # Console programs run through a prefix of their own, side by side, with a
    # server kept running through the tests (the fixture wine_console). Every
    # test whose command is an executable target runs through this; CMake
    # applies it by itself.
    set(OSTREL_WINE_CONSOLE_RUN ${CMAKE_SOURCE_DIR}/tests/win32/wine/run ${CMAKE_BINARY_DIR}/wineprefix-console
        ${OSTREL_WINEARCH})
    set(CMAKE_CROSSCOMPILING_EMULATOR ${OSTREL_WINE_CONSOLE_RUN})
    # A test command that starts the build's programs under Wine itself (a
    # script given ${OSTREL_WINE_CONSOLE_RUN}) puts this first: it runs where
    # this machine runs the build's programs, and is skipped elsewhere.
    set(OSTREL_WINE_NEEDED ${CMAKE_SOURCE_DIR}/tests/win32/wine/loader ${OSTREL_WINEARCH} --)
    # Where this machine runs no 32-bit code (tests/win32/wine/loader), the tests
    # that need it are skipped; CTest says why after its list of them.
    file(WRITE ${CMAKE_BINARY_DIR}/CTestCustom.cmake
        "set(CTEST_CUSTOM_POST_TEST \"${CMAKE_SOURCE_DIR}/tests/win32/wine/loader --why\")\n")
else()
    set(OSTREL_WINE_RUN ${CMAKE_CROSSCOMPILING_EMULATOR})
    set(OSTREL_WINE_CONSOLE_RUN ${CMAKE_CROSSCOMPILING_EMULATOR})
    set(OSTREL_WINE_NEEDED "")
endif()

# ostrel_wine_skips(): every test of the calling folder that ends with status
# 77 is reported as skipped, not failed: the status with which
# tests/win32/wine/loader, and tests/win32/wine/run through it, end a run of code that this
# machine does not run. Called at the end of each folder of Windows tests.
function(ostrel_wine_skips)
    get_property(tests DIRECTORY PROPERTY TESTS)
    if(tests)
        set_tests_properties(${tests} PROPERTIES SKIP_RETURN_CODE 77)
    endif()
endfunction()

# ostrel_add_windows_test(NAME name COMMAND target [args...] [DISPLAY])
# A test of a Windows executable target, under Wine when cross-compiling.
# DISPLAY runs it in a virtual X server of its own (tests/desktop/xvfb-session.sh),
# without a window manager, for tests that make windows; the others are
# console programs, in the console prefix.
function(ostrel_add_windows_test)
    cmake_parse_arguments(PARSE_ARGV 0 arg "DISPLAY" "NAME" "COMMAND")
    list(POP_FRONT arg_COMMAND target)
    if(arg_DISPLAY)
        add_test(NAME ${arg_NAME}
            COMMAND ${CMAKE_SOURCE_DIR}/tests/desktop/xvfb-session.sh ${OSTREL_WINE_RUN} $<TARGET_FILE:${target}> ${arg_COMMAND})
    else()
        add_test(NAME ${arg_NAME} COMMAND ${target} ${arg_COMMAND})
        set_tests_properties(${arg_NAME} PROPERTIES FIXTURES_REQUIRED wine_console)
    endif()
    set_property(TEST ${arg_NAME} APPEND PROPERTY LABELS windows)
endfunction()

# ostrel_windows_path(<variable> <path>): the path as a Windows program under
# Wine names it (Z: is the Linux root), for paths compiled into test programs.
# ${OSTREL_WINE_DRIVE} goes before a generator expression's path.
if(CMAKE_CROSSCOMPILING)
    set(OSTREL_WINE_DRIVE Z:)
else()
    set(OSTREL_WINE_DRIVE "")
endif()
function(ostrel_windows_path variable path)
    set(${variable} "${OSTREL_WINE_DRIVE}${path}" PARENT_SCOPE)
endfunction()

# doctest is header-only. Its Debian package's CMake files name /usr/include,
# which must not reach a mingw build (glibc's headers are there), so the
# header's own folder is offered alone, under the usual <doctest/doctest.h>.
if(NOT TARGET doctest::doctest)
    find_path(OSTREL_DOCTEST_DIR doctest/doctest.h PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH REQUIRED)
    set(OSTREL_DOCTEST_INCLUDE ${CMAKE_BINARY_DIR}/doctest-include)
    file(MAKE_DIRECTORY ${OSTREL_DOCTEST_INCLUDE})
    file(CREATE_LINK ${OSTREL_DOCTEST_DIR}/doctest ${OSTREL_DOCTEST_INCLUDE}/doctest SYMBOLIC)
    add_library(doctest::doctest INTERFACE IMPORTED GLOBAL)
    target_include_directories(doctest::doctest SYSTEM INTERFACE ${OSTREL_DOCTEST_INCLUDE})
endif()
