# `make package`: a Debian package (CPack) that installs Velmora under /usr: the launcher and
# the server in bin, the front end, the built-in recogniser's model and the component worker
# in share/velmora (where the installed programs look for them, see util/app_paths), and a
# desktop entry with its icon so that Velmora starts from the applications menu. Nothing is
# written to a user's home until the program first runs there.
#
# Runtime libraries become dependencies by Debian package name (dpkg-shlibdeps); data the
# libraries need at run time and the interpreter of the optional components are named here.
if(NOT TARGET velmora OR NOT TARGET velmora-server)
  return()
endif()

set(VELMORA_SHARE share/velmora)
install(TARGETS velmora velmora-server RUNTIME DESTINATION bin)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/backend/src/api/static/ DESTINATION ${VELMORA_SHARE}/static)
install(FILES ${CMAKE_SOURCE_DIR}/models/velmora-ner-en.bin DESTINATION ${VELMORA_SHARE}/models)
install(FILES ${CMAKE_SOURCE_DIR}/backend/src/components/worker.py DESTINATION ${VELMORA_SHARE})
install(FILES ${CMAKE_SOURCE_DIR}/desktop/assets/velmora.desktop DESTINATION share/applications)
install(FILES ${CMAKE_SOURCE_DIR}/desktop/assets/velmora.svg DESTINATION share/icons/hicolor/scalable/apps)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME velmora)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Velmora")
set(CPACK_PACKAGE_CONTACT "Velmora maintainers <maintainers@velmora.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Offline PII encode/decode for lawyers")
# The summary above is the synopsis line; this is the extended description below it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "Velmora replaces the personal data in client documents with reversible tokens,\none entity map per matter, and decodes text that comes back from AI tools.\nDocuments never leave the computer.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Tesseract reads its English data at run time; the optional components are installed into a
# private environment made with the machine's Python 3 on first start.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "tesseract-ocr-eng")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "python3, python3-venv")
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
include(CPack)

find_program(DPKG_DEB dpkg-deb)
find_package(Python3 COMPONENTS Interpreter QUIET)
if(DPKG_DEB AND Python3_Interpreter_FOUND)
  add_test(NAME debian_package
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/desktop/tests/package_test.py
            ${CMAKE_BINARY_DIR} ${CMAKE_SOURCE_DIR})
  set_tests_properties(debian_package PROPERTIES TIMEOUT 600)
endif()
