# The hardening every Debian package gets (dpkg-buildflags with
# hardening=+all), for every target of every build: the release build and its
# package, the test and sanitizer builds, the Windows programs. Set here once,
# for the C and C++ compilers (not the resource compiler).
#
#   stack protector    -fstack-protector-strong; mingw-w64 takes its runtime
#                      (libssp) from the same flag on the link line, statically
#                      there, so no DLL of it ships
#   format strings     -Wformat -Werror=format-security
#   fortified calls    -D_FORTIFY_SOURCE=2 (glibc): only where the code is
#                      optimised, which it needs, and not under the sanitizers,
#                      which check the same calls themselves
#   full RELRO         -Wl,-z,relro -Wl,-z,now (ELF): relocations done at
#                      start-up, then the tables made read-only
#   control flow       -fcf-protection (x86 ELF): indirect-branch targets marked
#
# Position-independent executables come from the compilers themselves (Debian's
# gcc and clang build PIE by default). Windows programs keep ASLR, high-entropy
# ASLR (x64) and DEP, which the mingw-w64 linker sets by default.
include_guard(GLOBAL)

option(OSTREL_HARDENING "Build with the stack protector, fortified calls and full RELRO" ON)
# Whether a build carries all of it (the hardening test reads it): not a debug
# or sanitizer build of a glibc system, which goes without fortified calls.
set(OSTREL_HARDENING_COMPLETE ${OSTREL_HARDENING})
if(NOT OSTREL_HARDENING)
    return()
endif()

set(ostrel_c_cxx $<COMPILE_LANGUAGE:C,CXX>)
add_compile_options(
    $<${ostrel_c_cxx}:-fstack-protector-strong>
    $<${ostrel_c_cxx}:-Wformat>
    $<${ostrel_c_cxx}:-Werror=format-security>
)
add_link_options(-fstack-protector-strong)

if(NOT WIN32)
    add_link_options(LINKER:-z,relro LINKER:-z,now)
    if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64|i.86|x86)$")
        add_compile_options($<${ostrel_c_cxx}:-fcf-protection>)
    endif()
    if(NOT CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo|MinSizeRel)$")
        set(OSTREL_HARDENING_COMPLETE OFF)
    endif()
    if("${CMAKE_C_FLAGS} ${CMAKE_CXX_FLAGS}" MATCHES "-fsanitize=")
        set(OSTREL_HARDENING_COMPLETE OFF)
    else()
        set(ostrel_optimised $<AND:${ostrel_c_cxx},$<CONFIG:Release,RelWithDebInfo,MinSizeRel>>)
        # -U first: some compilers define their own level already.
        add_compile_options($<${ostrel_optimised}:-U_FORTIFY_SOURCE> $<${ostrel_optimised}:-D_FORTIFY_SOURCE=2>)
    endif()
endif()
