# Every library dependency as an imported target named dep::<name>.
# All of them are installed by scripts/install-deps.sh.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(GTest REQUIRED)
find_package(nlohmann_json 3 REQUIRED)

function(pellora_pkg name)
  pkg_check_modules(PC_${name} REQUIRED IMPORTED_TARGET GLOBAL ${ARGN})
  add_library(dep::${name} ALIAS PkgConfig::PC_${name})
endfunction()

pellora_pkg(jpeg libjpeg)
pellora_pkg(turbojpeg libturbojpeg)
pellora_pkg(png libpng)
pellora_pkg(tiff libtiff-4)
pellora_pkg(webp libwebp libwebpdemux libwebpmux)
pellora_pkg(lcms2 lcms2)
pellora_pkg(avif libavif)
pellora_pkg(jxl libjxl libjxl_threads)
# The HEIF module sets libheif's security limits, reads "tmap" items and their entity groups and
# folds item transformations: calls libheif 1.15 lacks. The version is part of the query, so a
# tree configured before libheif was upgraded asks pkg-config again.
pkg_check_modules(PC_heif IMPORTED_TARGET GLOBAL libheif>=1.19)
if(NOT PC_heif_FOUND)
  message(FATAL_ERROR "libheif 1.19 or newer is needed by the HEIF module "
                      "(Debian 12: libheif-dev from bookworm-backports, see scripts/install-deps.sh)")
endif()
add_library(dep::heif ALIAS PkgConfig::PC_heif)
pellora_pkg(de265 libde265)
pellora_pkg(openjp2 libopenjp2)
pellora_pkg(rsvg librsvg-2.0 cairo fontconfig)
pellora_pkg(zstd libzstd)
pellora_pkg(xz liblzma)
pellora_pkg(deflate libdeflate)
pellora_pkg(zlib zlib)
pellora_pkg(isal libisal)
pellora_pkg(sqlite3 sqlite3)
pellora_pkg(icu icu-uc icu-i18n)
pellora_pkg(crypto libcrypto)
pellora_pkg(acl libacl)
pellora_pkg(utf8proc libutf8proc)
pellora_pkg(gif libgif)

# libraw_r.pc adds -fopenmp; take only its include path and library.
pkg_check_modules(PC_raw REQUIRED libraw_r)
add_library(dep_raw INTERFACE)
target_include_directories(dep_raw INTERFACE ${PC_raw_INCLUDE_DIRS})
target_link_libraries(dep_raw INTERFACE raw_r)
add_library(dep::raw ALIAS dep_raw)

# Libraries without a usable pkg-config file.
function(pellora_plain name lib)
  find_library(LIB_${name} NAMES ${lib} REQUIRED)
  add_library(dep_${name} INTERFACE)
  target_link_libraries(dep_${name} INTERFACE ${LIB_${name}} ${ARGN})
  add_library(dep::${name} ALIAS dep_${name})
endfunction()
pellora_plain(freeimage freeimage)
pellora_plain(yuv yuv)
pellora_plain(bz2 bz2)
pellora_plain(openjph openjph)
pellora_plain(jxr jpegxr jxrglue)
target_include_directories(dep_jxr INTERFACE /usr/include/jxrlib)

# The format libraries every image process maps come in two forms. The two executables take
# Debian's static archives (a thumbnail is a fresh process: mapping and binding a dozen shared
# objects cost more than decoding a small picture); tests, benchmarks and modules keep the shared
# objects. A target's PELLORA_STATIC_FORMAT_LIBS property, read when it links, chooses. With the
# archives, a security update of one of them needs a rebuild of the executables.
option(PELLORA_STATIC_FORMAT_LIBS "Link the format libraries into the executables from their static archives" ON)
function(pellora_archive name)  # pellora_archive(name [what the archive needs ...])
  find_library(ARCHIVE_${name} NAMES lib${name}.a REQUIRED)
  add_library(archive::${name} STATIC IMPORTED GLOBAL)
  set_target_properties(archive::${name} PROPERTIES IMPORTED_LOCATION ${ARCHIVE_${name}}
                        INTERFACE_LINK_LIBRARIES "${ARGN}")
endfunction()
pellora_archive(z)
pellora_archive(jpeg)
pellora_archive(deflate)
pellora_archive(webp m)
pellora_archive(webpdemux archive::webp)
pellora_archive(webpmux archive::webp)
pellora_archive(zstd)
pellora_archive(lzma)
pellora_archive(jbig)
pellora_archive(Lerc)
pellora_archive(tiff archive::webp archive::Lerc archive::jbig archive::zstd archive::lzma archive::jpeg
                archive::deflate archive::z m)
pellora_archive(turbojpeg)
pellora_archive(png16 archive::z m)
pellora_archive(gif)
pellora_archive(yuv archive::jpeg)
function(pellora_shared_or_archives target)  # pellora_shared_or_archives(target archive ...)
  get_target_property(shared ${target} INTERFACE_LINK_LIBRARIES)
  set(static "$<BOOL:$<TARGET_PROPERTY:PELLORA_STATIC_FORMAT_LIBS>>")
  set(items "$<$<NOT:${static}>:${shared}>")
  foreach(a IN LISTS ARGN)
    list(APPEND items "$<${static}:archive::${a}>")
  endforeach()
  set_target_properties(${target} PROPERTIES INTERFACE_LINK_LIBRARIES "${items}")
endfunction()
pellora_shared_or_archives(PkgConfig::PC_jpeg jpeg)
pellora_shared_or_archives(PkgConfig::PC_turbojpeg turbojpeg)
pellora_shared_or_archives(PkgConfig::PC_png png16)
pellora_shared_or_archives(PkgConfig::PC_tiff tiff)
pellora_shared_or_archives(PkgConfig::PC_webp webpdemux webpmux webp)
pellora_shared_or_archives(PkgConfig::PC_gif gif)
pellora_shared_or_archives(PkgConfig::PC_deflate deflate)
pellora_shared_or_archives(PkgConfig::PC_zlib z)
pellora_shared_or_archives(dep_yuv yuv)

find_package(OpenEXR CONFIG REQUIRED)
add_library(dep_openexr INTERFACE)
target_link_libraries(dep_openexr INTERFACE OpenEXR::OpenEXR OpenEXR::OpenEXRCore)
add_library(dep::openexr ALIAS dep_openexr)

find_package(tinyexr CONFIG QUIET)
if(TARGET unofficial::tinyexr::tinyexr)
  add_library(dep::tinyexr ALIAS unofficial::tinyexr::tinyexr)
elseif(TARGET tinyexr::tinyexr)
  add_library(dep::tinyexr ALIAS tinyexr::tinyexr)
else()
  pellora_plain(tinyexr tinyexr)
endif()

add_library(dep_json INTERFACE)
target_link_libraries(dep_json INTERFACE nlohmann_json::nlohmann_json)
add_library(dep::json ALIAS dep_json)

# The LZMA SDK ships as sources only: its decoder is compiled into the build.
add_library(dep_lzmasdk STATIC /usr/include/lzma/LzmaDec.c)
target_include_directories(dep_lzmasdk SYSTEM INTERFACE /usr/include/lzma)
set_target_properties(dep_lzmasdk PROPERTIES C_VISIBILITY_PRESET hidden)
add_library(dep::lzmasdk ALIAS dep_lzmasdk)

# QOI is header-only (QOI_IMPLEMENTATION in exactly one file of ours).
add_library(dep_qoi INTERFACE)
add_library(dep::qoi ALIAS dep_qoi)

if(PELLORA_BENCH)
  find_package(benchmark REQUIRED)
endif()
