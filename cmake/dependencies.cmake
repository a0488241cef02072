# Third-party libraries, each wrapped in an imported target named deps::<name> so that
# module link lines stay short and the odd link lines live in one place.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(GTest REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n data)

pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-32)
add_library(deps::pcre2 ALIAS PkgConfig::PCRE2)

# Debian's cpp-httplib is a compiled library; its .pc file carries the feature macros the
# header must see (OpenSSL, zlib, brotli) to match the library's layout.
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
add_library(deps_httplib INTERFACE)
target_link_libraries(deps_httplib INTERFACE PkgConfig::HTTPLIB Threads::Threads OpenSSL::SSL OpenSSL::Crypto ZLIB::ZLIB)
add_library(deps::httplib ALIAS deps_httplib)

add_library(deps_json INTERFACE)
target_link_libraries(deps_json INTERFACE nlohmann_json::nlohmann_json)
add_library(deps::json ALIAS deps_json)

add_library(deps_icu INTERFACE)
target_link_libraries(deps_icu INTERFACE ICU::uc ICU::i18n ICU::data)
add_library(deps::icu ALIAS deps_icu)

# MuPDF ships static libraries only and its .pc file is wrong: spell the link line out. The
# archives are imported targets carrying their own dependencies, so that CMake places zlib,
# freetype and the rest after them on every link line, however often others list them first.
find_library(MUPDF_LIB mupdf)
find_library(MUPDF_THIRD_LIB mupdf-third)
add_library(deps_mupdf INTERFACE)
if(MUPDF_LIB)
  pkg_check_modules(MUPDF_DEPS IMPORTED_TARGET freetype2 harfbuzz libopenjp2 jbig2dec)
  find_library(MUJS_LIB mujs)
  find_library(GUMBO_LIB gumbo)
  find_library(JPEG_LIB jpeg)
  set(_mupdf_deps PkgConfig::MUPDF_DEPS ZLIB::ZLIB m)
  foreach(_l MUJS_LIB GUMBO_LIB JPEG_LIB)
    if(${_l})
      list(APPEND _mupdf_deps ${${_l}})
    endif()
  endforeach()
  if(MUPDF_THIRD_LIB)
    add_library(deps_mupdf_third STATIC IMPORTED)
    set_target_properties(deps_mupdf_third PROPERTIES IMPORTED_LOCATION ${MUPDF_THIRD_LIB}
                          INTERFACE_LINK_LIBRARIES "${_mupdf_deps}")
    set(_mupdf_deps deps_mupdf_third ${_mupdf_deps})
  endif()
  add_library(deps_mupdf_core STATIC IMPORTED)
  set_target_properties(deps_mupdf_core PROPERTIES IMPORTED_LOCATION ${MUPDF_LIB}
                        INTERFACE_LINK_LIBRARIES "${_mupdf_deps}")
  target_link_libraries(deps_mupdf INTERFACE deps_mupdf_core)
endif()
add_library(deps::mupdf ALIAS deps_mupdf)

pkg_check_modules(QPDF IMPORTED_TARGET libqpdf)
pkg_check_modules(TESSERACT IMPORTED_TARGET tesseract lept)
pkg_check_modules(LIBZIP IMPORTED_TARGET libzip)
pkg_check_modules(PUGIXML IMPORTED_TARGET pugixml)
find_library(HPDF_LIB hpdf)
pkg_check_modules(WEBKIT IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1)

foreach(_dep QPDF TESSERACT LIBZIP PUGIXML WEBKIT)
  string(TOLOWER ${_dep} _name)
  add_library(deps_${_name} INTERFACE)
  if(${_dep}_FOUND)
    target_link_libraries(deps_${_name} INTERFACE PkgConfig::${_dep})
  endif()
  add_library(deps::${_name} ALIAS deps_${_name})
endforeach()
if(NOT PUGIXML_FOUND)
  find_library(PUGIXML_LIB pugixml)
  if(PUGIXML_LIB)
    target_link_libraries(deps_pugixml INTERFACE ${PUGIXML_LIB})
  endif()
endif()
add_library(deps_hpdf INTERFACE)
if(HPDF_LIB)
  target_link_libraries(deps_hpdf INTERFACE ${HPDF_LIB})
endif()
add_library(deps::hpdf ALIAS deps_hpdf)
