# The system libraries, as Debian packages them (tools/setup-packages.sh installs them).
find_package(Threads REQUIRED)
find_package(ZLIB REQUIRED)
find_package(PkgConfig REQUIRED)

# OpenFst 1.7.9 ships no CMake or pkg-config files.
find_path(OPENFST_INCLUDE_DIR fst/fstlib.h REQUIRED)
find_library(OPENFST_LIBRARY NAMES fst REQUIRED)
add_library(OpenFst::fst UNKNOWN IMPORTED)
set_target_properties(OpenFst::fst PROPERTIES
  IMPORTED_LOCATION "${OPENFST_LIBRARY}"
  INTERFACE_INCLUDE_DIRECTORIES "${OPENFST_INCLUDE_DIR}"
  INTERFACE_LINK_LIBRARIES "${CMAKE_DL_LIBS}")

# CBLAS from the single-threaded OpenBLAS build. The server runs several jobs at once, one per
# RPC worker thread, so each job's small matrix products belong on that thread: the threaded build
# spins worker threads around them and starts them before main() can block termination signals.
set(OPENBLAS_SERIAL_DIR "/usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/openblas-serial")
find_path(CBLAS_INCLUDE_DIR cblas.h
  PATHS "/usr/include/${CMAKE_LIBRARY_ARCHITECTURE}/openblas-serial" NO_DEFAULT_PATH REQUIRED)
find_library(OPENBLAS_LIBRARY NAMES openblas PATHS "${OPENBLAS_SERIAL_DIR}" NO_DEFAULT_PATH REQUIRED)
add_library(Blas::blas INTERFACE IMPORTED)
set_target_properties(Blas::blas PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES "${CBLAS_INCLUDE_DIR}"
  INTERFACE_LINK_LIBRARIES "${OPENBLAS_LIBRARY}"
  # The plain soname would resolve to whichever build the system's alternatives select.
  INTERFACE_LINK_OPTIONS "-Wl,-rpath,${OPENBLAS_SERIAL_DIR}")

# utfcpp is header-only.
find_path(UTFCPP_INCLUDE_DIR utf8.h PATH_SUFFIXES utf8cpp REQUIRED)

# jemalloc, the allocator of the server process and of the benchmarks that measure the engine as
# it runs there (server/alignmentServer/AllocatorSettings.cc). Sanitizer builds keep the
# sanitizers' own allocators.
if(QUORVALE_SANITIZE STREQUAL "")
  pkg_check_modules(JEMALLOC REQUIRED IMPORTED_TARGET jemalloc)
endif()
