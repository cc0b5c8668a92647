# Debian packages (make deb), one per install component:
#   libmsgbase0     the shared object
#   libmsgbase-dev  header, archive, linker name, pkg-config, CMake, msgbase(3)
#   purlex          the programs and their manual pages
# The programs link the archive, so they need no libmsgbase0 of the same
# version beside them.

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME purlex)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Purlex developers")
set(CPACK_PACKAGE_CONTACT "Purlex developers <purlex@example.org>")
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_COMPONENTS_ALL runtime dev programs)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libmsgbase${PROJECT_VERSION_MAJOR})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
# Programs built against this version run with any later one of the same
# major version: the shlibs entry asks for at least this one.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "FidoNet message-base library (MSGBASE)
Reads and changes FidoNet message areas that other mail programs share at
the same time: *.MSG directories, Quimb and JAM bases, through one plain C API.
This package holds the shared library.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libmsgbase-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS
    "libmsgbase${PROJECT_VERSION_MAJOR} (= ${PROJECT_VERSION}), libstdc++-dev")
set(CPACK_DEBIAN_DEV_DESCRIPTION "FidoNet message-base library (MSGBASE): development files
The C header <purlex/msgbase.h>, documented entry by entry, the static
library, pkg-config and CMake files, and the manual page msgbase(3).")

set(CPACK_DEBIAN_PROGRAMS_PACKAGE_NAME purlex)
set(CPACK_DEBIAN_PROGRAMS_PACKAGE_SECTION mail)
set(CPACK_DEBIAN_PROGRAMS_DESCRIPTION "FidoNet message area tools: purlex and msgarea
purlex zaps every message that is both private and received; msgarea
makes, shows, checks and maintains *.MSG areas, Quimb and JAM bases.")

include(CPack)
