# What `cmake --install` lays down, in three components that the Debian
# packages follow: runtime (the shared object), dev (header, archive,
# linker name, pkg-config file, CMake package, msgbase(3)) and programs
# (purlex, msgarea and their manual pages).

set(PURLEX_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Purlex)

install(TARGETS msgbase_shared EXPORT PurlexSharedTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev)
install(TARGETS msgbase EXPORT PurlexStaticTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
install(TARGETS purlex msgarea
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT programs)
install(FILES ${PROJECT_SOURCE_DIR}/include/purlex/msgbase.h
              ${PURLEX_GENERATED_INCLUDE}/purlex/msgbase_version.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/purlex COMPONENT dev)

# The CMake package: each export set in a file of its own, so that the
# package works with whichever components are installed.
include(CMakePackageConfigHelpers)
foreach(set Shared Static)
  install(EXPORT Purlex${set}Targets NAMESPACE Purlex:: DESTINATION ${PURLEX_CMAKE_DIR}
    COMPONENT dev)
endforeach()
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/PurlexConfig.cmake.in
  ${PROJECT_BINARY_DIR}/PurlexConfig.cmake INSTALL_DESTINATION ${PURLEX_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/PurlexConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/PurlexConfig.cmake
              ${PROJECT_BINARY_DIR}/PurlexConfigVersion.cmake
  DESTINATION ${PURLEX_CMAKE_DIR} COMPONENT dev)

# pkg-config: relocatable, the prefix found from where the file lies.
file(RELATIVE_PATH PURLEX_PC_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" PURLEX_PC_TO_PREFIX "${PURLEX_PC_TO_PREFIX}")
foreach(kind LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${kind}}")
    set(PURLEX_PC_${kind} "${CMAKE_INSTALL_${kind}}")
  else()
    set(PURLEX_PC_${kind} "\${prefix}/${CMAKE_INSTALL_${kind}}")
  endif()
endforeach()
list(TRANSFORM PURLEX_CXX_RUNTIME PREPEND -l OUTPUT_VARIABLE PURLEX_PC_LIBS_PRIVATE)
configure_file(${PROJECT_SOURCE_DIR}/cmake/purlex.pc.in ${PROJECT_BINARY_DIR}/purlex.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/purlex.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
  COMPONENT dev)

# Manual pages carry the release name and date of the build.
set(PURLEX_MAN_PAGES man/purlex.1 man/msgarea.1 man/msgbase.3)
foreach(page ${PURLEX_MAN_PAGES})
  configure_file(${PROJECT_SOURCE_DIR}/${page} ${PROJECT_BINARY_DIR}/${page} @ONLY)
  get_filename_component(section ${page} LAST_EXT)
  string(SUBSTRING ${section} 1 -1 section)
  if(section STREQUAL "3")
    set(component dev)
  else()
    set(component programs)
  endif()
  install(FILES ${PROJECT_BINARY_DIR}/${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section}
    COMPONENT ${component})
endforeach()
