# ostrel_install_gzipped(<file> <destination>): installs <file> compressed, as
# Debian installs manual pages and changelogs: <destination>/<name>.gz, made by
# gzip -9n (no file name or time stamp inside, so the same text gives the same
# bytes).
function(ostrel_install_gzipped file destination)
    get_filename_component(name ${file} NAME)
    set(output ${CMAKE_CURRENT_BINARY_DIR}/${name}.gz)
    add_custom_command(OUTPUT ${output}
        COMMAND sh -c "gzip -9n -c \"$1\" > \"$2\"" - ${file} ${output}
        DEPENDS ${file}
        VERBATIM)
    add_custom_target(gzip-${name} ALL DEPENDS ${output})
    install(FILES ${output} DESTINATION ${destination})
endfunction()
