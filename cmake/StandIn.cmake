# The stand-in build: the application built a second time, in a folder of its own, with its
# service hosts on the stand-in translation service at a fixed loopback port. scripts/run starts
# it where the real service is missing, and the end-to-end tests and benchmarks drive it; the
# pages take the hosts from the build, not from the environment.
set(KESTRO_STAND_IN_PORT 28787 CACHE STRING
    "Loopback port of the stand-in service for the stand-in build (outside the ephemeral range)")
set(KESTRO_STAND_IN_BUILD ${CMAKE_BINARY_DIR}/stand-in CACHE PATH "Build folder of the stand-in build")
set(KESTRO_STAND_IN_BINARY ${KESTRO_STAND_IN_BUILD}/veskan-translator)

# The stand-in's configuration answers with full http:// and ws:// URLs, which the pages use as
# they are; both configuration endpoints are the stand-in's. The built-in fallback, used when
# neither gives a usable configuration, is the first endpoint's host and the socket host below;
# reached over plain http as that endpoint is, it is the stand-in too, so that a fallback works
# here as it does against the real service.
set(stand_in_config http://127.0.0.1:${KESTRO_STAND_IN_PORT}/api/v1/config/baseUrl)
# Part of every build while the tests are, whose end-to-end suites run it; otherwise built on
# demand (scripts/run). The sanitizer builds run no end-to-end suite.
if(KESTRO_BUILD_TESTS AND KESTRO_SANITIZE STREQUAL "")
  set(stand_in_in_all ALL)
endif()
add_custom_target(stand_in_build ${stand_in_in_all}
  COMMAND ${CMAKE_COMMAND} -S ${PROJECT_SOURCE_DIR} -B ${KESTRO_STAND_IN_BUILD} -G ${CMAKE_GENERATOR}
          -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE} -DKESTRO_BUILD_TESTS=OFF -DKESTRO_BUILD_BENCH=OFF
          "-DKESTRO_CONFIG_ENDPOINTS=${stand_in_config}$<SEMICOLON>${stand_in_config}"
          -DKESTRO_SOCKET_HOST=127.0.0.1:${KESTRO_STAND_IN_PORT}
          -DKESTRO_FALLBACK_PAIRING_PIN=${KESTRO_FALLBACK_PAIRING_PIN}
          -DKESTRO_SANITIZE=${KESTRO_SANITIZE}
  COMMAND ${CMAKE_COMMAND} --build ${KESTRO_STAND_IN_BUILD} --target veskan-translator
  COMMENT "Building the application against the stand-in service"
  VERBATIM)
