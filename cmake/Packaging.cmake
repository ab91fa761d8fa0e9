# What `cmake --install` puts in place: the two programs and the documents a host developer
# reads. Tests, benchmarks and fuzz targets stay in the build tree.
include(GNUInstallDirs)

set(TAVLO_INSTALL_DOCDIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/tavlododurod)

if(TARGET TavloDodurod)
  install(TARGETS TavloDodurod RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
install(TARGETS tavlo-record RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES README.md LICENSE docs/protocol.md DESTINATION ${TAVLO_INSTALL_DOCDIR})
