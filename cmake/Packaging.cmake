# SPDX-License-Identifier: MIT
#
# The Debian package of tarnvik, made by CPack from a release build:
#
#   cmake -S . -B build/tool -G Ninja -DCMAKE_BUILD_TYPE=Release && cmake --build build/tool
#   cpack -G DEB --config build/tool/CPackConfig.cmake      # build/tool/tarnvik_1.0.0_amd64.deb
#
# Its file list is in docs/packaging.md, which .ci/run holds the package to.
#
# It holds what cmake --install installs below /usr (the two programs, the headers, the CMake
# package, the manual pages, README.md and the pages of docs/), plus the two files Debian wants in
# /usr/share/doc/tarnvik: copyright, in the machine-readable format and made from LICENSE, and
# changelog.gz, packaging/debian/changelog compressed. Those two are the component debian-docs,
# which only the package installs: cmake --install leaves them out. The package's version is the
# project's, 1.0.0, with no Debian revision, which makes it a native package, whose changelog (in
# Debian's syntax) is changelog.gz; a changelog.Debian.gz is for a package with a revision, 1.0.0-1,
# beside the upstream changelog.
#
# What lintian asks of it, and where that is done: binaries stripped (CPACK_STRIP_FILES), manual
# pages and changelog compressed with gzip -9n (here and in docs/man, since CPack does not), files
# 0644 and programs 0755 whatever the umask (install() sets these), directories 0755 whatever the
# umask (the script below: the folders that the install makes in CPack's staging tree are made with
# the umask applied, CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS notwithstanding), and the control
# files 0644 (CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION).
#
# Included at the end of the top-level CMakeLists.txt, after docs/man, which finds gzip.

set(TARNVIK_PACKAGE_MAINTAINER "tarnvik developers <tarnvik@example.org>" CACHE STRING
    "The Maintainer field of the Debian package: a name and an address")

# copyright: LICENSE's permission text as the licence's paragraph, where an empty line is " .".
file(READ "${PROJECT_SOURCE_DIR}/LICENSE" tarnvik_license)
string(REGEX REPLACE "^.*Copyright \\(c\\) ([^\n]*)\n\n" "" tarnvik_license_text "${tarnvik_license}")
string(REGEX MATCH "Copyright \\(c\\) ([^\n]*)" tarnvik_license_holder "${tarnvik_license}")
set(tarnvik_license_holder "${CMAKE_MATCH_1}")
string(STRIP "${tarnvik_license_text}" tarnvik_license_text)
string(REPLACE "\n\n" "\n.\n" tarnvik_license_text "${tarnvik_license_text}")
string(REPLACE "\n" "\n " tarnvik_license_text "${tarnvik_license_text}")
set(tarnvik_debian_docs "${PROJECT_BINARY_DIR}/debian-docs")
file(CONFIGURE OUTPUT "${tarnvik_debian_docs}/copyright" @ONLY CONTENT
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: @PROJECT_NAME@

Files: *
Copyright: @tarnvik_license_holder@
License: Expat
 @tarnvik_license_text@
")

# changelog.gz, compressed with gzip -9n as the manual pages are (docs/man/CMakeLists.txt).
set(tarnvik_changelog_source "${PROJECT_SOURCE_DIR}/packaging/debian/changelog")
set(tarnvik_changelog "${tarnvik_debian_docs}/changelog")
if(TARNVIK_GZIP)
  add_custom_command(
    OUTPUT "${tarnvik_changelog}.gz"
    COMMAND "${CMAKE_COMMAND}" -E copy "${tarnvik_changelog_source}" "${tarnvik_changelog}"
    COMMAND "${TARNVIK_GZIP}" -9nf "${tarnvik_changelog}"
    DEPENDS "${tarnvik_changelog_source}"
    COMMENT "Compressing the Debian changelog"
    VERBATIM)
  add_custom_target(tarnvik_debian_changelog ALL DEPENDS "${tarnvik_changelog}.gz")
  set(tarnvik_changelog "${tarnvik_changelog}.gz")
else()
  configure_file("${tarnvik_changelog_source}" "${tarnvik_changelog}" COPYONLY)
endif()
install(FILES "${tarnvik_debian_docs}/copyright" "${tarnvik_changelog}"
        DESTINATION "${CMAKE_INSTALL_DOCDIR}" COMPONENT debian-docs EXCLUDE_FROM_ALL)

# The manual as it reads in the repository: README.md, with the pages and pictures of docs/ beside
# it in docs/, and the examples in examples/, so that the README's links hold in share/doc/tarnvik
# too. Installed by cmake --install as well. The manual pages of docs/man are installed into
# share/man instead (docs/man), so each link to one (docs/man/tarnvik.1, or man/tarnvik.1 from
# docs/) is made one to the page installed there, in the copy of the page that is installed.
file(GLOB tarnvik_doc_pages CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/docs/*.md")
file(GLOB tarnvik_doc_pictures CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/docs/*.png")
set(tarnvik_man_suffix "")
if(TARNVIK_GZIP)
  set(tarnvik_man_suffix ".gz")
endif()
foreach(page IN ITEMS "${PROJECT_SOURCE_DIR}/README.md" ${tarnvik_doc_pages})
  cmake_path(RELATIVE_PATH page BASE_DIRECTORY "${PROJECT_SOURCE_DIR}" OUTPUT_VARIABLE relative)
  cmake_path(GET relative PARENT_PATH folder)
  cmake_path(APPEND CMAKE_INSTALL_FULL_DOCDIR "${folder}" OUTPUT_VARIABLE installed_folder)
  cmake_path(RELATIVE_PATH CMAKE_INSTALL_FULL_MANDIR BASE_DIRECTORY "${installed_folder}"
             OUTPUT_VARIABLE to_man)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${page}")
  file(READ "${page}" text)
  string(REGEX REPLACE "\\]\\((docs/)?man/([a-z-]+)\\.([1-9])\\)"
         "](${to_man}/man\\3/\\2.\\3${tarnvik_man_suffix})" text "${text}")
  set(copy "${PROJECT_BINARY_DIR}/installed-docs/${relative}")
  file(WRITE "${copy}.new" "${text}")
  file(COPY_FILE "${copy}.new" "${copy}" ONLY_IF_DIFFERENT)
  file(REMOVE "${copy}.new")
  install(FILES "${copy}" DESTINATION "${CMAKE_INSTALL_DOCDIR}/${folder}")
endforeach()
install(FILES ${tarnvik_doc_pictures} DESTINATION "${CMAKE_INSTALL_DOCDIR}/docs")
install(DIRECTORY "${PROJECT_SOURCE_DIR}/examples" DESTINATION "${CMAKE_INSTALL_DOCDIR}")

# Run by cpack once the files are installed into its staging tree, before it packs them: the
# changelog's latest entry must be the project's version, so that a new version is not packaged
# without its entry (a build of it goes on), and every folder of the tree is made 0755.
file(STRINGS "${tarnvik_changelog_source}" tarnvik_changelog_top LIMIT_COUNT 1)
string(REGEX MATCH "^tarnvik \\(([^)]*)\\)" tarnvik_changelog_top "${tarnvik_changelog_top}")
set(tarnvik_changelog_version "${CMAKE_MATCH_1}")
set(CPACK_PRE_BUILD_SCRIPTS "${tarnvik_debian_docs}/cpack_pre_build.cmake")
file(CONFIGURE OUTPUT "${CPACK_PRE_BUILD_SCRIPTS}" @ONLY CONTENT [[
if(NOT "@tarnvik_changelog_version@" STREQUAL "${CPACK_PACKAGE_VERSION}")
  message(FATAL_ERROR "packaging/debian/changelog begins with version '@tarnvik_changelog_version@', "
                      "not the project's ${CPACK_PACKAGE_VERSION}: add the entry of this version")
endif()
file(GLOB_RECURSE folders LIST_DIRECTORIES true "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*")
foreach(folder IN ITEMS "${CPACK_TEMPORARY_INSTALL_DIRECTORY}" ${folders})
  if(IS_DIRECTORY "${folder}" AND NOT IS_SYMLINK "${folder}")
    file(CHMOD "${folder}" DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
         GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  endif()
endforeach()
]])

set(CPACK_PACKAGE_NAME tarnvik)
set(CPACK_PACKAGE_VENDOR "the tarnvik developers")
set(CPACK_PACKAGE_CONTACT "${TARNVIK_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "pack a directory tree into a read-only file system image for FLASH")
set(CPACK_PACKAGE_DESCRIPTION
"tarnvik packs every file below a directory into one flat, read-only file
system image, made to be appended to a microcontroller's FLASH image or linked
into a firmware and read there in place. tarnvik-inspect lists, verifies,
prints and unpacks such an image on the host, and serves its web pages over
HTTP as the device would, for a preview before flashing.
.
Also included: a header-only reader in C99 that verifies an image and finds
its files without copies or heap, and a CMake package whose function
tarnvik_add_image() packs a folder while a firmware builds and links the
image in.")
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
set(CPACK_PACKAGE_DIRECTORY "${PROJECT_BINARY_DIR}")
set(CPACK_STRIP_FILES ON)
# Everything that install() installs, and the Debian files of the component debian-docs beside it.
set(CPACK_INSTALL_CMAKE_PROJECTS
    "${PROJECT_BINARY_DIR};${PROJECT_NAME};ALL;/"
    "${PROJECT_BINARY_DIR};${PROJECT_NAME};debian-docs;/")

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${TARNVIK_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The architecture is left to CPack, which asks dpkg --print-architecture; the dependencies are
# computed by dpkg-shlibdeps (from dpkg-dev) from the libraries the two programs link.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
