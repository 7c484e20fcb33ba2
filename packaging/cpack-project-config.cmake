# Read by cpack for each generator. A Debian package's synopsis is the first
# line of its own description, so the project's one summary is kept out.
if(CPACK_GENERATOR STREQUAL "DEB")
    unset(CPACK_PACKAGE_DESCRIPTION_SUMMARY)
endif()
