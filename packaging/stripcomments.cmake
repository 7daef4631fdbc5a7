# Run by cpack before it builds the packages: drops the .comment and .note sections from the
# staged programs, as dh_strip does for Debian's own packages.
file(GLOB_RECURSE programs
    "${CPACK_TEMPORARY_DIRECTORY}/*/usr/games/vardis"
    "${CPACK_TEMPORARY_DIRECTORY}/*/usr/bin/vardis-relay")
foreach(program IN LISTS programs)
    execute_process(COMMAND strip --remove-section=.comment --remove-section=.note ${program}
        COMMAND_ERROR_IS_FATAL ANY)
endforeach()
