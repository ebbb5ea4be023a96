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

# CBLAS and LAPACKE from OpenBLAS.
find_path(CBLAS_INCLUDE_DIR cblas.h PATH_SUFFIXES openblas x86_64-linux-gnu/openblas-pthread REQUIRED)
find_library(OPENBLAS_LIBRARY NAMES openblas REQUIRED)
find_library(LAPACKE_LIBRARY NAMES lapacke REQUIRED)
add_library(Blas::blas INTERFACE IMPORTED)
set_target_properties(Blas::blas PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES "${CBLAS_INCLUDE_DIR}"
  INTERFACE_LINK_LIBRARIES "${LAPACKE_LIBRARY};${OPENBLAS_LIBRARY}")

# utfcpp is header-only.
find_path(UTFCPP_INCLUDE_DIR utf8.h PATH_SUFFIXES utf8cpp REQUIRED)
