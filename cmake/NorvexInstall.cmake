# Installation: the library, its sender in libexec, the public headers, a CMake package and a
# pkg-config file, all named after the Qt flavour (see NORVEX_PACKAGE_NAME).

# Every function these headers declare is exported by the library or defined inline. Each is
# installed at its path below the root it lives under (the project root or a layer's).
set(NORVEX_PUBLIC_HEADERS
  .:foundation/AppLocations.h
  .:foundation/IApplicationTracker.h
  .:foundation/ILogger.h
  .:foundation/ILoggerFactory.h
  .:foundation/IRefCountable.h
  .:foundation/LogLocation.h
  .:foundation/RefCountImpl.h
  .:foundation/TrackingConsent.h
  .:foundation/Version.h
  .:foundation/ioPath.h
  host:Tracking/NorvexTracker/NorvexApplicationTracker.h
  common:Tracking/NorvexTracker/Tracker/NorvexProxySettings.h
  common:Tracking/NorvexTracker/Tracker/NorvexSoftwareStatisticsInitParams.h
  host:Tracking/NorvexTracker/Tracker/NorvexSoftwareStatisticsManager.h
  delivery:Tracking/NorvexTracker/Tracker/StatisticsManager.h)
foreach(entry ${NORVEX_PUBLIC_HEADERS})
  string(REPLACE ":" ";" parts ${entry})
  list(GET parts 0 root)
  list(GET parts 1 header)
  get_filename_component(dir ${header} DIRECTORY)
  install(FILES ${PROJECT_SOURCE_DIR}/${root}/${header} DESTINATION ${NORVEX_INSTALL_INCLUDEDIR}/${dir}
          COMPONENT Development)
endforeach()
install(FILES ${NORVEX_GENERATED_DIR}/NorvexTrackerExport.h
        DESTINATION ${NORVEX_INSTALL_INCLUDEDIR} COMPONENT Development)

install(TARGETS NorvexTracker EXPORT NorvexTrackerTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Runtime NAMELINK_COMPONENT Development
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Runtime)
# A helper program, not a command: it goes to libexec, in a folder of the flavour's own.
install(TARGETS NorvexStatisticsProgram
  RUNTIME DESTINATION ${NORVEX_INSTALL_LIBEXECDIR} COMPONENT Runtime)

install(EXPORT NorvexTrackerTargets
  NAMESPACE ${NORVEX_PACKAGE_NAME}::
  FILE ${NORVEX_PACKAGE_NAME}Targets.cmake
  DESTINATION ${NORVEX_INSTALL_CMAKEDIR} COMPONENT Development)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/NorvexTrackerConfig.cmake.in
  ${PROJECT_BINARY_DIR}/${NORVEX_PACKAGE_NAME}Config.cmake
  INSTALL_DESTINATION ${NORVEX_INSTALL_CMAKEDIR}
  PATH_VARS NORVEX_INSTALL_LIBEXECDIR)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/${NORVEX_PACKAGE_NAME}ConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/${NORVEX_PACKAGE_NAME}Config.cmake
              ${PROJECT_BINARY_DIR}/${NORVEX_PACKAGE_NAME}ConfigVersion.cmake
        DESTINATION ${NORVEX_INSTALL_CMAKEDIR} COMPONENT Development)

# The pkg-config file finds its prefix from its own folder, so a moved prefix keeps working.
file(RELATIVE_PATH NORVEX_PC_TO_PREFIX /prefix/${NORVEX_INSTALL_PKGCONFIGDIR} /prefix)
string(REGEX REPLACE "/$" "" NORVEX_PC_TO_PREFIX "${NORVEX_PC_TO_PREFIX}")
foreach(dir LIBDIR INCLUDEDIR LIBEXECDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(NORVEX_PC_${dir} "${CMAKE_INSTALL_${dir}}")
  else()
    set(NORVEX_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
if(IS_ABSOLUTE "${NORVEX_INSTALL_PKGCONFIGDIR}")
  set(NORVEX_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  set(NORVEX_PC_PREFIX "\${pcfiledir}/${NORVEX_PC_TO_PREFIX}")
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/NorvexTracker.pc.in
               ${PROJECT_BINARY_DIR}/${NORVEX_PACKAGE_NAME}.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/${NORVEX_PACKAGE_NAME}.pc
        DESTINATION ${NORVEX_INSTALL_PKGCONFIGDIR} COMPONENT Development)
