# What a package of the library needs beyond the CMake package: a pkg-config file, the
# guides and the example's source.

# cardlib.pc is written at install time, so that its prefix is the one installed to,
# including `cmake --install --prefix DIR`; DESTDIR (a package's staging folder) is not
# part of it.
set(cardlib_pc_script ${CMAKE_CURRENT_BINARY_DIR}/cardlib_pc.cmake)
file(CONFIGURE OUTPUT ${cardlib_pc_script} @ONLY CONTENT [==[
# Generated: writes and installs cardlib.pc for the prefix being installed to.
set(libdir "@CMAKE_INSTALL_LIBDIR@")
set(includedir "@CMAKE_INSTALL_INCLUDEDIR@")
# `cmake --install --prefix DIR` may give DIR relative to the working folder.
get_filename_component(CARDLIB_PC_PREFIX "${CMAKE_INSTALL_PREFIX}" ABSOLUTE)
foreach(var libdir includedir)
  if(IS_ABSOLUTE "${${var}}")
    set(pc_${var} "${${var}}")
  else()
    set(pc_${var} "\${prefix}/${${var}}")
  endif()
endforeach()
set(CARDLIB_PC_LIBDIR "${pc_libdir}")
set(CARDLIB_PC_INCLUDEDIR "${pc_includedir}")
set(PROJECT_VERSION "@PROJECT_VERSION@")
configure_file("@PROJECT_SOURCE_DIR@/cmake/cardlib.pc.in" "@PROJECT_BINARY_DIR@/cardlib.pc" @ONLY)
if(IS_ABSOLUTE "${libdir}")
  set(pc_destination "${libdir}/pkgconfig")
else()
  set(pc_destination "${CMAKE_INSTALL_PREFIX}/${libdir}/pkgconfig")
endif()
file(INSTALL DESTINATION "${pc_destination}" TYPE FILE FILES "@PROJECT_BINARY_DIR@/cardlib.pc")
]==])
install(SCRIPT ${cardlib_pc_script})

# The library guides, and the example application's source under examples/.
install(FILES docs/library.md docs/timing.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(DIRECTORY examples/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples
  FILES_MATCHING PATTERN "CMakeLists.txt" PATTERN "*.cpp" PATTERN "*.h")
