# `cmake --install` puts the shared header with its generated configuration
# header (dimensions, problem), the problem header, both libraries, a CMake
# package (find_package(vesk) gives vesk::admm and vesk::problem) and a
# pkg-config file under the prefix. A solver-only build (no problem for its
# dimensions) installs vesk::admm alone.

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(VESK_INSTALLED_TARGETS vesk_admm)
set(VESK_INSTALLED_HEADERS include/vesk.h ${CMAKE_CURRENT_BINARY_DIR}/include/vesk_config.h)
set(VESK_PC_LIBS "-lvesk_admm")
if(VESK_HAVE_PROBLEM)
  list(APPEND VESK_INSTALLED_TARGETS vesk_problem)
  list(APPEND VESK_INSTALLED_HEADERS include/problem_data.h)
  set(VESK_PC_LIBS "-lvesk_problem -lvesk_admm")
endif()
install(TARGETS ${VESK_INSTALLED_TARGETS} EXPORT veskTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${VESK_INSTALLED_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT veskTargets NAMESPACE vesk:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/vesk)

configure_package_config_file(cmake/veskConfig.cmake.in ${CMAKE_CURRENT_BINARY_DIR}/veskConfig.cmake
                              INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/vesk)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/veskConfigVersion.cmake
                                 COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/veskConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/veskConfigVersion.cmake
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/vesk)

# The compile options and definitions that fix the records' layout go into
# pkg-config's Cflags as they go into the CMake targets.
set(VESK_PC_CFLAGS "")
if(VESK_ARCH_FLAG)
  string(APPEND VESK_PC_CFLAGS " ${VESK_ARCH_FLAG}")
endif()
if(VESK_REFERENCE_FP)
  string(APPEND VESK_PC_CFLAGS " -DEIGEN_DONT_VECTORIZE")
endif()
# Relocatable: the prefix is found from where the .pc file lies.
file(RELATIVE_PATH VESK_PC_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
configure_file(cmake/vesk.pc.in ${CMAKE_CURRENT_BINARY_DIR}/vesk.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/vesk.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
