# What `cpack` makes of an installed build (packaging/make-packages.sh drives
# it): a zip for each Windows architecture, a tarball of the installed tree on
# Linux, and Debian packages split as the distribution splits libraries:
# libravlo1 (the shared library), libravlo-dev (header, link, CMake package,
# pkg-config file) and ravlo-tools (ravlo-check).

if(WIN32)
    install(FILES LICENSE README.md DESTINATION . COMPONENT runtime)
    if(CMAKE_SIZEOF_VOID_P EQUAL 8)
        set(RAVLO_PACKAGE_PLATFORM windows-x64)
    else()
        set(RAVLO_PACKAGE_PLATFORM windows-x86)
    endif()
else()
    string(TOLOWER "${CMAKE_SYSTEM_NAME}-${CMAKE_SYSTEM_PROCESSOR}" RAVLO_PACKAGE_PLATFORM)
    # Each Debian package carries the licence as its copyright file.
    foreach(component_package IN ITEMS runtime:libravlo1 dev:libravlo-dev tools:ravlo-tools)
        string(REPLACE ":" ";" pair ${component_package})
        list(GET pair 0 component)
        list(GET pair 1 package)
        install(FILES LICENSE DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} RENAME copyright
                COMPONENT ${component})
    endforeach()
endif()

set(CPACK_PACKAGE_NAME ravlo)
set(CPACK_PACKAGE_VENDOR "the ravlo authors")
set(CPACK_PACKAGE_CONTACT "the ravlo authors <ravlo@example.org>")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGE_FILE_NAME ravlo-${PROJECT_VERSION}-${RAVLO_PACKAGE_PLATFORM})
set(CPACK_STRIP_FILES ON)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/cpack-project-config.cmake)
set(CPACK_COMPONENTS_ALL runtime dev tools)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(RAVLO_DEBIAN_VERSION ${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE})
# Debian descriptions: a synopsis, then paragraphs that CPack indents.
set(RAVLO_DEBIAN_ABOUT "ravlo reads a file as raw bytes, finds its first MPEG video sequence header
and tells from the picture coding extensions that follow whether the first
coded pictures set repeat_first_field, as soft 3:2 pulldown does. Its one C
function, CheckMpegVideoFormat, returns 1, 0 or -1.")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libravlo1)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "soft-pulldown check for MPEG video files (library)
${RAVLO_DEBIAN_ABOUT}")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libravlo-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libravlo1 (= ${RAVLO_DEBIAN_VERSION})")
set(CPACK_DEBIAN_DEV_DESCRIPTION "soft-pulldown check for MPEG video files (development files)
${RAVLO_DEBIAN_ABOUT}

This package holds the header ravlo.h, the link to the library, the CMake
package for find_package(ravlo) and the pkg-config file.")

# ravlo-check loads the library at run time, so no tool of dpkg sees the need.
set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME ravlo-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION video)
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "libravlo1 (= ${RAVLO_DEBIAN_VERSION})")
set(CPACK_DEBIAN_TOOLS_DESCRIPTION "soft-pulldown check for MPEG video files (ravlo-check)
${RAVLO_DEBIAN_ABOUT}

This package holds ravlo-check, which checks files and folders of them and
prints the results as text, JSON Lines or TSV, with the reason for each file
it could not read.")

include(CPack)
