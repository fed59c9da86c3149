# Installation and packages.
#
#   cmake --install build/release --prefix DIR   bin/rivlet, share/man/man1/rivlet.1
#   cpack --preset release                       build/release/rivlet_7.0-1_<arch>.deb
#
# A Windows build (WIN32) installs rivlet.exe with README.txt (the user's
# part, doc/README-windows.txt), MANUAL.txt (the manual page as text),
# LICENSE.txt and NOTICES.txt side by side, every text with CR LF line ends,
# and cpack makes a .zip of them.
include(GNUInstallDirs)

set(RIVLET_PACKAGE_REVISION 1 CACHE STRING "Revision of the Debian package of this version")
set(RIVLET_PACKAGE_CONTACT "The Rivlet developers" CACHE STRING
    "Maintainer of the packages, as \"Name <address>\"")

set(CPACK_PACKAGE_NAME rivlet)
set(CPACK_PACKAGE_VENDOR "The Rivlet developers")
set(CPACK_PACKAGE_CONTACT "${RIVLET_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "convert between a directory tree and a ROLF_image flash-disk image")
set(CPACK_PACKAGE_DESCRIPTION
    "Rivlet packs a directory tree into a ROLF_image flash-disk image, the
Disk A of a Siemens SX1 phone, and unpacks such an image, which may start
at an offset inside a larger flash dump, back into a tree. Images are exact
and reproducible; damaged or hostile images are reported and never write
outside the target directory.")
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
set(CPACK_STRIP_FILES ON)

set(notices "${PROJECT_SOURCE_DIR}/doc/notices")
# The browser page ships beside the program when the preset web has built
# it (scripts/package-test.sh builds it first); it carries the zip library,
# whose notice then goes with it.
set(RIVLET_WEB_PAGE "${PROJECT_SOURCE_DIR}/build/web/rivlet.html" CACHE FILEPATH
    "The browser page to ship, as the preset web builds it")
set(page_notice "")
if(EXISTS "${RIVLET_WEB_PAGE}")
  file(READ "${notices}/fflate.txt" page_notice)
  set(page_notice "\n\n${page_notice}")
endif()
if(WIN32)
  # Everything in one folder: a Windows user unzips it and runs rivlet.exe.
  install(TARGETS rivlet RUNTIME DESTINATION .)
  # Texts for Notepad and `type`, with CR LF line ends, and a byte-order
  # mark when they are not plain ASCII (Notepad on Windows 7 reads a text
  # without one in the ANSI code page); each is written again when a file
  # it is made of changes.
  function(rivlet_windows_text target text)
    string(REPLACE "\r\n" "\n" text "${text}")
    string(REPLACE "\n" "\r\n" text "${text}")
    string(REGEX MATCH "[^\t\r\n -~]" beyond_ascii "${text}")
    if(NOT beyond_ascii STREQUAL "")
      string(ASCII 239 187 191 bom)
      set(text "${bom}${text}")
    endif()
    file(WRITE "${PROJECT_BINARY_DIR}/${target}" "${text}")
    install(FILES "${PROJECT_BINARY_DIR}/${target}" DESTINATION .)
  endfunction()
  set(readme "${PROJECT_SOURCE_DIR}/doc/README-windows.txt")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
               "${readme}" "${PROJECT_SOURCE_DIR}/LICENSE" "${notices}/unicode.txt" "${notices}/mingw-w64.txt")
  file(READ "${readme}" readme_text)
  file(READ "${PROJECT_SOURCE_DIR}/LICENSE" license_text)
  file(READ "${notices}/unicode.txt" unicode_notice)
  file(READ "${notices}/mingw-w64.txt" mingw_notice)
  rivlet_windows_text(README.txt "${readme_text}")
  rivlet_windows_text(LICENSE.txt "${license_text}")
  rivlet_windows_text(NOTICES.txt
                      "Notices of the third-party data and code in rivlet.exe and rivlet.html\n\n${unicode_notice}\n\n${mingw_notice}${page_notice}")
  # The browser page, when it has been built (the package test builds it first).
  install(FILES "${RIVLET_WEB_PAGE}" DESTINATION . OPTIONAL)
  # The manual page as plain text, rendered when it changes.
  find_program(RIVLET_GROFF groff)
  if(RIVLET_GROFF)
    add_custom_command(OUTPUT "${PROJECT_BINARY_DIR}/MANUAL.txt"
                       COMMAND "${CMAKE_COMMAND}" -DGROFF=${RIVLET_GROFF} -DIN=${PROJECT_SOURCE_DIR}/doc/rivlet.1
                               -DOUT=${PROJECT_BINARY_DIR}/MANUAL.txt -P ${PROJECT_SOURCE_DIR}/cmake/render_manual.cmake
                       DEPENDS doc/rivlet.1 cmake/render_manual.cmake VERBATIM)
    add_custom_target(manual_text ALL DEPENDS "${PROJECT_BINARY_DIR}/MANUAL.txt")
    install(FILES "${PROJECT_BINARY_DIR}/MANUAL.txt" DESTINATION .)
  else()
    message(WARNING "groff not found: the zip will have no MANUAL.txt")
  endif()
  set(CPACK_GENERATOR ZIP)
else()
  install(TARGETS rivlet RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
  install(FILES doc/rivlet.1 DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")
  # One file for the license of the tool and the notice of the Unicode data
  # built into it, as Debian keeps them.
  file(READ "${PROJECT_SOURCE_DIR}/LICENSE" license)
  file(READ "${notices}/unicode.txt" unicode_notice)
  file(WRITE "${PROJECT_BINARY_DIR}/copyright" "rivlet\n\n${license}\n\n${unicode_notice}${page_notice}")
  install(FILES "${PROJECT_BINARY_DIR}/copyright" DESTINATION "${CMAKE_INSTALL_DOCDIR}")
  install(FILES "${RIVLET_WEB_PAGE}" DESTINATION "${CMAKE_INSTALL_DATADIR}/rivlet" OPTIONAL)

  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_RELEASE "${RIVLET_PACKAGE_REVISION}")
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # Debian keeps manual pages compressed.
  set(CPACK_PRE_BUILD_SCRIPTS "${PROJECT_SOURCE_DIR}/cmake/compress_man.cmake")
endif()

include(CPack)
