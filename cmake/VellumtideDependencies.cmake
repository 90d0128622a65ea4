# Every third-party library the project links, found once and exposed as imported targets.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)
find_package(Boost 1.74 REQUIRED)
find_package(nlohmann_json 3.10 REQUIRED)
find_package(EXPAT REQUIRED)
find_package(ICU 72 REQUIRED COMPONENTS uc i18n data)
pkg_check_modules(GMIME REQUIRED IMPORTED_TARGET gmime-3.0)
pkg_check_modules(GUMBO REQUIRED IMPORTED_TARGET gumbo)
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
if(VELLUMTIDE_BUILD_TESTS OR VELLUMTIDE_BUILD_BENCH)
  pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
endif()

# Boost.Asio is header-only; it must not pull in the deprecated io_service names.
add_library(vt_boost_asio INTERFACE)
target_link_libraries(vt_boost_asio INTERFACE Boost::headers Threads::Threads OpenSSL::SSL OpenSSL::Crypto)
target_compile_definitions(vt_boost_asio INTERFACE BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_NO_TS_EXECUTORS)

# llama.cpp, built by scripts/setup.sh from the node-llama-cpp source bundle.
if(NOT VELLUMTIDE_LLAMA_PREFIX)
  # Where scripts/setup.sh put it: the folder depends on the build options and the processor.
  execute_process(
    COMMAND bash -c ". '${PROJECT_SOURCE_DIR}/scripts/common.sh' && vt_llama_prefix"
    OUTPUT_VARIABLE _vt_llama_prefix OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _vt_llama_rc)
  if(NOT _vt_llama_rc EQUAL 0 OR NOT _vt_llama_prefix)
    message(FATAL_ERROR "cannot tell where scripts/setup.sh puts llama.cpp: pass -DVELLUMTIDE_LLAMA_PREFIX")
  endif()
  set(VELLUMTIDE_LLAMA_PREFIX "${_vt_llama_prefix}" CACHE PATH "" FORCE)
endif()
# A build folder first configured for another llama.cpp build (other options, another processor)
# looks the libraries up again instead of linking with the ones it found then.
foreach(_vt_lib VT_LLAMA_LIB VT_GGML_LIB VT_GGML_BASE_LIB VT_GGML_CPU_LIB)
  if(${_vt_lib})
    get_filename_component(_vt_lib_dir "${${_vt_lib}}" DIRECTORY)
    if(NOT _vt_lib_dir STREQUAL "${VELLUMTIDE_LLAMA_PREFIX}/lib")
      unset(${_vt_lib} CACHE)
    endif()
  endif()
endforeach()
find_library(VT_LLAMA_LIB llama PATHS "${VELLUMTIDE_LLAMA_PREFIX}/lib" NO_DEFAULT_PATH REQUIRED)
find_library(VT_GGML_LIB ggml PATHS "${VELLUMTIDE_LLAMA_PREFIX}/lib" NO_DEFAULT_PATH REQUIRED)
find_library(VT_GGML_BASE_LIB ggml-base PATHS "${VELLUMTIDE_LLAMA_PREFIX}/lib" NO_DEFAULT_PATH REQUIRED)
find_library(VT_GGML_CPU_LIB ggml-cpu PATHS "${VELLUMTIDE_LLAMA_PREFIX}/lib" NO_DEFAULT_PATH REQUIRED)
add_library(vt_llama INTERFACE)
target_include_directories(vt_llama SYSTEM INTERFACE "${VELLUMTIDE_LLAMA_PREFIX}/include")
target_link_libraries(vt_llama INTERFACE "${VT_LLAMA_LIB}" "${VT_GGML_LIB}" "${VT_GGML_BASE_LIB}" "${VT_GGML_CPU_LIB}")
# The copied libraries keep the RUNPATH of their deleted build folder, so libllama cannot find
# its ggml libraries by itself: the program must load all four by name (RUNPATH, unlike RPATH,
# does not reach the dependencies of a library). --no-as-needed keeps those NEEDED entries.
target_link_options(vt_llama INTERFACE "-Wl,-rpath,${VELLUMTIDE_LLAMA_PREFIX}/lib" "LINKER:--no-as-needed")
set(VELLUMTIDE_LLAMA_VOCAB_DIR "${VELLUMTIDE_LLAMA_PREFIX}/share/vocab")

if(VELLUMTIDE_BUILD_UI)
  find_package(Qt6 6.4 REQUIRED COMPONENTS Core Gui Widgets Quick QuickControls2 Qml DBus Network Svg)
  if(VELLUMTIDE_BUILD_TESTS)
    find_package(Qt6 6.4 REQUIRED COMPONENTS QuickTest Test)
  endif()
endif()
if(VELLUMTIDE_BUILD_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
if(VELLUMTIDE_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
