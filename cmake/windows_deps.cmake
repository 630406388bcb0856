# Dependencies of the Windows cross build. The compiled ones come from the
# prefix that scripts/windows-deps.sh fills (see the toolchain file); the
# header-only ones were copied there from Debian's packages. Target names match
# the Linux build's so the rest of the build does not care which one it is.
enable_language(RC)
find_package(Threads REQUIRED)
set(ZLIB_USE_STATIC_LIBS ON)  # no zlib1.dll beside the executable
find_package(ZLIB REQUIRED)
find_package(CURL 7.88 CONFIG REQUIRED)
# curl's exported target names the zlib it was built against, which may be
# the import library of zlib1.dll: link the static one instead.
get_target_property(QV_CURL_LINKS CURL::libcurl INTERFACE_LINK_LIBRARIES)
list(TRANSFORM QV_CURL_LINKS REPLACE "^.*libz\\.dll\\.a$" "ZLIB::ZLIB")
set_target_properties(CURL::libcurl PROPERTIES INTERFACE_LINK_LIBRARIES "${QV_CURL_LINKS}")
find_package(glfw3 3.3 CONFIG REQUIRED)
find_package(OpenGL REQUIRED)

find_path(QV_WIN_INCLUDE NAMES tl/expected.hpp REQUIRED)
find_path(QV_IMGUI_INCLUDE NAMES imgui.h PATH_SUFFIXES imgui REQUIRED)
find_library(QV_IMGUI_LIBRARY NAMES imgui REQUIRED)

function(qv_header_target name)
    add_library(${name} INTERFACE IMPORTED GLOBAL)
    target_include_directories(${name} SYSTEM INTERFACE ${QV_WIN_INCLUDE} ${ARGN})
endfunction()
qv_header_target(tl::expected)
qv_header_target(nlohmann_json::nlohmann_json)
qv_header_target(tomlplusplus::tomlplusplus)
qv_header_target(CLI11::CLI11)
# spdlog header-only, on fmt's headers: Debian's tweakme.h selects external fmt.
qv_header_target(spdlog::spdlog)
target_compile_definitions(spdlog::spdlog INTERFACE SPDLOG_HEADER_ONLY FMT_HEADER_ONLY)

qv_header_target(PkgConfig::STB ${QV_WIN_INCLUDE}/stb)
qv_header_target(PkgConfig::HTTPLIB)
target_compile_definitions(PkgConfig::HTTPLIB INTERFACE CPPHTTPLIB_ZLIB_SUPPORT)
target_link_libraries(PkgConfig::HTTPLIB INTERFACE ZLIB::ZLIB ws2_32)

# libsodium, static: SODIUM_STATIC keeps its declarations from asking for a DLL.
find_library(QV_SODIUM_LIBRARY NAMES libsodium.a REQUIRED)
qv_header_target(PkgConfig::SODIUM)
target_link_libraries(PkgConfig::SODIUM INTERFACE ${QV_SODIUM_LIBRARY})
target_compile_definitions(PkgConfig::SODIUM INTERFACE SODIUM_STATIC)

qv_header_target(PkgConfig::IMGUI ${QV_IMGUI_INCLUDE})
target_link_libraries(PkgConfig::IMGUI INTERFACE ${QV_IMGUI_LIBRARY} glfw OpenGL::GL imm32)

# One executable with no MinGW DLLs beside it.
add_link_options(-static)
