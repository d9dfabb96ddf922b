# What `cmake --install` puts in place: the app and the files it reads
# beside itself, the icons, the desktop entry (which also makes the app the
# handler of zarvo-email: links) and the AppStream metainfo.
#
# The app finds its resources beside its executable, so both go to
# LIBDIR/zarvo-email and BINDIR gets a link to the executable.
include(GNUInstallDirs)

set(_app_dir ${CMAKE_INSTALL_LIBDIR}/zarvo-email)
install(TARGETS zarvo-email RUNTIME DESTINATION ${_app_dir})
if(EXISTS ${PROJECT_SOURCE_DIR}/resources/helper.cjs)
  install(FILES ${PROJECT_SOURCE_DIR}/resources/helper.cjs DESTINATION ${_app_dir})
endif()
file(RELATIVE_PATH _to_app /${CMAKE_INSTALL_BINDIR} /${_app_dir}/zarvo-email)
install(CODE "
  file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
  file(CREATE_LINK \"${_to_app}\" \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/zarvo-email\" SYMBOLIC)
")

# hicolor icons, 48 pixels and larger.
foreach(_icon IN ITEMS "48x48;48x48.png" "128x128;128x128.png" "256x256;128x128@2x.png")
  list(GET _icon 0 _size)
  list(GET _icon 1 _file)
  install(FILES ${PROJECT_SOURCE_DIR}/config/icons/${_file}
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${_size}/apps
          RENAME email.zarvo.desktop.png)
endforeach()

install(FILES ${PROJECT_SOURCE_DIR}/resources/email.zarvo.desktop.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)

string(TIMESTAMP ZARVO_RELEASE_DATE "%Y-%m-%d" UTC)
configure_file(${PROJECT_SOURCE_DIR}/resources/email.zarvo.desktop.metainfo.xml.in
               ${PROJECT_BINARY_DIR}/email.zarvo.desktop.metainfo.xml @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/email.zarvo.desktop.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
