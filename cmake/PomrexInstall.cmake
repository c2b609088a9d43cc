# Installation and the Debian package: the shared library (with its soname), the public
# header, a pkg-config file, a CMake package (find_package(Pomrex)), the programs and
# the systemd unit, in the places GNUInstallDirs names.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(POMREX_SYSTEMD_UNIT_DIR "lib/systemd/system" CACHE STRING
    "Where the systemd unit goes, under the install prefix unless absolute")

set_target_properties(pomrex PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
target_include_directories(pomrex INTERFACE
  $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}/include>
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)

install(TARGETS pomrex EXPORT PomrexTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development)
install(FILES include/pomrex/pomrex.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/pomrex COMPONENT development)
install(TARGETS pomrexd pomrex-viewer pomrex-natcheck RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)

install(EXPORT PomrexTargets NAMESPACE Pomrex:: FILE PomrexTargets.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Pomrex COMPONENT development)
configure_package_config_file(cmake/PomrexConfig.cmake.in ${CMAKE_CURRENT_BINARY_DIR}/PomrexConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Pomrex)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/PomrexConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/PomrexConfig.cmake ${CMAKE_CURRENT_BINARY_DIR}/PomrexConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Pomrex COMPONENT development)

# The pkg-config file and the unit name absolute paths, so they are written when the
# prefix is known: at install time (cmake --install --prefix, or CPack's /usr).
function(pomrex_install_configured template output destination component)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/install-gen/${output})
  install(CODE "
    set(POMREX_VERSION \"${PROJECT_VERSION}\")
    set(PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
    foreach(pair \"BINDIR=${CMAKE_INSTALL_BINDIR}\" \"LIBDIR=${CMAKE_INSTALL_LIBDIR}\" \"INCLUDEDIR=${CMAKE_INSTALL_INCLUDEDIR}\")
      string(REPLACE \"=\" \";\" pair \"\${pair}\")
      list(GET pair 0 name)
      list(GET pair 1 path)
      if(NOT IS_ABSOLUTE \"\${path}\")
        set(path \"\${PREFIX}/\${path}\")
      endif()
      set(FULL_\${name} \"\${path}\")
    endforeach()
    configure_file(\"${CMAKE_CURRENT_SOURCE_DIR}/${template}\" \"${out}\" @ONLY)
  " COMPONENT ${component})
  install(FILES ${out} DESTINATION ${destination} COMPONENT ${component})
endfunction()

pomrex_install_configured(packaging/pomrex.pc.in pomrex.pc ${CMAKE_INSTALL_LIBDIR}/pkgconfig development)
pomrex_install_configured(packaging/pomrexd.service.in pomrexd.service ${POMREX_SYSTEMD_UNIT_DIR} runtime)

# cpack -G DEB in the build folder: one package with the library, the programs, the
# header, the pkg-config file, the CMake package and the unit.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME pomrex)
set(CPACK_PACKAGE_VENDOR "Pomrex developers")
set(CPACK_PACKAGE_CONTACT "Pomrex developers <pomrex@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Background connection service of a mobile IP-camera viewer")
set(CPACK_PACKAGE_DESCRIPTION
    "Finds a camera through rendezvous servers, opens a UDP path to it, logs in and hands its RTSP/RTP to a streaming player through an RTSP proxy on 127.0.0.1. Holds libpomrex, pomrexd and its systemd unit, pomrex-viewer and pomrex-natcheck.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
include(CPack)

# The installed tree and the package, tried as their users would (needs the programs built).
if(POMREX_TESTS AND NOT POMREX_FUZZ)
  add_test(NAME install.test_install COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/tests/install/test_install.sh ${CMAKE_BINARY_DIR})
  set_tests_properties(install.test_install PROPERTIES LABELS install TIMEOUT 300)
  # Runs the unit's command as an unprivileged user; skipped (77) without real root.
  add_test(NAME install.test_unit_privileges
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/tests/install/test_unit_privileges.sh ${CMAKE_BINARY_DIR})
  set_tests_properties(install.test_unit_privileges PROPERTIES LABELS install TIMEOUT 300 SKIP_RETURN_CODE 77)
endif()
