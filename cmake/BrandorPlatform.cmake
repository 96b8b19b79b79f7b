# Machine-specific set-up lives here and nowhere else.

# FindJNI needs JAVA_HOME; on machines where it is unset, derive it from the real path of javac
# (<home>/bin/javac).
if(NOT DEFINED ENV{JAVA_HOME} AND NOT DEFINED JAVA_HOME)
  find_program(BRANDOR_JAVAC javac REQUIRED)
  file(REAL_PATH "${BRANDOR_JAVAC}" _javac_real)
  get_filename_component(_java_bin "${_javac_real}" DIRECTORY)
  get_filename_component(_java_home "${_java_bin}" DIRECTORY)
  set(JAVA_HOME "${_java_home}" CACHE PATH "JDK home, derived from javac")
  set(ENV{JAVA_HOME} "${_java_home}")
elseif(DEFINED JAVA_HOME)
  set(ENV{JAVA_HOME} "${JAVA_HOME}")
endif()
# FindJNI also wants the AWT libraries unless told which components matter.
set(JNI_FIND_COMPONENTS JVM)

if(APPLE)
  set(CMAKE_OSX_DEPLOYMENT_TARGET "13.0" CACHE STRING "Oldest macOS the library runs on")
  set(BRANDOR_EXPORT_LIST_COMMAND nm -gU)
else()
  set(BRANDOR_EXPORT_LIST_COMMAND nm -D --defined-only)
endif()

# A component is a static library rooted at the source tree, so code includes
# "fendry3d/...", "engine/brandor/...", "dovrak/src/..." and "brandor/src/...".
# Until it has sources of its own it is an interface library.
function(brandor_component name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(ARG_SOURCES)
    add_library(${name} STATIC ${ARG_SOURCES})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()
