# SPDX-License-Identifier: MIT
# install.cmake: the library, its header, a pkg-config file and a CMake package.
include(CMakePackageConfigHelpers)

install(TARGETS vardel EXPORT vardelTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT vardelTargets NAMESPACE vardel::
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/vardel)

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/vardelConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/vardelConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/vardel)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/vardelConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/vardelConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/vardelConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/vardel)

# The .pc file names its directories relative to ${prefix}, so an installed
# tree can be moved.
file(RELATIVE_PATH VARDEL_PC_PREFIX ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig
  ${CMAKE_INSTALL_PREFIX})
file(RELATIVE_PATH VARDEL_PC_LIBDIR ${CMAKE_INSTALL_PREFIX}
  ${CMAKE_INSTALL_FULL_LIBDIR})
file(RELATIVE_PATH VARDEL_PC_INCLUDEDIR ${CMAKE_INSTALL_PREFIX}
  ${CMAKE_INSTALL_FULL_INCLUDEDIR})
configure_file(${CMAKE_CURRENT_LIST_DIR}/vardel.pc.in ${CMAKE_CURRENT_BINARY_DIR}/vardel.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/vardel.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The licence, where a packager and a user look for it.
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})
