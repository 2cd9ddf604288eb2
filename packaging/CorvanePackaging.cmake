# CPack: on Linux three Debian packages from the install components (libcorvane2, libcorvane-dev,
# corvane-tools), on Windows the kit corvane-VERSION-windows-x64.zip with every component.
# Included from cmake/CorvaneInstall.cmake once every install rule exists; `make dist` runs it.
set(CORVANE_PACKAGE_CONTACT "Corvane developers <corvane@example.org>" CACHE STRING
    "Maintainer of the Debian packages (name <address>)")

set(CPACK_PACKAGE_NAME corvane)
set(CPACK_PACKAGE_VENDOR "The Corvane developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${CORVANE_PACKAGE_CONTACT}")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_OUTPUT_FILE_PREFIX ${PROJECT_BINARY_DIR}/packages)
set(CPACK_STRIP_FILES ON)
set(CPACK_SOURCE_GENERATOR "")

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME corvane-${PROJECT_VERSION}-windows-x64)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
  set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
  include(CPack)
  return()
endif()

if(NOT CORVANE_DEBIAN_PACKAGES)
  # A plain build packages nothing: only the Debian layout (absolute udev path, copyright files)
  # makes lintian-clean packages.
  return()
endif()

if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  set(_deb_arch arm64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  set(_deb_arch amd64)
else()
  message(FATAL_ERROR "No Debian architecture for ${CMAKE_SYSTEM_PROCESSOR}")
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime development)
if(TARGET corvane)
  list(APPEND CPACK_COMPONENTS_ALL tools)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${_deb_arch})
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Depends from dpkg-shlibdeps; on the packages of this build from the component dependencies.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
# The tool's libCorvane.so.2 is found in the build tree (it has no shlibs file until installed).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR})
# The library ships without its debug information (libCorvane.so.debug stays in the build tree).
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE OFF)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libcorvane2)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
string(CONCAT CPACK_DEBIAN_RUNTIME_DESCRIPTION
  "C library for VX640 spectrometers and QB730 LED boards\n"
  "Corvane drives VX640 spectrometers and QB730 LED control boards on serial\n"
  "ports (RS-232 or USB virtual COM ports) through a plain C interface:\n"
  "discovery, acquisition, parameters and board firmware updates.\n"
  ".\n"
  "This package holds the shared library.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libcorvane-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEVELOPMENT_DEPENDS runtime)
string(CONCAT CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION
  "C library for VX640 spectrometers and QB730 LED boards - development files\n"
  "Corvane drives VX640 spectrometers and QB730 LED control boards on serial\n"
  "ports through a plain C interface.\n"
  ".\n"
  "This package holds the header, the CMake package (find_package(Corvane)),\n"
  "the pkg-config file and the link to the shared library.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME corvane-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
set(CPACK_COMPONENT_TOOLS_DEPENDS runtime)
string(CONCAT CPACK_DEBIAN_TOOLS_DESCRIPTION
  "command-line tool for VX640 spectrometers and QB730 LED boards\n"
  "The corvane tool lists serial ports, discovers devices, reads and streams\n"
  "spectra (CSV, SVG), reads and writes parameters, sets LED duties, updates\n"
  "board firmware and serves a live spectrum view to a browser.\n"
  ".\n"
  "This package also installs udev rules that give the USB serial adapters to\n"
  "the dialout group with stable names under /dev/corvane, and the\n"
  "documentation.")

# With corvane serve: the unit and the system user it runs as, made by the postinst.
if(CORVANE_TOOLS_SERVE)
  string(APPEND CPACK_DEBIAN_TOOLS_DESCRIPTION
    "\n.\n"
    "corvane serve publishes every instrument on the machine to an MQTT broker;\n"
    "its systemd unit, corvane-serve.service, runs it as the system user corvane.")
  set(CPACK_DEBIAN_TOOLS_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/debian/postinst)
  set(CPACK_DEBIAN_TOOLS_PACKAGE_CONTROL_STRICT_PERMISSION ON)
endif()

# The ldconfig trigger that Debian's policy asks of a shared library package (CPack also writes
# postinst and postrm scripts that call ldconfig; lintian warns about those, harmlessly).
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/debian/triggers)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# copyright, changelog.gz and the notices in each package's documentation folder.
find_program(CORVANE_GZIP gzip REQUIRED)
set(_changelog ${PROJECT_BINARY_DIR}/packaging/changelog)
configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/changelog.in ${_changelog} @ONLY)
execute_process(COMMAND ${CORVANE_GZIP} -n -9 -f -k ${_changelog} COMMAND_ERROR_IS_FATAL ANY)
foreach(_component runtime development tools)
  string(TOUPPER ${_component} _upper)
  set(PACKAGE ${CPACK_DEBIAN_${_upper}_PACKAGE_NAME})
  set(_dir ${PROJECT_BINARY_DIR}/packaging/${PACKAGE})
  configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/copyright.in ${_dir}/copyright @ONLY)
  install(FILES ${_dir}/copyright ${_changelog}.gz ${PROJECT_SOURCE_DIR}/THIRD-PARTY-NOTICES
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${PACKAGE} COMPONENT ${_component})
endforeach()

# A cross build's dpkg-shlibdeps reads the target's libraries and the dpkg database of its
# architecture (the :arm64 multiarch packages).
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/packaging/CPackProjectConfig.cmake)
file(WRITE ${CPACK_PROJECT_CONFIG_FILE} "set(ENV{DEB_HOST_ARCH} ${_deb_arch})\n")
include(CPack)
