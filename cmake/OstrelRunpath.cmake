# The search path that a program which loads the device library carries.
#
# Such a program finds the library beside itself, so in the build tree its
# RUNPATH is exactly "$ORIGIN": never an empty or a relative entry, which the
# loader resolves against the working directory and so would load a library
# planted there. CMake's build RPATH cannot be used as it is: for a target that
# is also installed, CMake ends it with a ":" (room to rewrite it at
# installation), and that empty entry means the working directory. So the
# program is built with its installation's search path, "$ORIGIN", which CMake
# writes as it is; installing it removes that (ostrel_install_program).

# Gives the program RUNPATH "$ORIGIN" in the build tree.
function(ostrel_runpath_beside_program target)
    if(WIN32)
        return()
    endif()
    set_target_properties(${target} PROPERTIES
        BUILD_WITH_INSTALL_RPATH ON
        INSTALL_RPATH "$ORIGIN"
    )
    target_link_options(${target} PRIVATE -Wl,--enable-new-dtags)
endfunction()

# Installs a program into bin/ without the search path of the build tree: its
# libraries come from the system, and the device library is looked for in the
# program's folder by the program itself, then by the system's ordinary search.
function(ostrel_install_program target)
    install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    if(NOT WIN32)
        install(CODE "file(RPATH_REMOVE FILE \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/$<TARGET_FILE_NAME:${target}>\")")
    endif()
endfunction()
