# `cmake --install` puts the shared header, the problem header, both libraries,
# a CMake package (find_package(vesk) gives vesk::admm and vesk::problem) and
# a pkg-config file under the prefix.

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

install(TARGETS vesk_admm vesk_problem EXPORT veskTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES include/vesk.h src/problem_data.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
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
if(VESK_NATIVE)
  string(APPEND VESK_PC_CFLAGS " -march=native")
endif()
if(VESK_REFERENCE_FP)
  string(APPEND VESK_PC_CFLAGS " -DEIGEN_DONT_VECTORIZE")
endif()
# Relocatable: the prefix is found from where the .pc file lies.
file(RELATIVE_PATH VESK_PC_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
configure_file(cmake/vesk.pc.in ${CMAKE_CURRENT_BINARY_DIR}/vesk.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/vesk.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
