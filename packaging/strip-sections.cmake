# Run by CPack once it has installed and stripped the files to package
# (CPACK_STRIP_FILES) and before it packs them: removes from every ELF file the
# sections that strip keeps and nothing reads at run time, .comment (the names
# and versions of the compilers) and .note, as Debian's own packaging does.
file(GLOB_RECURSE files LIST_DIRECTORIES false "${CPACK_TEMPORARY_DIRECTORY}/*")
foreach(file IN LISTS files)
    if(IS_SYMLINK "${file}")
        continue()
    endif()
    file(READ "${file}" magic LIMIT 4 HEX)
    if(magic STREQUAL "7f454c46")
        execute_process(
            COMMAND "${CPACK_OSTREL_OBJCOPY}" --remove-section=.comment --remove-section=.note "${file}"
            RESULT_VARIABLE result)
        if(NOT result EQUAL 0)
            message(FATAL_ERROR "could not remove .comment and .note from ${file}")
        endif()
    endif()
endforeach()
