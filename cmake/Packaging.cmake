# The Debian package: after a build, `cpack -G DEB` in the build folder makes
# obscurion_<version>_<arch>.deb from what the install rules install under
# /usr, with the binaries stripped and the dependencies dpkg-shlibdeps finds.
# scripts/package.sh builds it from a Release build and checks it.
include(GNUInstallDirs)

# The version has no Debian revision, which makes this a native package:
# Debian's changelog for it is changelog.gz, beside the copyright file.
set(OBSCURION_PACKAGE_DOCDIR ${CMAKE_INSTALL_DATADIR}/doc/obscurion)
set(OBSCURION_DEBIAN_DIR ${PROJECT_SOURCE_DIR}/res/debian)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${OBSCURION_DEBIAN_DIR}/changelog)
file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/debian)
execute_process(COMMAND gzip -9 -n -c ${OBSCURION_DEBIAN_DIR}/changelog
                OUTPUT_FILE ${PROJECT_BINARY_DIR}/debian/changelog.gz
                COMMAND_ERROR_IS_FATAL ANY)
install(FILES ${OBSCURION_DEBIAN_DIR}/copyright ${PROJECT_BINARY_DIR}/debian/changelog.gz
        DESTINATION ${OBSCURION_PACKAGE_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME obscurion)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Obscurion Project")
set(CPACK_PACKAGE_CONTACT "Obscurion Project <info@obscurion.org>")
set(CPACK_PACKAGE_HOMEPAGE_URL "https://obscurion.org")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "anonymizer of DICOM files, in a window and on the command line")
# Lines as they stand in the control file (at most 80 columns there).
set(CPACK_PACKAGE_DESCRIPTION [[
Obscurion replaces the patient, physician, institution and date attributes
of the DICOM files of a folder tree (or of one file) by a fixed table of
rules, and saves each result with its transfer syntax kept. It can also
apply the DICOM basic de-identification profile at every depth of the data
set, with consistent new UIDs, check every output for the identifying
values of its source, keep the input's sub-folders, and write a mapping of
original and new IDs.

The package holds the desktop program obscurion (Qt), started from the menu
in ~/.local/share/obscurion, the command-line program obscurion-cli, and
the service obscurion-gateway (not enabled), a DICOM storage SCP that
anonymizes every instance it receives.]])
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Obscurion Project <info@obscurion.org>")
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Qt loads its window-system plugins, and Tesseract its English model, at
# run time, where dpkg-shlibdeps does not look.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins, tesseract-ocr-eng, adduser")
# The gateway's system user and folder are made at installation.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${OBSCURION_DEBIAN_DIR}/postinst)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)

include(CPack)
