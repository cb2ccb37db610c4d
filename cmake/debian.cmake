# SPDX-License-Identifier: MIT
# Debian packages (cpack -G DEB in a build configured with
# -DCMAKE_INSTALL_PREFIX=/usr, which puts the libraries in the multiarch
# directory): libdavevar0 holds the shared library, libdavevar-dev the headers,
# the static library, the .pc files and the CMake package, libdavevar0-dbgsym
# the shared library's symbols and debug information. The packages pass
# lintian: each carries its copyright (DEP-5) and changelog, the library
# package a symbols file, and ldconfig runs from dpkg's trigger, not from
# maintainer scripts.
set(deb_version ${PROJECT_VERSION}-1)
set(deb_dir ${PROJECT_BINARY_DIR}/debian)

# DEP-5 copyright, the MIT text from LICENSE as its license paragraph.
file(STRINGS ${PROJECT_SOURCE_DIR}/LICENSE license_lines)
file(STRINGS ${PROJECT_SOURCE_DIR}/LICENSE copyright_line REGEX "^Copyright ")
string(REGEX REPLACE "^Copyright (\\([cC]\\) )?" "" copyright_holder "${copyright_line}")
set(copyright "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: ${PROJECT_NAME}
Upstream-Contact: ${DAVEVAR_MAINTAINER}

Files: *
Copyright: ${copyright_holder}
License: MIT

License: MIT
")
# The license's own title and copyright line are the paragraphs above.
list(FILTER license_lines EXCLUDE REGEX "^(MIT License|Copyright .*)$")
set(leading ON)
foreach(line IN LISTS license_lines)
  if(line STREQUAL "")
    if(NOT leading)
      string(APPEND copyright " .\n")
    endif()
  else()
    set(leading OFF)
    string(APPEND copyright " ${line}\n")
  endif()
endforeach()
file(WRITE ${deb_dir}/copyright "${copyright}")

# The changelog, from CHANGELOG.md (reconfigured when it changes).
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/CHANGELOG.md)
string(TIMESTAMP today "%Y-%m-%d" UTC)
execute_process(
  COMMAND awk -v version=${PROJECT_VERSION} -v revision=1 -v "maintainer=${DAVEVAR_MAINTAINER}" -v today=${today}
          -f ${PROJECT_SOURCE_DIR}/cmake/debian-changelog.awk ${PROJECT_SOURCE_DIR}/CHANGELOG.md
  OUTPUT_FILE ${deb_dir}/changelog.Debian RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "could not write the Debian changelog from CHANGELOG.md")
endif()
file(STRINGS ${deb_dir}/changelog.Debian changelog_entries REGEX "^davevar \\(")
execute_process(COMMAND gzip -9nf ${deb_dir}/changelog.Debian RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "could not compress the Debian changelog")
endif()

# The symbols file: every symbol of the ABI list with the release that first
# exported it; one not yet released is this version's.
set(abi_list ${PROJECT_SOURCE_DIR}/abi/libdavevar.so.${PROJECT_VERSION_MAJOR}.symbols)
set(abi_versions ${PROJECT_SOURCE_DIR}/abi/libdavevar.so.${PROJECT_VERSION_MAJOR}.versions)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${abi_list} ${abi_versions})
file(STRINGS ${abi_list} abi_symbols REGEX "^gy_")
file(STRINGS ${abi_versions} abi_released REGEX "^gy_")
set(symbols "libdavevar.so.${PROJECT_VERSION_MAJOR} libdavevar0 #MINVER#\n* Build-Depends-Package: libdavevar-dev\n")
foreach(symbol IN LISTS abi_symbols)
  set(since ${PROJECT_VERSION})
  foreach(entry IN LISTS abi_released)
    if(entry MATCHES "^${symbol} +([0-9.]+)$")
      set(since ${CMAKE_MATCH_1})
    endif()
  endforeach()
  string(APPEND symbols " ${symbol}@Base ${since}\n")
endforeach()
file(WRITE ${deb_dir}/symbols "${symbols}")
file(WRITE ${deb_dir}/shlibs "libdavevar ${PROJECT_VERSION_MAJOR} libdavevar0 (>= ${PROJECT_VERSION})\n")
file(WRITE ${deb_dir}/triggers "activate-noawait ldconfig\n")

# The packages are not uploaded to Debian, so the first release's entry closes
# no bug that asks for a new package there.
list(LENGTH changelog_entries releases)
file(WRITE ${deb_dir}/lintian-overrides "initial-upload-closes-no-bugs\n")

# Installed only by the packages (cpack installs each component by name; a
# plain cmake --install leaves them out).
foreach(package IN ITEMS runtime:libdavevar0 dev:libdavevar-dev)
  string(REPLACE ":" ";" package ${package})
  list(GET package 0 component)
  list(GET package 1 name)
  install(FILES ${deb_dir}/copyright ${deb_dir}/changelog.Debian.gz DESTINATION share/doc/${name}
    COMPONENT ${component} EXCLUDE_FROM_ALL)
  if(releases EQUAL 1)
    install(FILES ${deb_dir}/lintian-overrides DESTINATION share/lintian/overrides RENAME ${name}
      COMPONENT ${component} EXCLUDE_FROM_ALL)
  endif()
endforeach()

# The static library needs the C++ runtime's development files to link: the
# package that holds those of the compiler this build uses.
set(cxx_runtime_dev "")
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libstdc++.so
  OUTPUT_VARIABLE libstdcxx OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(libstdcxx)
  execute_process(COMMAND dpkg-query -S ${libstdcxx}
    OUTPUT_VARIABLE owner OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(owner MATCHES "^([a-z0-9.+-]+)(:[a-z0-9]+)?: ")
    set(cxx_runtime_dev "${CMAKE_MATCH_1} | ")
  endif()
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME davevar)
set(CPACK_PACKAGE_VENDOR "the davevar authors")
set(CPACK_PACKAGE_CONTACT "${DAVEVAR_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGE_FILE_NAME davevar-${PROJECT_VERSION})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime dev)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_LICENSE MIT)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libdavevar0)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
# dpkg-shlibdeps names the C and C++ runtimes the library loads.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${deb_dir}/shlibs ${deb_dir}/symbols ${deb_dir}/triggers)
# Strips the library and puts what it took out into libdavevar0-dbgsym.
set(CPACK_DEBIAN_RUNTIME_DEBUGINFO_PACKAGE ON)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "The shared library. Event loops for the threads of Linux host
applications, with timers, async handles, files whose transfers run on worker
threads, observers, and fiber loops on dispatch queues, used through a C
interface.")
set(CPACK_DEBIAN_DEV_PACKAGE_NAME libdavevar-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libdavevar0 (= ${deb_version}), ${cxx_runtime_dev}libstdc++-dev")
set(CPACK_DEBIAN_DEV_PACKAGE_SUGGESTS pkg-config)
set(CPACK_DEBIAN_DEV_DESCRIPTION "Development files: the C headers and the C++20
header davevar.hpp, the static library, the pkg-config files (davevar,
davevar-static) and the CMake package (davevar::davevar,
davevar::davevar_static).")
# CPack adds maintainer scripts that call ldconfig to a package with a shared
# library (the trigger above does that job) and writes its build paths into
# the debug package's md5sums: cmake/debian-post-build.cmake mends both.
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/debian-post-build.cmake)
include(CPack)
