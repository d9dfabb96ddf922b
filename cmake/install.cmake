# What `cmake --install` puts in place for the desktop besides the app
# itself (cmake/install_layout.cmake): the icons, the desktop entry (which
# also makes the app the handler of zarvo-email: links) and the AppStream
# metainfo.
include(GNUInstallDirs)

# hicolor icons, 48 pixels and larger.
foreach(_icon IN ITEMS "48x48;48x48.png" "128x128;128x128.png" "256x256;128x128@2x.png")
  list(GET _icon 0 _size)
  list(GET _icon 1 _file)
  install(FILES ${PROJECT_SOURCE_DIR}/config/icons/${_file}
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${_size}/apps
          RENAME email.zarvo.desktop.png)
endforeach()

install(FILES ${PROJECT_SOURCE_DIR}/config/desktop/email.zarvo.desktop.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)

string(TIMESTAMP ZARVO_RELEASE_DATE "%Y-%m-%d" UTC)
configure_file(${PROJECT_SOURCE_DIR}/config/desktop/email.zarvo.desktop.metainfo.xml.in
               ${PROJECT_BINARY_DIR}/email.zarvo.desktop.metainfo.xml @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/email.zarvo.desktop.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
