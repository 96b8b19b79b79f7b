# Runs the demo host as scripts/demo.sh runs it and checks that it ends normally and writes its
# picture. Run with cmake -P and:
#   JAVA       the java launcher
#   LIBRARY    the built library
#   CLASSPATH  the host and demo jars
#   PICTURE    where the demo writes its picture (removed first)
cmake_minimum_required(VERSION 3.25)

file(REMOVE "${PICTURE}")
execute_process(COMMAND "${JAVA}" -Xcheck:jni -Dbrandor.library=${LIBRARY} -Dbrandor.demo.picture=${PICTURE}
                        -cp "${CLASSPATH}" velatrix.brandor.demo.Demo
                OUTPUT_VARIABLE output ERROR_VARIABLE errors RESULT_VARIABLE status)
message("${output}")
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the demo failed (${status}): ${errors}")
endif()
if(NOT output MATCHES "demo: wrote the side view of the fall to ")
  message(FATAL_ERROR "the demo wrote no picture: ${errors}")
endif()
if(NOT EXISTS "${PICTURE}")
  message(FATAL_ERROR "the demo's picture ${PICTURE} is missing")
endif()
file(READ "${PICTURE}" signature LIMIT 8 HEX)
if(NOT signature STREQUAL "89504e470d0a1a0a")
  message(FATAL_ERROR "the demo's picture is not a PNG file (it begins ${signature})")
endif()
