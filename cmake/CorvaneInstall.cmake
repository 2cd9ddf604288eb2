# Install rules: the shared library (versioned file, SONAME link and the unversioned link hosts
# open), the public header, a CMake package (Corvane::Corvane), a pkg-config file, the udev rules,
# the corvane tool, the documentation, LICENSE and THIRD-PARTY-NOTICES. The static layer
# libraries, tests and simulators are not installed.
#
# Components, one per package: runtime (the library), development (header, CMake package,
# corvane.pc, the unversioned link or import library), tools (the corvane tool, the udev rules,
# the documentation). packaging/CorvanePackaging.cmake turns them into .debs or the Windows kit.
include(CMakePackageConfigHelpers)
# Directories made by the install (and so in the packages) are rwxr-xr-x whatever the umask.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(CORVANE_INSTALL_CMAKEDIR "" CACHE STRING
    "Where the CMake package files go, relative to the prefix (empty: LIBDIR/cmake/Corvane)")
# Follows a libdir changed after the first configure unless set explicitly.
set(_cmake_dir ${CORVANE_INSTALL_CMAKEDIR})
if(NOT _cmake_dir)
  set(_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/Corvane)
endif()
# Debian layout: each package gets its copyright and changelog in /usr/share/doc/<package>, the
# udev rules go to /lib/udev/rules.d and the documentation to corvane-tools' folder.
option(CORVANE_DEBIAN_PACKAGES "Install in the layout of the Debian packages (make dist)" OFF)
if(WIN32)
  set(_doc_dir doc)
  set(_licence_dir .)
elseif(CORVANE_DEBIAN_PACKAGES)
  set(_doc_dir ${CMAKE_INSTALL_DATAROOTDIR}/doc/corvane-tools)
else()
  set(_doc_dir ${CMAKE_INSTALL_DOCDIR})
  set(_licence_dir ${CMAKE_INSTALL_DOCDIR})
endif()

install(TARGETS Corvane EXPORT CorvaneTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
install(FILES ${PROJECT_SOURCE_DIR}/include/corvane/corvane.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/corvane COMPONENT development)

# Windows: the import library MinGW's linker wrote is in GNU format. When llvm-dlltool is there,
# lib/Corvane.lib is made again in the short import format that Microsoft's linker reads (and
# MinGW's too), from the export list the link wrote; the GNU one is kept as lib/libCorvane.dll.a.
if(WIN32)
  find_program(CORVANE_LLVM_DLLTOOL NAMES llvm-dlltool llvm-dlltool-14)
  if(CORVANE_LLVM_DLLTOOL)
    set(_def ${PROJECT_BINARY_DIR}/Corvane.def)
    set(_msvc_lib ${PROJECT_BINARY_DIR}/msvc/Corvane.lib)
    target_link_options(Corvane PRIVATE -Wl,--output-def,${_def})
    file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/msvc)
    add_custom_command(TARGET Corvane POST_BUILD
      COMMAND ${CORVANE_LLVM_DLLTOOL} -m i386:x86-64 -d ${_def} -D Corvane.dll -l ${_msvc_lib}
      VERBATIM)
    install(FILES $<TARGET_LINKER_FILE:Corvane> DESTINATION ${CMAKE_INSTALL_LIBDIR}
      RENAME libCorvane.dll.a COMPONENT development)
    # Replaces the GNU-format Corvane.lib that install(TARGETS) put there just before.
    install(FILES ${_msvc_lib} DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
  endif()
endif()

install(EXPORT CorvaneTargets NAMESPACE Corvane:: DESTINATION ${_cmake_dir}
  COMPONENT development)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/CorvaneConfig.cmake.in
  ${PROJECT_BINARY_DIR}/CorvaneConfig.cmake INSTALL_DESTINATION ${_cmake_dir})
# A 2.x host works with any later 2.x library; a new major version is a new interface.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/CorvaneConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/CorvaneConfig.cmake ${PROJECT_BINARY_DIR}/CorvaneConfigVersion.cmake
  DESTINATION ${_cmake_dir} COMPONENT development)

# The pkg-config file finds its prefix from its own place (pcfiledir), so it stays right for a
# prefix chosen at install time (cmake --install --prefix) or a moved tree.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(CORVANE_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH _up "/_/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/_")
  string(REGEX REPLACE "/$" "" _up "${_up}")
  set(CORVANE_PC_PREFIX "\${pcfiledir}/${_up}")
endif()
foreach(_dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${_dir}}")
    set(CORVANE_PC_${_dir} "${CMAKE_INSTALL_${_dir}}")
  else()
    set(CORVANE_PC_${_dir} "\${prefix}/${CMAKE_INSTALL_${_dir}}")
  endif()
endforeach()
configure_file(${PROJECT_SOURCE_DIR}/cmake/corvane.pc.in ${PROJECT_BINARY_DIR}/corvane.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/corvane.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
  COMPONENT development)

# udev rules go below the prefix's lib/ (not the multiarch libdir): that is where udev reads them
# for the /usr prefix. A Debian package puts them where Debian's own packages do, /lib.
if(CMAKE_SYSTEM_NAME STREQUAL "Linux" AND EXISTS ${PROJECT_SOURCE_DIR}/udev/60-corvane.rules)
  if(CORVANE_DEBIAN_PACKAGES)
    set(_udev_dir /lib/udev/rules.d)
  else()
    set(_udev_dir lib/udev/rules.d)
  endif()
  install(FILES ${PROJECT_SOURCE_DIR}/udev/60-corvane.rules DESTINATION ${_udev_dir} COMPONENT tools)
endif()

# Documentation with the tool; the licence and the notices with every part (a Debian package has
# its copyright file instead, made by the packaging).
file(GLOB _docs ${PROJECT_SOURCE_DIR}/docs/*.md)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${_docs} DESTINATION ${_doc_dir} COMPONENT tools)
if(NOT CORVANE_DEBIAN_PACKAGES)
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/THIRD-PARTY-NOTICES
    DESTINATION ${_licence_dir} COMPONENT runtime)
endif()

# The tool's target is made later (tools/), so its rule and the packaging wait for the end of the
# top-level directory. corvane-sim stays a development program.
function(_corvane_install_tool_and_packaging)
  if(TARGET corvane)
    install(TARGETS corvane RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
    # Its manual page (compressed in a Debian package, as Debian's policy asks).
    if(NOT WIN32)
      set(_man ${PROJECT_BINARY_DIR}/packaging/corvane.1)
      configure_file(${PROJECT_SOURCE_DIR}/packaging/corvane.1.in ${_man} @ONLY)
      if(CORVANE_DEBIAN_PACKAGES)
        find_program(CORVANE_GZIP gzip REQUIRED)
        execute_process(COMMAND ${CORVANE_GZIP} -n -9 -f -k ${_man} COMMAND_ERROR_IS_FATAL ANY)
        set(_man ${_man}.gz)
      endif()
      install(FILES ${_man} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)
    endif()
    # corvane serve as a system service, where the tool has the command: its systemd unit and the
    # system user it runs as (sysusers.d; the Debian package creates it when installed).
    get_target_property(_tool_definitions corvane COMPILE_DEFINITIONS)
    if(NOT WIN32 AND "CORVANE_WITH_SERVE" IN_LIST _tool_definitions)
      if(CORVANE_DEBIAN_PACKAGES)
        set(_systemd_dir /lib/systemd/system)
        set(_sysusers_dir /usr/lib/sysusers.d)
      else()
        set(_systemd_dir lib/systemd/system)
        set(_sysusers_dir lib/sysusers.d)
      endif()
      install(FILES ${PROJECT_SOURCE_DIR}/tools/corvane/systemd/corvane-serve.service DESTINATION ${_systemd_dir}
              COMPONENT tools)
      install(FILES ${PROJECT_SOURCE_DIR}/tools/corvane/systemd/corvane.conf DESTINATION ${_sysusers_dir}
              COMPONENT tools)
      set(CORVANE_TOOLS_SERVE ON)
    endif()
  endif()
  include(${PROJECT_SOURCE_DIR}/packaging/CorvanePackaging.cmake)
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL _corvane_install_tool_and_packaging)
