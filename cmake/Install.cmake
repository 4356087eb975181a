# Install rules: the program as a desktop application (`cmake --install build [--prefix P]`,
# DESTDIR honoured). Only the product is installed: the launcher in P/bin, the application proper
# in P/libexec/veskan-translator/, and the desktop entry, AppStream data and icons of data/, named
# after the application id. scripts/package makes the Debian package from the same layout.
include(GNUInstallDirs)

set(KESTRO_APP_ID com.kestro.translator)
set(KESTRO_INSTALL_APPLICATION_DIR ${CMAKE_INSTALL_LIBEXECDIR}/veskan-translator)
foreach(dir CMAKE_INSTALL_BINDIR KESTRO_INSTALL_APPLICATION_DIR)
  if(IS_ABSOLUTE "${${dir}}")
    message(FATAL_ERROR "${dir} must be relative to the prefix, so that an installed tree can be moved")
  endif()
endforeach()

# The launcher finds the application relative to its own folder, wherever the prefix is.
file(RELATIVE_PATH launcher_to_application /prefix/${CMAKE_INSTALL_BINDIR}
     /prefix/${KESTRO_INSTALL_APPLICATION_DIR}/veskan-translator)
target_compile_definitions(veskan-translator PRIVATE KESTRO_INSTALLED_APPLICATION="${launcher_to_application}")

install(TARGETS veskan-translator RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS veskan-translator-application RUNTIME DESTINATION ${KESTRO_INSTALL_APPLICATION_DIR})

set(data ${PROJECT_SOURCE_DIR}/data)
configure_file(${data}/${KESTRO_APP_ID}.metainfo.xml.in ${KESTRO_GENERATED_DIR}/${KESTRO_APP_ID}.metainfo.xml @ONLY)
install(FILES ${data}/${KESTRO_APP_ID}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${KESTRO_GENERATED_DIR}/${KESTRO_APP_ID}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
foreach(size 32x32 128x128 256x256)
  install(FILES ${data}/icons/hicolor/${size}/apps/${KESTRO_APP_ID}.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}/apps)
endforeach()

# Who answers for the Debian package that scripts/package makes. The default is a placeholder,
# as the service hosts are.
set(KESTRO_PACKAGE_MAINTAINER "Veskan <packages@veskan-translator.example>" CACHE STRING
    "Maintainer named in the Debian package (Name <address>)")
