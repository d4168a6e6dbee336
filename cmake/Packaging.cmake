# What `cmake --install` and the packages carry, and the packages themselves (cpack, or the `package`
# target). The Debian package is built and checked here; Windows and macOS are written as far as they can
# be without those systems, and untried.
include(GNUInstallDirs)
# Named after the package, not the CMake project.
set(MB_DOCDIR ${CMAKE_INSTALL_DATADIR}/doc/mealbrook-printer-agent)

set(MB_PKG ${PROJECT_SOURCE_DIR}/packaging)
if(UNIX AND NOT APPLE)
  install(FILES ${MB_PKG}/mealbrook-printer-agent.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
  foreach(size 16 24 32 48 64 128 256)
    install(FILES ${MB_PKG}/icons/${size}.png DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
            RENAME mealbrook-printer-agent.png)
  endforeach()
  install(FILES ${MB_PKG}/mealbrook-printer-agent.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
  # Debian keeps units of packages in /lib, whatever the prefix.
  install(FILES ${MB_PKG}/mealbrook-printer-agent.service DESTINATION /lib/systemd/system)
  install(FILES ${MB_PKG}/60-mealbrook-printers.rules
          DESTINATION ${MB_DOCDIR}/examples)
  # Manual pages and the changelog go compressed, as Debian wants them (no name or time in the header,
  # so a build gives the same bytes).
  find_program(GZIP gzip REQUIRED)
  set(MB_GZ ${CMAKE_CURRENT_BINARY_DIR}/packaging)
  add_custom_command(OUTPUT ${MB_GZ}/mealbrook-printer-agent.1.gz ${MB_GZ}/changelog.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${MB_GZ}
    COMMAND ${GZIP} -9nc ${MB_PKG}/mealbrook-printer-agent.1 > ${MB_GZ}/mealbrook-printer-agent.1.gz
    COMMAND ${GZIP} -9nc ${MB_PKG}/changelog > ${MB_GZ}/changelog.gz
    DEPENDS ${MB_PKG}/mealbrook-printer-agent.1 ${MB_PKG}/changelog)
  add_custom_target(packaging_files ALL DEPENDS ${MB_GZ}/mealbrook-printer-agent.1.gz ${MB_GZ}/changelog.gz)
  # The package check among the tests builds the package from this tree.
  if(TARGET test_programs)
    add_dependencies(test_programs packaging_files mealbrook-printer-agent)
  endif()
  install(FILES ${MB_GZ}/mealbrook-printer-agent.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${MB_GZ}/changelog.gz ${MB_PKG}/copyright DESTINATION ${MB_DOCDIR})
endif()

set(CPACK_PACKAGE_NAME mealbrook-printer-agent)
set(CPACK_PACKAGE_VENDOR Mealbrook)
set(CPACK_PACKAGE_CONTACT "Mealbrook <support@mealbrook.com>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Prints Mealbrook receipts and kitchen tickets as bills are settled")
set(CPACK_PACKAGE_DESCRIPTION
  "The agent watches the Mealbrook backend for settled bills and prints the\n\
customer receipt on the default printer and a kitchen ticket on each station\n\
printer, split by the menu's Main Category. It speaks ESC/POS to thermal\n\
printers through CUPS, USB, TCP 9100 or a serial line, keeps a journal so that\n\
every bill prints once, and lives in the tray.")
set(CPACK_PACKAGE_INSTALL_DIRECTORY "Mealbrook Printer Agent")
set(CPACK_STRIP_FILES ON)

# Debian: the program's libraries found by dpkg-shlibdeps; the fonts the printouts and the log view use.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://mealbrook.com")
set(CPACK_DEBIAN_PACKAGE_DEPENDS "fonts-noto-core, fonts-noto-mono, fonts-dejavu-core")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "cups, cups-client, fonts-noto-cjk, fonts-noto-color-emoji")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# Windows (NSIS): a Start menu entry; untried here (no Windows).
set(CPACK_NSIS_DISPLAY_NAME "Mealbrook Printer Agent")
set(CPACK_NSIS_PACKAGE_NAME "Mealbrook Printer Agent")
set(CPACK_NSIS_CREATE_ICONS_EXTRA
  "CreateShortCut '$SMPROGRAMS\\\\$STARTMENU_FOLDER\\\\Mealbrook Printer Agent.lnk' '$INSTDIR\\\\bin\\\\mealbrook-printer-agent.exe'")
set(CPACK_NSIS_DELETE_ICONS_EXTRA "Delete '$SMPROGRAMS\\\\$START_MENU\\\\Mealbrook Printer Agent.lnk'")
# macOS: an application bundle (MACOSX_BUNDLE on the program) packed by DragNDrop; untried here.
set(CPACK_BUNDLE_NAME "Mealbrook Printer Agent")

if(WIN32)
  set(CPACK_GENERATOR NSIS)
elseif(APPLE)
  set(CPACK_GENERATOR DragNDrop)
else()
  set(CPACK_GENERATOR DEB)
endif()
include(CPack)
