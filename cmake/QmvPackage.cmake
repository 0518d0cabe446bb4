# Installation and the Debian package (docs/development.md#the-debian-package).
#
#   /usr/lib/qmv/qmv, qmv-sim          the programs; the maker's libZuCRLib.so goes
#                                      beside qmv (not in the package)
#   /usr/lib/qmv/qmv-line              the line's dashboard and schema migration
#   /usr/lib/qmv/qmv-window            the window's program (package qmv-window)
#   /usr/lib/qmv/sim/libZuCRLib.so     the simulated library, loaded only with --sim-world
#   /usr/lib/qmv/BMP/, doc/            the pictures and the manual, beside the program
#   /usr/bin/qmv, qmv-sim, qmv-line    links to the programs
#   /usr/bin/qmv-station               the desktop entry's launcher (station directory
#                                      under the operator's data folder)
#   /lib/udev/rules.d/60-qmv.rules     the readers for plugdev, the serial line for dialout
#   /usr/share/applications/, metainfo/  the desktop entry com.example.qmv.desktop and its
#                                      AppStream metadata com.example.qmv.metainfo.xml
#   /usr/share/lintian/overrides/qmv   the rules leave uaccess off on purpose
#
# `cmake --build --preset release --target package` writes build/release/qmv_*.deb and
# build/release/qmv-window_*.deb.

set(QMV_LIBEXEC lib/qmv)
set(_pkg ${PROJECT_SOURCE_DIR}/packaging)

# Two packages: qmv (component station: the console station, the simulated
# line, the manual, udev rules) needs no window toolkit, so a headless line
# PC or a server runs without Qt; qmv-window (component window) adds the
# window's program, its pictures and the desktop entry.
install(TARGETS qmv RUNTIME DESTINATION ${QMV_LIBEXEC} COMPONENT station)
install(TARGETS qmv-line RUNTIME DESTINATION ${QMV_LIBEXEC} COMPONENT station)
if(TARGET qmv-sim)
    install(TARGETS qmv-sim RUNTIME DESTINATION ${QMV_LIBEXEC} COMPONENT station)
    install(TARGETS ZuCRLib LIBRARY DESTINATION ${QMV_LIBEXEC}/sim COMPONENT station)
endif()
if(TARGET qmv_docs)
    install(DIRECTORY ${CMAKE_BINARY_DIR}/bin/doc DESTINATION ${QMV_LIBEXEC} COMPONENT station)
endif()
if(TARGET qmv-window)
    install(TARGETS qmv-window RUNTIME DESTINATION ${QMV_LIBEXEC} COMPONENT window)
endif()
if(TARGET qmv_pictures)
    install(DIRECTORY ${CMAKE_BINARY_DIR}/bin/BMP DESTINATION ${QMV_LIBEXEC} COMPONENT window)
endif()

# The links in /usr/bin: the station finds its directory (and so the reader
# library) through /proc/self/exe, which names the real file.
foreach(_prog qmv qmv-sim qmv-line)
    set(_link ${CMAKE_BINARY_DIR}/package-links/${_prog})
    file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/package-links)
    file(CREATE_LINK ../lib/qmv/${_prog} ${_link} SYMBOLIC)
    install(FILES ${_link} DESTINATION bin COMPONENT station)
endforeach()
install(PROGRAMS ${_pkg}/qmv-station DESTINATION bin COMPONENT window)
# The desktop entry and the AppStream metadata carry the reverse-DNS id
# com.example.qmv; the icon keeps the name the entry gives it.
install(FILES ${_pkg}/com.example.qmv.desktop DESTINATION share/applications COMPONENT window)
install(FILES ${_pkg}/qmv.svg DESTINATION share/icons/hicolor/scalable/apps COMPONENT window)
install(FILES ${_pkg}/com.example.qmv.metainfo.xml DESTINATION share/metainfo COMPONENT window)
# Debian 12 keeps udev rules in /lib (merged /usr or not).
install(FILES ${_pkg}/60-qmv.rules DESTINATION /lib/udev/rules.d COMPONENT station)
# The console station's own AppStream metadata names the same hardware.
install(FILES ${_pkg}/com.example.qmv.console.metainfo.xml DESTINATION share/metainfo
        COMPONENT station)
# The rules leave uaccess off on purpose (docs/real-line.md).
install(FILES ${_pkg}/qmv.lintian-overrides DESTINATION share/lintian/overrides RENAME qmv
        COMPONENT station)

# The changelog and the manual pages, compressed as Debian wants them (no
# name, no time stamp); each package has its copyright and changelog.
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/package-doc)
function(qmv_gzip source output)
    execute_process(COMMAND gzip -9nc ${source} OUTPUT_FILE ${output} RESULT_VARIABLE _gzip)
    if(NOT _gzip EQUAL 0)
        message(FATAL_ERROR "gzip failed on ${source}")
    endif()
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source})
endfunction()
qmv_gzip(${_pkg}/changelog ${CMAKE_BINARY_DIR}/package-doc/changelog.gz)
foreach(_component station window)
    set(_doc qmv)
    if(_component STREQUAL window)
        set(_doc qmv-window)
    endif()
    install(FILES ${_pkg}/copyright ${CMAKE_BINARY_DIR}/package-doc/changelog.gz
            DESTINATION share/doc/${_doc} COMPONENT ${_component})
endforeach()
foreach(_page qmv qmv-sim qmv-line qmv-station)
    qmv_gzip(${_pkg}/${_page}.1 ${CMAKE_BINARY_DIR}/package-doc/${_page}.1.gz)
    set(_component station)
    if(_page STREQUAL qmv-station)
        set(_component window)
    endif()
    install(FILES ${CMAKE_BINARY_DIR}/package-doc/${_page}.1.gz DESTINATION share/man/man1
            COMPONENT ${_component})
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME qmv)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "QMV developers <qmv@example.com>")
set(CPACK_DEB_COMPONENT_INSTALL ON)
# Each package's synopsis is the first line of its own description below (a
# false value keeps the project's description from being put before it).
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY IGNORE)
set(CPACK_COMPONENTS_ALL station)
if(TARGET qmv-window)
    list(APPEND CPACK_COMPONENTS_ALL window)
endif()
set(CPACK_DEBIAN_STATION_PACKAGE_NAME qmv)
set(CPACK_DEBIAN_WINDOW_PACKAGE_NAME qmv-window)
set(CPACK_DEBIAN_STATION_DESCRIPTION
    "production-line test station for memory-card readers\n"
    "QMV finds each reader plugged into the hub at the end of the line, programs and\n"
    "checks its chip, guides the operator through inserting every configured card,\n"
    "and ends each reader with PASS or FAIL on screen, in logs, on a serial line to\n"
    "the line equipment and in the exit status. This package holds the station on\n"
    "the console (qmv --headless), reports, the line's dashboard for a browser\n"
    "(qmv-line serve), the simulated line for training and\n"
    "tests (qmv-sim and its reader library), udev rules for the readers and the\n"
    "serial line, and the manual. It needs no window toolkit. The window is in\n"
    "qmv-window. The maker's reader library is installed separately, as\n"
    "/usr/lib/qmv/libZuCRLib.so.")
set(CPACK_DEBIAN_WINDOW_DESCRIPTION
    "window of the QMV test station for memory-card readers\n"
    "The station's window (Qt): result panels, guidance pictures, the device tree,\n"
    "the configuration sheet and the simulator dock, the desktop entry and its\n"
    "launcher qmv-station. qmv opens it when a display is there.")
string(REPLACE ";" "" CPACK_DEBIAN_STATION_DESCRIPTION "${CPACK_DEBIAN_STATION_DESCRIPTION}")
string(REPLACE ";" "" CPACK_DEBIAN_WINDOW_DESCRIPTION "${CPACK_DEBIAN_WINDOW_DESCRIPTION}")
set(CPACK_COMPONENT_WINDOW_DEPENDS station)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The shared libraries the programs link come from dpkg-shlibdeps; these are
# what they load or run at run time: the file-system plugin of the formatter
# and its mkfs.vfat, the disk service it asks; the window's platform plugin.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_STATION_PACKAGE_DEPENDS "libblockdev-fs2, dosfstools, udisks2")
set(CPACK_DEBIAN_WINDOW_PACKAGE_DEPENDS "qt6-qpa-plugins")
# Smart-card items need the PC/SC service; the Chinese texts need a CJK font;
# a desktop wants the window.
set(CPACK_DEBIAN_STATION_PACKAGE_RECOMMENDS "pcscd, qmv-window")
set(CPACK_DEBIAN_WINDOW_PACKAGE_RECOMMENDS "fonts-noto-cjk")
include(CPack)
