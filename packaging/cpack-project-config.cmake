# Read by cpack for each generator. A Debian package's synopsis is the first
# line of its own description, so the project's one summary is kept out.
if(CPACK_GENERATOR STREQUAL "DEB")
    unset(CPACK_PACKAGE_DESCRIPTION_SUMMARY)
    # The library's dependencies, as dpkg-shlibdeps gives them for the built
    # library (packaging.cmake says why CPack does not compute them). It reads
    # debian/control in the folder it runs in; an empty one serves.
    set(shlibdeps_dir ${CPACK_PACKAGE_DIRECTORY}/shlibdeps)
    file(MAKE_DIRECTORY ${shlibdeps_dir}/debian)
    file(TOUCH ${shlibdeps_dir}/debian/control)
    execute_process(COMMAND dpkg-shlibdeps -O ${CPACK_RAVLO_SHARED_LIBRARY}
                    WORKING_DIRECTORY ${shlibdeps_dir}
                    OUTPUT_VARIABLE shlibdeps OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
    file(REMOVE_RECURSE ${shlibdeps_dir})
    string(REGEX REPLACE "^shlibs:Depends=" "" CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "${shlibdeps}")
endif()
