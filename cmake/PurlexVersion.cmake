# Everything the version reaches is derived here from project(VERSION).
#
# The release name that people see (banner, --version, manual pages) writes
# the patch level as a letter after MAJOR.MINOR, as the first releases did:
# 1.2.0 is "1.2", 1.2.1 is "1.2a", 1.2.2 is "1.2b".  Machines (SONAME,
# pkg-config, the CMake package, Debian) get the dotted version.
set(PURLEX_RELEASE "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}")
if(PROJECT_VERSION_PATCH GREATER 26)
  message(FATAL_ERROR "the patch level ${PROJECT_VERSION_PATCH} has no release letter")
elseif(PROJECT_VERSION_PATCH GREATER 0)
  math(EXPR letter_code "96 + ${PROJECT_VERSION_PATCH}")
  string(ASCII ${letter_code} letter)
  string(APPEND PURLEX_RELEASE "${letter}")
endif()
math(EXPR MSGBASE_VERSION_NUMBER
     "${PROJECT_VERSION_MAJOR} * 10000 + ${PROJECT_VERSION_MINOR} * 100 + ${PROJECT_VERSION_PATCH}")
if(PROJECT_VERSION_MINOR GREATER 99 OR PROJECT_VERSION_PATCH GREATER 99)
  message(FATAL_ERROR "MSGBASE_VERSION_NUMBER holds two digits for the minor and patch levels")
endif()

# The manual pages' date: the build's, or SOURCE_DATE_EPOCH's for a
# reproducible package.
string(TIMESTAMP PURLEX_MAN_DATE "%B %Y")

set(PURLEX_GENERATED_INCLUDE ${PROJECT_BINARY_DIR}/include)
configure_file(${PROJECT_SOURCE_DIR}/include/purlex/msgbase_version.h.in
               ${PURLEX_GENERATED_INCLUDE}/purlex/msgbase_version.h @ONLY)
