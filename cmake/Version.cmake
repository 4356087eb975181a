# The version is the project's (project() in CMakeLists.txt) and nothing else: the program reads
# it from a generated header, the pages get it through the front-end build's environment, and
# the desktop data and the package are generated from it.
set(KESTRO_GENERATED_DIR ${PROJECT_BINARY_DIR}/generated)
configure_file(${PROJECT_SOURCE_DIR}/src/app/version.h.in ${KESTRO_GENERATED_DIR}/app/version.h @ONLY)
# Every part may read the built-in configuration (src/app/config.h), which includes it.
include_directories(${KESTRO_GENERATED_DIR})

# The day this version was released, for the AppStream data; set it with the version.
set(KESTRO_RELEASE_DATE 2026-12-15)
