# The installation layout of the app itself: one folder,
# <prefix>/lib/zarvo-email/, holds the executable with the files it ships
# beside it (its resource directory), and <prefix>/bin/zarvo-email is a
# link to it. An update replaces that one folder, so nothing of the app may
# be installed anywhere else but the link.
if(ZARVO_BUILD_SHELL)
  set(ZARVO_INSTALL_FOLDER lib/zarvo-email)
  install(TARGETS zarvo-email RUNTIME DESTINATION ${ZARVO_INSTALL_FOLDER})
  if(EXISTS ${PROJECT_SOURCE_DIR}/resources)
    install(DIRECTORY ${PROJECT_SOURCE_DIR}/resources/ DESTINATION ${ZARVO_INSTALL_FOLDER})
  endif()
  install(CODE [[
    set(_bin "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/bin")
    file(MAKE_DIRECTORY "${_bin}")
    file(REMOVE "${_bin}/zarvo-email")
    file(CREATE_LINK ../lib/zarvo-email/zarvo-email "${_bin}/zarvo-email" SYMBOLIC)
    message(STATUS "Installing: ${_bin}/zarvo-email -> ../lib/zarvo-email/zarvo-email")
  ]])
endif()
