# What `cpack` makes of an installed build (packaging/make-packages.sh drives
# it): a zip for each Windows architecture, a tarball of the tree installed
# under a prefix of its own (lib/, the release-linux-tarball preset) and Debian
# packages of the tree installed under /usr (lib/<multiarch>/, release-linux,
# with RAVLO_DEBIAN_PACKAGES), split as the distribution splits libraries:
# libravlo1 (the shared library), libravlo-dev (header, link, CMake package,
# pkg-config file) and ravlo-tools (ravlo-check and its manual page).

if(WIN32)
    install(FILES LICENSE README.md DESTINATION . COMPONENT runtime)
    if(CMAKE_SIZEOF_VOID_P EQUAL 8)
        set(RAVLO_PACKAGE_PLATFORM windows-x64)
    else()
        set(RAVLO_PACKAGE_PLATFORM windows-x86)
    endif()
else()
    string(TOLOWER "${CMAKE_SYSTEM_NAME}-${CMAKE_SYSTEM_PROCESSOR}" RAVLO_PACKAGE_PLATFORM)
    # The packages' history, written by hand at each release: its latest entry
    # must be the version built.
    set(RAVLO_DEBIAN_CHANGELOG ${CMAKE_CURRENT_LIST_DIR}/changelog.Debian)
    file(STRINGS ${RAVLO_DEBIAN_CHANGELOG} changelog_top LIMIT_COUNT 1)
    if(NOT changelog_top MATCHES "^ravlo \\(${PROJECT_VERSION}-[0-9]+\\) ")
        message(FATAL_ERROR "packaging/changelog.Debian begins '${changelog_top}', not an entry for ${PROJECT_VERSION}")
    endif()
    string(REGEX REPLACE "^ravlo \\(${PROJECT_VERSION}-([0-9]+)\\).*" "\\1" RAVLO_DEBIAN_RELEASE "${changelog_top}")
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${RAVLO_DEBIAN_CHANGELOG})
    option(RAVLO_DEBIAN_PACKAGES "Install what the Debian packages carry beside the build (release-linux)" OFF)
    if(RAVLO_DEBIAN_PACKAGES)
        # Compressed as Debian policy asks: maximum compression, no name or
        # time in the gzip header, so that the package is reproducible.
        set(RAVLO_DEBIAN_CHANGELOG_GZ ${CMAKE_CURRENT_BINARY_DIR}/changelog.Debian.gz)
        execute_process(COMMAND gzip -9nc ${RAVLO_DEBIAN_CHANGELOG} OUTPUT_FILE ${RAVLO_DEBIAN_CHANGELOG_GZ}
                        COMMAND_ERROR_IS_FATAL ANY)
        # Each Debian package carries the licence as its copyright file, and
        # the changelog.
        foreach(component_package IN ITEMS runtime:libravlo1 dev:libravlo-dev tools:ravlo-tools)
            string(REPLACE ":" ";" pair ${component_package})
            list(GET pair 0 component)
            list(GET pair 1 package)
            install(FILES LICENSE DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} RENAME copyright
                    COMPONENT ${component})
            install(FILES ${RAVLO_DEBIAN_CHANGELOG_GZ} DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package}
                    COMPONENT ${component})
        endforeach()
    else()
        # A plain prefix, as the tarball's: the licence and README where GNU
        # puts a package's documents, share/doc/ravlo.
        install(FILES LICENSE README.md DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT runtime)
    endif()
endif()

set(CPACK_PACKAGE_NAME ravlo)
set(CPACK_PACKAGE_VENDOR "the ravlo authors")
set(CPACK_PACKAGE_CONTACT "the ravlo authors <ravlo@example.org>")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGE_FILE_NAME ravlo-${PROJECT_VERSION}-${RAVLO_PACKAGE_PLATFORM})
# Each zip and the tarball unpack into one folder named as the archive, as
# other projects' binary archives do.
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/cpack-project-config.cmake)
set(CPACK_COMPONENTS_ALL runtime dev tools)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${RAVLO_DEBIAN_RELEASE})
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
# CPack would add postinst and postrm scripts that call ldconfig to a package
# it computes the dependencies of or writes a shlibs file for. The library's
# package has a trigger instead, the shlibs file below, and the dependencies
# dpkg-shlibdeps gives for the built library (cpack-project-config.cmake).
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS OFF)
set(CPACK_RAVLO_SHARED_LIBRARY ${CMAKE_LIBRARY_OUTPUT_DIRECTORY}/libravlo.so.${PROJECT_VERSION})
# Hosts built against this version run with any later one of the same soname.
file(CONFIGURE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/debian-runtime/shlibs
     CONTENT "libravlo ${PROJECT_VERSION_MAJOR} libravlo${PROJECT_VERSION_MAJOR} (>= ${PROJECT_VERSION})\n")
file(CONFIGURE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/debian-runtime/triggers CONTENT "activate-noawait ldconfig\n")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_BINARY_DIR}/debian-runtime/shlibs ${CMAKE_CURRENT_BINARY_DIR}/debian-runtime/triggers)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "soft-pulldown check for MPEG video files (library)
${RAVLO_DEBIAN_ABOUT}")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libravlo-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libravlo1 (= ${RAVLO_DEBIAN_VERSION})")
set(CPACK_DEBIAN_DEV_DESCRIPTION "soft-pulldown check for MPEG video files (development files)
${RAVLO_DEBIAN_ABOUT}

This package holds the header ravlo.h, the link to the library, the CMake
package for find_package(ravlo) and the pkg-config file.")

# ravlo-check has the core linked in: it needs only what dpkg-shlibdeps finds.
set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME ravlo-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION video)
set(CPACK_DEBIAN_TOOLS_DESCRIPTION "soft-pulldown check for MPEG video files (ravlo-check)
${RAVLO_DEBIAN_ABOUT}

This package holds ravlo-check, which checks files and folders of them and
prints the results as text, JSON Lines or TSV, with the reason for each file
it could not read.")

include(CPack)
