# What `cmake --install` puts where, and the Debian packages that
# `cpack -G DEB` makes of it (run in the build folder, after the build).
#
# Install components, one package each:
#   programs     velmora-launcher, velmora-updater beside it (the bootstrap
#                starts the updater from its own folder) and quiver; package
#                velmora-bootstrap
#   development  the plug-in interface a launcher core implements,
#                <include>/velmora/launch/plugin_interface.h, with its
#                pkg-config module velmora-launcher-plugin; package
#                velmora-bootstrap-dev
#   sample       the sample launcher core, a test fixture: left out of a plain
#                `cmake --install`, installed with `--component sample`;
#                package velmora-bootstrap-sample-core
# The packages' dependencies come from dpkg-shlibdeps, and their binaries are
# stripped.

include(GNUInstallDirs)

set(_velmora_components programs development sample)
set(_velmora_package_programs velmora-bootstrap)
set(_velmora_package_development velmora-bootstrap-dev)
set(_velmora_package_sample velmora-bootstrap-sample-core)

install(TARGETS velmora-launcher velmora-updater quiver
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT programs)
install(TARGETS launcher_core
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}/velmora/sample COMPONENT sample EXCLUDE_FROM_ALL)
install(FILES ${PROJECT_SOURCE_DIR}/src/launch/plugin_interface.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/velmora/launch COMPONENT development)

# The pkg-config file names the prefix the files are installed under, which
# only the installation knows (cpack installs under /usr whatever the build's
# CMAKE_INSTALL_PREFIX), so it is written then.
set(_velmora_pc ${CMAKE_BINARY_DIR}/pkgconfig/velmora-launcher-plugin.pc)
if(IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(_velmora_pc_includedir "${CMAKE_INSTALL_INCLUDEDIR}/velmora")
else()
  set(_velmora_pc_includedir "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}/velmora")
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_DATADIR}")
  set(_velmora_pc_destination "${CMAKE_INSTALL_DATADIR}/pkgconfig")
else()
  set(_velmora_pc_destination "\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/pkgconfig")
endif()
install(CODE "
  set(VELMORA_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  set(VELMORA_PC_INCLUDEDIR [[${_velmora_pc_includedir}]])
  set(VELMORA_VERSION [[${VELMORA_VERSION}]])
  configure_file([[${CMAKE_CURRENT_LIST_DIR}/velmora-launcher-plugin.pc.in]] [[${_velmora_pc}]] @ONLY)
  file(INSTALL [[${_velmora_pc}]] DESTINATION \"${_velmora_pc_destination}\")"
  COMPONENT development)

# Manual pages, docs/man/<name>.<section>, and the bash completion of quiver,
# docs/completion/quiver.bash, where the tree has them. The pages are
# installed compressed, as Debian keeps them (gzip -9n: no name or time in
# the file, so a rebuild gives the same bytes), where gzip is found. The
# completion goes where bash-completion looks for it under the prefix.
file(GLOB _velmora_man_pages CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/man/*.[1-9])
find_program(VELMORA_GZIP gzip)
set(_velmora_compressed_pages "")
foreach(page IN LISTS _velmora_man_pages)
  string(REGEX REPLACE "^.*\\.([1-9])$" "\\1" section "${page}")
  get_filename_component(name "${page}" NAME)
  set(installed ${page})
  if(VELMORA_GZIP)
    set(installed ${CMAKE_BINARY_DIR}/man/${name}.gz)
    add_custom_command(OUTPUT ${installed}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
      COMMAND sh -c "\"$1\" -9n -c \"$2\" > \"$3\"" sh ${VELMORA_GZIP} ${page} ${installed}
      DEPENDS ${page} VERBATIM)
    list(APPEND _velmora_compressed_pages ${installed})
  endif()
  install(FILES ${installed} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT programs)
endforeach()
if(_velmora_compressed_pages)
  add_custom_target(velmora_man_pages ALL DEPENDS ${_velmora_compressed_pages})
endif()
if(EXISTS ${PROJECT_SOURCE_DIR}/docs/completion/quiver.bash)
  install(FILES ${PROJECT_SOURCE_DIR}/docs/completion/quiver.bash
    DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME quiver
    COMPONENT programs)
endif()

# Each package carries the licence as its copyright file, where Debian
# keeps one per package.
foreach(component IN LISTS _velmora_components)
  set(exclude "")
  if(component STREQUAL "sample")
    set(exclude EXCLUDE_FROM_ALL)
  endif()
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${_velmora_package_${component}}
    RENAME copyright COMPONENT ${component} ${exclude})
endforeach()

# The Debian packages, versioned VELMORA_VERSION.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME velmora-bootstrap)
set(CPACK_PACKAGE_VERSION ${VELMORA_VERSION})
set(CPACK_PACKAGE_VENDOR "The Velmora bootstrap authors")
set(CPACK_PACKAGE_CONTACT "The Velmora bootstrap authors")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL ${_velmora_components})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION games)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
foreach(component IN LISTS _velmora_components)
  string(TOUPPER ${component} upper)
  set(CPACK_DEBIAN_${upper}_PACKAGE_NAME ${_velmora_package_${component}})
endforeach()
set(CPACK_COMPONENT_PROGRAMS_DESCRIPTION "Native bootstrap of the Velmora game launcher
velmora-launcher prepares the launcher's folders and log, brings the
bootstrap, the launcher core and the Java runtime up to date from the
manifests of a quiver content backend (through velmora-updater), then starts
the launcher core. quiver is the update engine on the command line, for
publishers and operators.")
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION "Plug-in interface of the Velmora bootstrap
The C entry points a launcher core library implements for velmora-launcher
to load and run it, with the pkg-config module velmora-launcher-plugin.")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_SAMPLE_DESCRIPTION "Sample launcher core of the Velmora bootstrap
A small liblauncher.so that prints what velmora-launcher hands it, for
trying a backend and for tests. It is not the product's launcher core.")
set(CPACK_COMPONENT_SAMPLE_DEPENDS programs)
include(CPack)
