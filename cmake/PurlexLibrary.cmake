# The library in its two installed forms, compiled once.
#
#   msgbase_objects  the compiled sources: position-independent, every
#                    symbol hidden but the declarations the public header
#                    marks MSGBASE_API
#   msgbase          libmsgbase.a; what the programs, tests, benchmarks
#                    link (a static link reaches hidden internals too)
#   msgbase_shared   libmsgbase.so.MAJOR, exporting the public API only
#
# The C++ runtime is a private dependency of both: the shared object
# carries it as DT_NEEDED, the archive names it for static consumers.

add_library(msgbase_objects OBJECT ${MSGBASE_SOURCES})
target_include_directories(msgbase_objects
  PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
         $<BUILD_INTERFACE:${PURLEX_GENERATED_INCLUDE}>
  PRIVATE ${PROJECT_SOURCE_DIR})
target_compile_definitions(msgbase_objects PRIVATE MSGBASE_BUILDING)
target_compile_options(msgbase_objects PRIVATE ${PURLEX_STRICT_WARNINGS})
set_target_properties(msgbase_objects PROPERTIES
  POSITION_INDEPENDENT_CODE ON
  CXX_VISIBILITY_PRESET hidden
  VISIBILITY_INLINES_HIDDEN ON)

# What a C program must add when it links the archive.
if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  set(PURLEX_CXX_RUNTIME stdc++)
else()
  set(PURLEX_CXX_RUNTIME "")
endif()

foreach(form msgbase msgbase_shared)
  if(form STREQUAL "msgbase")
    add_library(${form} STATIC $<TARGET_OBJECTS:msgbase_objects>)
    # A C++ program gets the runtime from its compiler driver, in the form
    # it asks for (see purlex_static_runtime); a C program is given it here.
    target_link_libraries(${form} PRIVATE $<$<NOT:$<LINK_LANGUAGE:CXX>>:${PURLEX_CXX_RUNTIME}>)
  else()
    add_library(${form} SHARED $<TARGET_OBJECTS:msgbase_objects>)
    set_target_properties(${form} PROPERTIES
      VERSION ${PROJECT_VERSION}
      SOVERSION ${PROJECT_VERSION_MAJOR})
    target_link_options(${form} PRIVATE LINKER:--no-undefined)
  endif()
  set_target_properties(${form} PROPERTIES OUTPUT_NAME msgbase EXPORT_NAME ${form})
  target_include_directories(${form}
    PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
           $<BUILD_INTERFACE:${PURLEX_GENERATED_INCLUDE}>
           $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
endforeach()
set_target_properties(msgbase PROPERTIES EXPORT_NAME msgbase_static)

# The names an installed package gives, for a project that builds this one
# as its subdirectory.
add_library(Purlex::msgbase_static ALIAS msgbase)
add_library(Purlex::msgbase_shared ALIAS msgbase_shared)
add_library(Purlex::msgbase ALIAS msgbase_shared)

# purlex_static_runtime(target): a program carries its own copy of the C++
# runtime, so a run loads and relocates no shared libstdc++ and libgcc_s
# (most of the start-up of a short run).  The shared library keeps the
# system's.  Sanitizer builds keep theirs: the sanitizer runtimes expect
# the shared one.
function(purlex_static_runtime target)
  if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang" AND NOT PURLEX_SANITIZE)
    target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc)
  endif()
endfunction()
