# Installs the build into a fresh prefix, builds tests/consumer against it
# with CMake and with pkg-config, and runs it; then builds it once more with
# the records laid out differently, which the consumer must detect.
#   cmake -DSOURCE_DIR=.. -DBUILD_DIR=.. -DWORK_DIR=.. -DCXX=.. -DCXX_FLAGS=.. -DGENERATOR=..
#         "-DARCH_FLAG=.." -P consumer_check.cmake
# ARCH_FLAG is the library's -march flag (empty: none), which pkg-config's
# Cflags must carry as they are.

include(${CMAKE_CURRENT_LIST_DIR}/run_checked.cmake)

file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

# Both views of the records' layout, from the consumer built in ${dir}:
# sets <prefix>_library and <prefix>_program to "sizes... alignments...
# factor-size factor-alignment".
function(read_layout dir prefix)
  execute_process(COMMAND ${dir}/consumer layout OUTPUT_VARIABLE out RESULT_VARIABLE status)
  if(NOT status EQUAL 0 OR NOT out MATCHES "library ([0-9 ]+)\nprogram ([0-9 ]+)\n")
    message(FATAL_ERROR "the consumer could not print the layout (${status}: '${out}')")
  endif()
  set(${prefix}_library "${CMAKE_MATCH_1}" PARENT_SCOPE)
  set(${prefix}_program "${CMAKE_MATCH_2}" PARENT_SCOPE)
endfunction()

foreach(variant matching mismatched)
  set(definitions "")
  if(variant STREQUAL "mismatched")
    # Another static alignment than the library's own, whichever CPU level it
    # was built for. Half of it: some record member has the library's
    # alignment, and a lower cap changes that member's. A larger cap would
    # change nothing for shapes whose matrices are no multiple of it (3
    # states over 20 knots: 480 bytes, 32-aligned under a cap of 64).
    # Unaligned records (8 or less) can only go up.
    if(library_alignment GREATER 8)
      math(EXPR lower "${library_alignment} / 2")
      set(definitions "EIGEN_MAX_STATIC_ALIGN_BYTES=${lower}")
    else()
      set(definitions "EIGEN_MAX_STATIC_ALIGN_BYTES=64")
    endif()
  endif()
  run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/tests/consumer -B ${WORK_DIR}/${variant} -G ${GENERATOR}
      -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_CXX_COMPILER=${CXX} "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}"
      "-DCONSUMER_DEFINITIONS=${definitions}")
  run(${CMAKE_COMMAND} --build ${WORK_DIR}/${variant})
  read_layout(${WORK_DIR}/${variant} seen)
  execute_process(COMMAND ${WORK_DIR}/${variant}/consumer RESULT_VARIABLE status)
  if(variant STREQUAL "matching")
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "the consumer built against the package failed (${status})")
    endif()
    if(NOT seen_library STREQUAL seen_program)
      message(FATAL_ERROR "the consumer built with the package's flags sees another layout "
                          "(${seen_program}) than the library (${seen_library})")
    endif()
    # The largest of the three alignments is the records' own.
    string(REPLACE " " ";" fields "${seen_library}")
    list(SUBLIST fields 3 3 alignments)
    set(library_alignment 0)
    foreach(a IN LISTS alignments)
      if(a GREATER library_alignment)
        set(library_alignment ${a})
      endif()
    endforeach()
    message(STATUS "the library's records are aligned to ${library_alignment} bytes")
  elseif(NOT seen_library STREQUAL seen_program)
    if(NOT status EQUAL 3)
      message(FATAL_ERROR "a consumer with another record layout (${definitions}: "
                          "${seen_program} against ${seen_library}) was not caught (${status})")
    endif()
  else()
    # Small matrices of some shapes are never aligned beyond their scalar, so
    # no flag changes the layout; the consumer must then simply work.
    message(STATUS "${definitions} leaves the layout as it is at this shape")
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "a consumer with the library's layout failed (${status})")
    endif()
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
  string(REGEX MATCHALL "-march=[^ ]+" pc_arch "${flags}")
  if(NOT "${pc_arch}" STREQUAL "${ARCH_FLAG}")
    message(FATAL_ERROR "pkg-config's Cflags carry '${pc_arch}', the library was built with "
                        "'${ARCH_FLAG}'")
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
