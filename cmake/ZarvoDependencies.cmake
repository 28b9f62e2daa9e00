# Every third-party library the project links, as imported targets.
# System libraries come from Debian's packages; ONNX Runtime and llama.cpp come
# from the prefix that scripts/setup.sh fills (ZARVO_DEPS_PREFIX).

if(NOT DEFINED ZARVO_DEPS_PREFIX)
  if(DEFINED ENV{ZARVO_DEPS_PREFIX})
    set(ZARVO_DEPS_PREFIX "$ENV{ZARVO_DEPS_PREFIX}")
  else()
    set(ZARVO_DEPS_PREFIX "/opt/zarvo-deps")
  endif()
endif()
set(ZARVO_DEPS_PREFIX "${ZARVO_DEPS_PREFIX}" CACHE PATH "Prefix of the source-built dependencies")

set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)

find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(nlohmann_json 3.10 REQUIRED)
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
find_package(CURL REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n data)
find_package(GTest REQUIRED)
find_package(benchmark REQUIRED)
find_package(PNG REQUIRED)
find_package(EXPAT REQUIRED)
find_package(mimalloc REQUIRED)
# FAISS links OpenMP without finding it itself.
find_package(OpenMP REQUIRED)
find_package(faiss REQUIRED)

pkg_check_modules(FFMPEG REQUIRED IMPORTED_TARGET
  libavcodec libavformat libavfilter libavdevice libavutil libswresample libswscale)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
pkg_check_modules(LZ4 REQUIRED IMPORTED_TARGET liblz4)
pkg_check_modules(ONIG REQUIRED IMPORTED_TARGET oniguruma)
pkg_check_modules(TURBOJPEG REQUIRED IMPORTED_TARGET libturbojpeg)
pkg_check_modules(KISSFFT REQUIRED IMPORTED_TARGET kissfft-float)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
pkg_check_modules(UUID REQUIRED IMPORTED_TARGET uuid)
pkg_check_modules(OPENBLAS REQUIRED IMPORTED_TARGET openblas)
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
# Brotli: the decoder for the embedded web assets, the encoder in the shell's generator.
pkg_check_modules(BROTLIDEC REQUIRED IMPORTED_TARGET libbrotlidec)
pkg_check_modules(BROTLIENC REQUIRED IMPORTED_TARGET libbrotlienc)

find_package(OnnxRuntime REQUIRED)
find_package(Llama REQUIRED)

# Debian's own python3 carries python3-onnx and numpy for test fixtures; the
# python3 first on PATH may be another interpreter.
set(ZARVO_FIXTURE_PYTHON "/usr/bin/python3" CACHE FILEPATH "Python with onnx and numpy for test fixtures")
find_program(ZARVO_FFMPEG_PROGRAM ffmpeg REQUIRED)
find_program(ZARVO_FFPROBE_PROGRAM ffprobe REQUIRED)
