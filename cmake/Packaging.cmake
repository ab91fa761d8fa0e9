# What `cmake --install` puts in place: the two programs with their manual pages, the documents a
# host developer reads, and the Python and Node clients. Tests, benchmarks and fuzz targets stay
# in the build tree.
include(GNUInstallDirs)

set(TAVLO_INSTALL_DOCDIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/tavlododurod)

if(TARGET TavloDodurod)
  install(TARGETS TavloDodurod RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
install(TARGETS tavlo-record RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES README.md LICENSE docs/protocol.md DESTINATION ${TAVLO_INSTALL_DOCDIR})

# Manual pages and the changelog go out compressed, as Debian has them; -n keeps the bytes the
# same from build to build.
set(TAVLO_MAN_PAGES ${PROJECT_SOURCE_DIR}/docs/man/TavloDodurod.1
                    ${PROJECT_SOURCE_DIR}/docs/man/tavlo-record.1)
set(TAVLO_PACKAGE_DIR ${PROJECT_BINARY_DIR}/package)
set(compressed_docs)
foreach(source IN LISTS TAVLO_MAN_PAGES ITEMS ${PROJECT_SOURCE_DIR}/cmake/debian/changelog)
  get_filename_component(name ${source} NAME)
  if(name STREQUAL "changelog")
    set(name changelog.Debian)
  endif()
  add_custom_command(OUTPUT ${TAVLO_PACKAGE_DIR}/${name}.gz
                     COMMAND ${CMAKE_COMMAND} -E copy ${source} ${TAVLO_PACKAGE_DIR}/${name}
                     COMMAND gzip -9nf ${TAVLO_PACKAGE_DIR}/${name}
                     DEPENDS ${source} VERBATIM)
  list(APPEND compressed_docs ${TAVLO_PACKAGE_DIR}/${name}.gz)
endforeach()
add_custom_target(tavlo_package_docs ALL DEPENDS ${compressed_docs})
install(FILES ${TAVLO_PACKAGE_DIR}/TavloDodurod.1.gz ${TAVLO_PACKAGE_DIR}/tavlo-record.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${TAVLO_PACKAGE_DIR}/changelog.Debian.gz DESTINATION ${TAVLO_INSTALL_DOCDIR})

# The copyright file in Debian's machine-readable form, its licence text taken from LICENSE so
# that the two cannot differ.
file(READ ${PROJECT_SOURCE_DIR}/LICENSE license)
if(NOT license MATCHES "^MIT License\n+Copyright \\(c\\) ([^\n]+)\n+(.*[^\n])\n*$")
  message(FATAL_ERROR "LICENSE is no longer the MIT licence that cmake/debian/copyright.in names")
endif()
set(TAVLO_COPYRIGHT ${CMAKE_MATCH_1})
# Continuation lines start with a space, and an empty one is " .".
string(REPLACE "\n\n" "\n.\n" TAVLO_LICENSE_TEXT " ${CMAKE_MATCH_2}")
string(REPLACE "\n" "\n " TAVLO_LICENSE_TEXT "${TAVLO_LICENSE_TEXT}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/copyright.in ${TAVLO_PACKAGE_DIR}/copyright @ONLY)
install(FILES ${TAVLO_PACKAGE_DIR}/copyright DESTINATION ${TAVLO_INSTALL_DOCDIR})
install(FILES ${PROJECT_SOURCE_DIR}/cmake/debian/lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME tavlododurod)

# The clients, where Debian's own python3-* and node-* packages put theirs. Whole folders, and
# the declaration files by a glob taken at install time, so that whatever the clients grow comes
# along.
set(TAVLO_PYTHON_DIR lib/python3/dist-packages CACHE STRING
    "Where the Python client is installed, under the prefix")
set(TAVLO_NODE_DIR ${CMAKE_INSTALL_DATAROOTDIR}/nodejs CACHE STRING
    "Where the Node client is installed, under the prefix")
install(DIRECTORY ${PROJECT_SOURCE_DIR}/clients/python/src/tavlododurod
        DESTINATION ${TAVLO_PYTHON_DIR}
        PATTERN "__pycache__" EXCLUDE PATTERN "*.pyc" EXCLUDE)
set(node_source ${PROJECT_SOURCE_DIR}/clients/node)
install(FILES ${node_source}/package.json DESTINATION ${TAVLO_NODE_DIR}/tavlododurod)
install(DIRECTORY ${node_source}/lib DESTINATION ${TAVLO_NODE_DIR}/tavlododurod)
install(CODE "file(GLOB declarations \"${node_source}/*.d.ts\")
  if(declarations)
    file(INSTALL \${declarations} DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${TAVLO_NODE_DIR}/tavlododurod\")
  endif()")

# A Debian package of the same files: `cpack` in the build directory, or the `package` target.
# Its Depends come from the libraries the programs link (dpkg-shlibdeps), never a list of ours.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tavlododurod)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# The first packaging of this upstream version; cmake/debian/changelog names the same.
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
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
# The clients are plain source for the system's interpreters; the programs need neither.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "python3, nodejs")
# The names under which Debian's own packages of a Python or Node module would be found.
set(CPACK_DEBIAN_PACKAGE_PROVIDES "python3-tavlododurod, node-tavlododurod")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
include(CPack)
