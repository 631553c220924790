# Installation: the library and the machine it boots, the public headers,
# the qeda tool with its manual page, the documentation and examples, and
# what lets other builds find the library: a pkg-config file and a CMake
# package (find_package(qedalib) gives qedalib::qedalib).
#
# The installed tree is relocatable: binaries find their libraries through
# a RUNPATH relative to themselves, the pkg-config files compute their
# prefix from where they lie, and the CMake package from where it lies.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(QEDA_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/qedalib)
set(QEDA_INSTALL_PKGCONFIGDIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# Versioned shared objects: libqedalib.so -> .so.1 -> .so.1.0.0. The major
# number changes only when an export changes meaning or goes away.
set_target_properties(qedalib qedamachine PROPERTIES
  VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})

# qedalib needs qedamachine beside it; the tool needs both in the library
# directory next to its own. RUNPATH (not RPATH), so LD_LIBRARY_PATH still
# wins when a user points it elsewhere.
file(RELATIVE_PATH _qeda_bin_to_lib /${CMAKE_INSTALL_BINDIR} /${CMAKE_INSTALL_LIBDIR})
set_target_properties(qedalib qedamachine PROPERTIES INSTALL_RPATH "$ORIGIN")
foreach(_target qedalib qedamachine)
  target_link_options(${_target} PRIVATE -Wl,--enable-new-dtags)
endforeach()

install(TARGETS qedalib qedamachine EXPORT qedalibTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
set_target_properties(qedalib PROPERTIES EXPORT_NAME qedalib)
set_target_properties(qedamachine PROPERTIES EXPORT_NAME qedamachine)

# The public headers: qedalib.h, and the machine's control interface
# (qedasim.h) once it exists. include/qeda/ is shared by the driver and
# the library only and is not installed.
file(GLOB _qeda_public_headers CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/include/*.h)
install(FILES ${_qeda_public_headers} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

if(TARGET qeda)
  set_target_properties(qeda PROPERTIES INSTALL_RPATH "$ORIGIN/${_qeda_bin_to_lib}")
  target_link_options(qeda PRIVATE -Wl,--enable-new-dtags)
  install(TARGETS qeda RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

  # The manual page is made from the tool's own --help on every level, so
  # it cannot fall behind the commands.
  set(_qeda_man ${PROJECT_BINARY_DIR}/man/qeda.1)
  add_custom_command(OUTPUT ${_qeda_man}
    COMMAND ${CMAKE_COMMAND} -DQEDA=$<TARGET_FILE:qeda> -DOUTPUT=${_qeda_man}
            -DVERSION=${PROJECT_VERSION} -P ${PROJECT_SOURCE_DIR}/cmake/HelpToMan.cmake
    DEPENDS qeda ${PROJECT_SOURCE_DIR}/cmake/HelpToMan.cmake
    COMMENT "Writing the qeda manual page from its --help")
  add_custom_target(qeda_man ALL DEPENDS ${_qeda_man})
  install(FILES ${_qeda_man} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()

# Documentation and the example programs, as a user copies them.
file(GLOB _qeda_docs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/*.md)
install(FILES ${_qeda_docs} ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
if(EXISTS ${PROJECT_SOURCE_DIR}/examples)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples
    FILES_MATCHING PATTERN "*.c" PATTERN "*.md" PATTERN "*.py" PATTERN "CMakeLists.txt")
endif()

# pkg-config: qedalib (the application interface) and qedasim (the
# machine's control interface, for programs that drive the simulated side).
file(RELATIVE_PATH QEDA_PC_TO_PREFIX /${QEDA_INSTALL_PKGCONFIGDIR} /)
string(REGEX REPLACE "/$" "" QEDA_PC_TO_PREFIX "${QEDA_PC_TO_PREFIX}")
foreach(_pc qedalib qedasim)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/${_pc}.pc.in ${PROJECT_BINARY_DIR}/pkgconfig/${_pc}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/pkgconfig/${_pc}.pc DESTINATION ${QEDA_INSTALL_PKGCONFIGDIR})
endforeach()

# CMake package.
install(EXPORT qedalibTargets NAMESPACE qedalib:: DESTINATION ${QEDA_INSTALL_CMAKEDIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/qedalibConfig.cmake.in
  ${PROJECT_BINARY_DIR}/cmake/qedalibConfig.cmake INSTALL_DESTINATION ${QEDA_INSTALL_CMAKEDIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/cmake/qedalibConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/cmake/qedalibConfig.cmake
  ${PROJECT_BINARY_DIR}/cmake/qedalibConfigVersion.cmake DESTINATION ${QEDA_INSTALL_CMAKEDIR})
