# Read by cpack (through MontraCPack.cmake): the Debian package's Depends are the shared libraries the
# executable links, as dpkg-shlibdeps names them with their least versions, followed by `montra_depends`.
# MontraCPack.cmake sets `montra_exe`, `montra_depends` and `montra_shlib_dir` (a folder of the build).
# Only the executable is read, not every library in the package: a module loaded when it can be (the
# native window) must not make its libraries a requirement.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()
find_program(montra_shlibdeps dpkg-shlibdeps)
if(NOT montra_shlibdeps)
  message(FATAL_ERROR "dpkg-shlibdeps (package dpkg-dev) is needed to make the Debian package")
endif()
# dpkg-shlibdeps works inside a source package: a folder with a minimal debian/control will do.
file(MAKE_DIRECTORY "${montra_shlib_dir}/debian")
file(WRITE "${montra_shlib_dir}/debian/control" "Source: montra\n\nPackage: montra\nArchitecture: any\n")
execute_process(COMMAND "${montra_shlibdeps}" -O "-e${montra_exe}"
  WORKING_DIRECTORY "${montra_shlib_dir}"
  OUTPUT_VARIABLE montra_shlib_out ERROR_VARIABLE montra_shlib_err RESULT_VARIABLE montra_shlib_rc)
if(NOT montra_shlib_rc EQUAL 0 OR NOT montra_shlib_out MATCHES "shlibs:Depends=([^\n]*)")
  message(FATAL_ERROR "dpkg-shlibdeps failed on ${montra_exe}: ${montra_shlib_err}")
endif()
set(CPACK_DEBIAN_PACKAGE_DEPENDS "${CMAKE_MATCH_1}, ${montra_depends}")
message(STATUS "montra depends on: ${CPACK_DEBIAN_PACKAGE_DEPENDS}")
