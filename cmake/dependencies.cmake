# Every dependency is a Debian 12 package; scripts/deps installs them.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenSSL 3.0 REQUIRED)
find_package(Boost 1.74 REQUIRED)
find_package(nlohmann_json 3.10 REQUIRED)
find_package(tomlplusplus REQUIRED)
find_package(CLI11 REQUIRED)
find_package(spdlog REQUIRED)
find_package(fmt REQUIRED)
find_package(CURL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n)
pkg_check_modules(PQXX REQUIRED IMPORTED_TARGET libpqxx)
pkg_check_modules(LDNS REQUIRED IMPORTED_TARGET ldns)

# nats.c's packaged CMake config is broken; find the library directly.
find_library(NATS_LIBRARY nats REQUIRED)
find_path(NATS_INCLUDE_DIR nats/nats.h REQUIRED)
find_library(ARGON2_LIBRARY argon2 REQUIRED)
find_path(ARGON2_INCLUDE_DIR argon2.h REQUIRED)
find_path(DATE_INCLUDE_DIR date/date.h REQUIRED)

add_library(ostrel_thirdparty INTERFACE)
add_library(ostrel::thirdparty ALIAS ostrel_thirdparty)
target_include_directories(ostrel_thirdparty SYSTEM INTERFACE
  ${NATS_INCLUDE_DIR} ${ARGON2_INCLUDE_DIR} ${DATE_INCLUDE_DIR})
target_link_libraries(ostrel_thirdparty INTERFACE
  Threads::Threads OpenSSL::SSL OpenSSL::Crypto Boost::boost
  nlohmann_json::nlohmann_json tomlplusplus::tomlplusplus CLI11::CLI11
  spdlog::spdlog fmt::fmt CURL::libcurl ZLIB::ZLIB ICU::uc ICU::i18n
  PkgConfig::PQXX PkgConfig::LDNS ${NATS_LIBRARY} ${ARGON2_LIBRARY})
target_compile_definitions(ostrel_thirdparty INTERFACE
  BOOST_ASIO_NO_DEPRECATED SPDLOG_FMT_EXTERNAL)
