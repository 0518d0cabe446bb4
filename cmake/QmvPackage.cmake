# Installation and the Debian package (docs/development.md#the-debian-package).
#
#   /usr/lib/qmv/qmv, qmv-sim          the programs; the maker's libZuCRLib.so goes
#                                      beside qmv (not in the package)
#   /usr/lib/qmv/sim/libZuCRLib.so     the simulated library, loaded only with --sim-world
#   /usr/lib/qmv/BMP/, doc/            the pictures and the manual, beside the program
#   /usr/bin/qmv, qmv-sim              links to the programs
#   /usr/bin/qmv-station               the desktop entry's launcher (station directory
#                                      under the operator's data folder)
#   /lib/udev/rules.d/60-qmv.rules     the readers for plugdev, the serial line for dialout
#   /usr/share/lintian/overrides/qmv   the rules leave uaccess off on purpose
#
# `cmake --build --preset release --target package` writes build/release/qmv_*.deb.

set(QMV_LIBEXEC lib/qmv)
set(_pkg ${PROJECT_SOURCE_DIR}/packaging)

install(TARGETS qmv RUNTIME DESTINATION ${QMV_LIBEXEC})
if(TARGET qmv-sim)
    install(TARGETS qmv-sim RUNTIME DESTINATION ${QMV_LIBEXEC})
    install(TARGETS ZuCRLib LIBRARY DESTINATION ${QMV_LIBEXEC}/sim)
endif()
if(TARGET qmv_pictures)
    install(DIRECTORY ${CMAKE_BINARY_DIR}/bin/BMP DESTINATION ${QMV_LIBEXEC})
endif()
if(TARGET qmv_docs)
    install(DIRECTORY ${CMAKE_BINARY_DIR}/bin/doc DESTINATION ${QMV_LIBEXEC})
endif()

# The links in /usr/bin: the station finds its directory (and so the reader
# library) through /proc/self/exe, which names the real file.
foreach(_prog qmv qmv-sim)
    set(_link ${CMAKE_BINARY_DIR}/package-links/${_prog})
    file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/package-links)
    file(CREATE_LINK ../lib/qmv/${_prog} ${_link} SYMBOLIC)
    install(FILES ${_link} DESTINATION bin)
endforeach()
install(PROGRAMS ${_pkg}/qmv-station DESTINATION bin)
install(FILES ${_pkg}/qmv.desktop DESTINATION share/applications)
install(FILES ${_pkg}/qmv.svg DESTINATION share/icons/hicolor/scalable/apps)
install(FILES ${_pkg}/qmv.metainfo.xml DESTINATION share/metainfo)
# Debian 12 keeps udev rules in /lib (merged /usr or not).
install(FILES ${_pkg}/60-qmv.rules DESTINATION /lib/udev/rules.d)
# The rules leave uaccess off on purpose (docs/real-line.md).
install(FILES ${_pkg}/qmv.lintian-overrides DESTINATION share/lintian/overrides RENAME qmv)
install(FILES ${_pkg}/copyright DESTINATION share/doc/qmv)

# The changelog and the manual pages, compressed as Debian wants them (no
# name, no time stamp).
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/package-doc)
function(qmv_gzip source output)
    execute_process(COMMAND gzip -9nc ${source} OUTPUT_FILE ${output} RESULT_VARIABLE _gzip)
    if(NOT _gzip EQUAL 0)
        message(FATAL_ERROR "gzip failed on ${source}")
    endif()
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source})
endfunction()
qmv_gzip(${_pkg}/changelog ${CMAKE_BINARY_DIR}/package-doc/changelog.gz)
install(FILES ${CMAKE_BINARY_DIR}/package-doc/changelog.gz DESTINATION share/doc/qmv)
foreach(_page qmv qmv-sim qmv-station)
    qmv_gzip(${_pkg}/${_page}.1 ${CMAKE_BINARY_DIR}/package-doc/${_page}.1.gz)
    install(FILES ${CMAKE_BINARY_DIR}/package-doc/${_page}.1.gz DESTINATION share/man/man1)
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME qmv)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "QMV developers <qmv@example.com>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "production-line test station for memory-card readers")
set(CPACK_PACKAGE_DESCRIPTION
    "QMV finds each reader plugged into the hub at the end of the line, programs and\n"
    "checks its chip, guides the operator through inserting every configured card,\n"
    "and ends each reader with PASS or FAIL on screen, in logs, on a serial line to\n"
    "the line equipment and in the exit status. The package holds the station\n"
    "(window and console), the simulated line for training and tests (qmv-sim and\n"
    "its reader library), udev rules for the readers and the serial line, and the\n"
    "manual. The maker's reader library is installed separately, as\n"
    "/usr/lib/qmv/libZuCRLib.so.")
string(REPLACE ";" "" CPACK_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The shared libraries the programs link come from dpkg-shlibdeps; these are
# what they load or run at run time: the file-system plugin of the formatter
# and its mkfs.vfat, the disk service it asks, the window's platform plugin.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libblockdev-fs2, dosfstools, udisks2, qt6-qpa-plugins")
# Smart-card items need the PC/SC service; the Chinese texts need a CJK font.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "pcscd, fonts-noto-cjk")
include(CPack)
