# Install rules and the Debian package (cpack -G DEB). The daemon runs as the qorva-lokmar user
# with /var/lib/qorva-lokmar as its work directory; the package's maintainer scripts create both
# and link <work dir>/defaults to the shipped defaults below.

# The package's Debian version: the program's own version and the packaging revision (scripts/package.sh
# gives a build between releases a version naming its commit). The changelog must have an entry
# for it: the package ships that entry and the older ones.
set(LOKMAR_PACKAGE_VERSION "${PROJECT_VERSION}-1" CACHE STRING "Debian version of the package (upstream[-revision])")
set(LOKMAR_CHANGELOG "${PROJECT_SOURCE_DIR}/packaging/debian/changelog" CACHE FILEPATH
    "Debian changelog the package ships (scripts/package.sh writes one with an entry on top for a build between releases)")
set(LOKMAR_PACKAGE_MAINTAINER "qorva-lokmar developers <${LOKMAR_AUTHOR}>" CACHE STRING "Maintainer field of the package")
set(LOKMAR_LOG_FILE "/var/log/qorva-lokmar/qorva-lokmar.log" CACHE STRING "Log file named in the shipped configuration")

# The shipped configuration: the repository's defaults with the log file of an installed daemon.
file(READ ${PROJECT_SOURCE_DIR}/defaults/config.json LOKMAR_DEFAULT_CONFIG)
string(REPLACE "\"log_file\":\"\"" "\"log_file\":\"${LOKMAR_LOG_FILE}\"" LOKMAR_PACKAGE_CONFIG "${LOKMAR_DEFAULT_CONFIG}")
if(LOKMAR_PACKAGE_CONFIG STREQUAL LOKMAR_DEFAULT_CONFIG)
  message(FATAL_ERROR "defaults/config.json no longer has an empty \"log_file\" to fill in for the package")
endif()
file(WRITE ${PROJECT_BINARY_DIR}/packaging/defaults/config.json "${LOKMAR_PACKAGE_CONFIG}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/defaults/config.json)

install(TARGETS qorva-lokmar RUNTIME DESTINATION sbin)
# After the strip (CPACK_STRIP_FILES), as Debian's own packages do: the .comment section holds only
# the compiler's banner of every object linked in.
find_program(LOKMAR_OBJCOPY NAMES ${CMAKE_OBJCOPY} objcopy)
install(CODE "
  if(CMAKE_INSTALL_DO_STRIP)
    execute_process(COMMAND \"${LOKMAR_OBJCOPY}\" --remove-section=.comment
                            \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/sbin/qorva-lokmar\"
                    RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR \"objcopy --remove-section=.comment failed\")
    endif()
  endif()")
install(FILES ${PROJECT_BINARY_DIR}/packaging/defaults/config.json ${PROJECT_SOURCE_DIR}/defaults/app-manifest.json
        DESTINATION share/qorva-lokmar/defaults)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/qorva-lokmar.service DESTINATION lib/systemd/system)
install(FILES ${PROJECT_SOURCE_DIR}/docs/install.md ${PROJECT_SOURCE_DIR}/docs/configuration.md
              ${PROJECT_SOURCE_DIR}/packaging/debian/README.Debian ${PROJECT_SOURCE_DIR}/packaging/debian/copyright
        DESTINATION share/doc/qorva-lokmar)

# The changelog from this version's entry down, and the manual page, compressed as Debian ships
# them (gzip -9n: no name or time stamp, so the same sources give the same bytes).
file(READ ${LOKMAR_CHANGELOG} LOKMAR_CHANGELOG_TEXT)
string(REGEX REPLACE "[.+~]" "\\\\\\0" LOKMAR_VERSION_PATTERN "${LOKMAR_PACKAGE_VERSION}")
string(REGEX MATCH "(^|\n)qorva-lokmar \\(${LOKMAR_VERSION_PATTERN}\\) .*" LOKMAR_CHANGELOG_FROM "${LOKMAR_CHANGELOG_TEXT}")
if(NOT LOKMAR_CHANGELOG_FROM)
  message(FATAL_ERROR "${LOKMAR_CHANGELOG} has no entry for version ${LOKMAR_PACKAGE_VERSION}")
endif()
string(REGEX REPLACE "^\n" "" LOKMAR_CHANGELOG_FROM "${LOKMAR_CHANGELOG_FROM}")
file(WRITE ${PROJECT_BINARY_DIR}/packaging/changelog.Debian "${LOKMAR_CHANGELOG_FROM}")
find_program(LOKMAR_GZIP gzip REQUIRED)
foreach(pair "changelog.Debian|${PROJECT_BINARY_DIR}/packaging/changelog.Debian"
             "qorva-lokmar.8|${PROJECT_SOURCE_DIR}/packaging/qorva-lokmar.8")
  string(REPLACE "|" ";" pair "${pair}")
  list(GET pair 0 name)
  list(GET pair 1 source)
  execute_process(COMMAND ${LOKMAR_GZIP} -9n -c ${source} OUTPUT_FILE ${PROJECT_BINARY_DIR}/packaging/${name}.gz
                  RESULT_VARIABLE gzip_status)
  if(NOT gzip_status EQUAL 0)
    message(FATAL_ERROR "gzip ${source} failed")
  endif()
endforeach()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${LOKMAR_CHANGELOG}
             ${PROJECT_SOURCE_DIR}/packaging/qorva-lokmar.8)
install(FILES ${PROJECT_BINARY_DIR}/packaging/changelog.Debian.gz DESTINATION share/doc/qorva-lokmar)
install(FILES ${PROJECT_BINARY_DIR}/packaging/qorva-lokmar.8.gz DESTINATION share/man/man8)

# Debian's name for the target architecture.
if(NOT LOKMAR_DEB_ARCH)
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
    set(LOKMAR_DEB_ARCH arm64)
  elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^arm")
    set(LOKMAR_DEB_ARCH armhf)
  elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
    set(LOKMAR_DEB_ARCH amd64)
  else()
    set(LOKMAR_DEB_ARCH ${CMAKE_SYSTEM_PROCESSOR})
  endif()
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME qorva-lokmar)
# CPack writes <version>-<release>; a version without a revision has no release.
if(LOKMAR_PACKAGE_VERSION MATCHES "^(.+)-([^-]+)$")
  set(CPACK_PACKAGE_VERSION ${CMAKE_MATCH_1})
  set(CPACK_DEBIAN_PACKAGE_RELEASE ${CMAKE_MATCH_2})
else()
  set(CPACK_PACKAGE_VERSION ${LOKMAR_PACKAGE_VERSION})
endif()
set(CPACK_PACKAGE_CONTACT ${LOKMAR_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Door-lock bridge between a hub's Z-Wave locks and the maker's cloud")
set(CPACK_PACKAGE_DESCRIPTION "Daemon for a home-automation hub: it speaks JSON messages with the hub's\nlocal MQTT broker and keeps a WebSocket session with the maker's cloud, which\nlocks and unlocks doors, reads their state and manages guests' PIN codes.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES TRUE)
# The same modes whatever the builder's umask.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
    WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${LOKMAR_DEB_ARCH})
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "mosquitto, ca-certificates")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/debian/postinst
    ${PROJECT_SOURCE_DIR}/packaging/debian/prerm
    ${PROJECT_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
include(CPack)
