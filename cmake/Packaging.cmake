# What `cmake --install` puts in place: the two programs and the documents a host developer
# reads. Tests, benchmarks and fuzz targets stay in the build tree.
include(GNUInstallDirs)

set(TAVLO_INSTALL_DOCDIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/tavlododurod)

if(TARGET TavloDodurod)
  install(TARGETS TavloDodurod RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
install(TARGETS tavlo-record RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES README.md LICENSE docs/protocol.md DESTINATION ${TAVLO_INSTALL_DOCDIR})

# A Debian package of the same files: `cpack` in the build directory, or the `package` target.
# Its Depends come from the libraries the programs link (dpkg-shlibdeps), never a list of ours.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tavlododurod)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "TavloDodurod developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "audio capture helper for desktop applications")
# Lines as they are to stand in the control file, which wants them under 80 characters.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "TavloDodurod runs as a child process of a host application and captures a"
  "microphone and the system audio (all of it, or one application's) at the"
  "same time, as 16 kHz mono 16-bit frames on its standard output, driven by"
  "text commands on its standard input, with JSON status events on its"
  "standard error. It runs on PulseAudio and on PipeWire (pipewire-pulse)."
  ""
  "tavlo-record, a reference host, records both sources to WAV files.")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "TavloDodurod developers <dev@tavlo.invalid>")
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# It is a client: the audio server itself may run anywhere the user's session points it.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "pulseaudio | pipewire-pulse")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
include(CPack)
