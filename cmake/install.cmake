# install.cmake: what cmake --install puts under the prefix.
#
#   bin/reknit, bin/zfxutil
#   <libdir>/libzfx.a, and libzfx.so with its soname on POSIX systems
#   include/zfx.h
#   <libdir>/cmake/zfx/     find_package(zfx): zfx::zfx (static), zfx::zfx_shared
#   <libdir>/pkgconfig/zfx.pc
#   share/man/man1/reknit.1, zfxutil.1, share/man/man3/zfx.3
include(CMakePackageConfigHelpers)

set(ZFX_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/zfx)

install(TARGETS reknit zfxutil RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
set(ZFX_INSTALLED_LIBRARIES zfx)
if(TARGET zfx_shared)
  list(APPEND ZFX_INSTALLED_LIBRARIES zfx_shared)
endif()
install(TARGETS ${ZFX_INSTALLED_LIBRARIES} EXPORT zfxTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/include/zfx.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT zfxTargets NAMESPACE zfx:: DESTINATION ${ZFX_CMAKE_DIR})

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/zfxConfig.cmake.in
                              ${CMAKE_CURRENT_BINARY_DIR}/zfxConfig.cmake INSTALL_DESTINATION ${ZFX_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/zfxConfigVersion.cmake VERSION ${ZFX_VERSION}
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/zfxConfig.cmake ${CMAKE_CURRENT_BINARY_DIR}/zfxConfigVersion.cmake
        DESTINATION ${ZFX_CMAKE_DIR})

# The pkg-config file finds the prefix from where it lies, so that the
# installed tree can be moved (and installed with --prefix).
set(ZFX_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH ZFX_PC_TO_PREFIX /prefix/${ZFX_PC_DIR} /prefix)
configure_file(${CMAKE_CURRENT_LIST_DIR}/zfx.pc.in ${CMAKE_CURRENT_BINARY_DIR}/zfx.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/zfx.pc DESTINATION ${ZFX_PC_DIR})

install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/man/reknit.1 ${CMAKE_CURRENT_SOURCE_DIR}/man/zfxutil.1
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/man/zfx.3 DESTINATION ${CMAKE_INSTALL_MANDIR}/man3)
