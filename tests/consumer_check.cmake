# Installs the build into a fresh prefix, builds tests/consumer against it
# with CMake and with pkg-config, and runs it; then builds it once more with
# the records laid out differently, which the consumer must detect.
#   cmake -DSOURCE_DIR=.. -DBUILD_DIR=.. -DWORK_DIR=.. -DCXX=.. -DCXX_FLAGS=.. -DGENERATOR=..
#         -P consumer_check.cmake

include(${CMAKE_CURRENT_LIST_DIR}/run_checked.cmake)

file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

foreach(variant matching mismatched)
  set(definitions "")
  if(variant STREQUAL "mismatched")
    # 64-byte alignment, as AVX-512 flags would give: larger than any build of
    # the library uses (32 with AVX, 16 with SSE, 8 unvectorised).
    set(definitions "EIGEN_MAX_STATIC_ALIGN_BYTES=64")
  endif()
  run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/tests/consumer -B ${WORK_DIR}/${variant} -G ${GENERATOR}
      -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_CXX_COMPILER=${CXX} "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}"
      "-DCONSUMER_DEFINITIONS=${definitions}")
  run(${CMAKE_COMMAND} --build ${WORK_DIR}/${variant})
  execute_process(COMMAND ${WORK_DIR}/${variant}/consumer RESULT_VARIABLE status)
  if(variant STREQUAL "matching" AND NOT status EQUAL 0)
    message(FATAL_ERROR "the consumer built against the package failed (${status})")
  elseif(variant STREQUAL "mismatched" AND NOT status EQUAL 3)
    message(FATAL_ERROR "a consumer with another record layout was not caught (${status})")
  endif()
endforeach()

find_program(PKG_CONFIG pkg-config)
if(PKG_CONFIG)
  file(GLOB_RECURSE pc_file ${prefix}/vesk.pc)
  get_filename_component(pc_dir "${pc_file}" DIRECTORY)
  set(ENV{PKG_CONFIG_PATH} ${pc_dir})
  execute_process(COMMAND ${PKG_CONFIG} --cflags --libs vesk OUTPUT_VARIABLE flags
                  OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "pkg-config does not know vesk")
  endif()
  execute_process(COMMAND ${PKG_CONFIG} --variable=scalar vesk OUTPUT_VARIABLE scalar
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT scalar MATCHES "^(double|float)$")
    message(FATAL_ERROR "pkg-config does not give vesk's scalar (is '${scalar}')")
  endif()
  separate_arguments(flags UNIX_COMMAND "${flags}")
  separate_arguments(extra UNIX_COMMAND "${CXX_FLAGS}")
  run(${CXX} ${extra} -std=c++17 -DPACKAGE_SCALAR_${scalar}
      ${SOURCE_DIR}/tests/consumer/consumer.cpp ${flags} -o ${WORK_DIR}/consumer_pkg_config)
  run(${WORK_DIR}/consumer_pkg_config)
else()
  message(STATUS "pkg-config not found: the .pc file is not checked")
endif()
