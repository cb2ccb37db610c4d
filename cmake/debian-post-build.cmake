# SPDX-License-Identifier: MIT
# Run by cpack after it built the Debian packages (CPACK_POST_BUILD_SCRIPTS),
# on each package, which is then built again:
# - the postinst and postrm that only call ldconfig are taken out (the library
#   package's trigger runs ldconfig instead);
# - the debug package's md5sums, which cpack writes with its own build paths,
#   are written again, and its documentation directory is the library
#   package's, as in Debian's own debug packages;
# - a static library loses its debug information, as Debian strips them.
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(NOT package MATCHES "\\.d?deb$")
    continue()
  endif()
  set(tree ${package}.tree)
  file(REMOVE_RECURSE ${tree})
  execute_process(COMMAND dpkg-deb -R ${package} ${tree} COMMAND_ERROR_IS_FATAL ANY)
  foreach(script postinst postrm)
    if(EXISTS ${tree}/DEBIAN/${script})
      file(STRINGS ${tree}/DEBIAN/${script} lines)
      list(FILTER lines EXCLUDE REGEX "^(#!/bin/sh|set -e|if \\[ \"\\$1\" = \"(configure|remove)\" \\]; then|\tldconfig|fi|)$")
      if(lines)
        message(FATAL_ERROR "${package}: ${script} does more than call ldconfig: ${lines}")
      endif()
      file(REMOVE ${tree}/DEBIAN/${script})
    endif()
  endforeach()
  file(GLOB_RECURSE archives ${tree}/usr/*.a)
  foreach(archive IN LISTS archives)
    execute_process(COMMAND strip --strip-debug --remove-section=.comment --enable-deterministic-archives ${archive}
      COMMAND_ERROR_IS_FATAL ANY)
    file(RELATIVE_PATH name ${tree} ${archive})
    file(MD5 ${archive} sum)
    file(STRINGS ${tree}/DEBIAN/md5sums md5sums)
    list(TRANSFORM md5sums REPLACE "^[0-9a-f]+  ${name}$" "${sum}  ${name}")
    list(JOIN md5sums "\n" md5sums)
    file(WRITE ${tree}/DEBIAN/md5sums "${md5sums}\n")
  endforeach()
  if(package MATCHES "/([^/_]+)-dbgsym_[^/]*\\.ddeb$")
    set(library_package ${CMAKE_MATCH_1})
    file(MAKE_DIRECTORY ${tree}/usr/share/doc)
    file(CREATE_LINK ${library_package} ${tree}/usr/share/doc/${library_package}-dbgsym SYMBOLIC)
    file(GLOB_RECURSE files RELATIVE ${tree} ${tree}/usr/*)
    set(md5sums "")
    foreach(file IN LISTS files)
      if(NOT IS_SYMLINK ${tree}/${file})
        file(MD5 ${tree}/${file} sum)
        string(APPEND md5sums "${sum}  ${file}\n")
      endif()
    endforeach()
    file(WRITE ${tree}/DEBIAN/md5sums "${md5sums}")
  endif()
  execute_process(COMMAND dpkg-deb --root-owner-group -Zxz -b ${tree} ${package}
    OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE ${tree})
endforeach()
