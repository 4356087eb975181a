# Sanitizer builds: -DKESTRO_SANITIZE=address builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer, -DKESTRO_SANITIZE=thread with ThreadSanitizer. Both stop at the
# first fault they find (-fno-sanitize-recover=all; the tests' ASAN_OPTIONS, UBSAN_OPTIONS and
# TSAN_OPTIONS say halt_on_error too), so a fault fails the test that met it. The launcher is left
# out: it is linked statically, which the sanitizers' runtimes cannot be, and it only starts the
# application, which is built with them.
set(KESTRO_SANITIZE "" CACHE STRING "Build with sanitizers: address (with undefined) or thread; empty for none")
set_property(CACHE KESTRO_SANITIZE PROPERTY STRINGS "" address thread)

if(KESTRO_SANITIZE STREQUAL "address")
  set(kestro_sanitize_flags -fsanitize=address$<COMMA>undefined -fno-sanitize-recover=all)
elseif(KESTRO_SANITIZE STREQUAL "thread")
  set(kestro_sanitize_flags -fsanitize=thread)
elseif(NOT KESTRO_SANITIZE STREQUAL "")
  message(FATAL_ERROR "KESTRO_SANITIZE must be address, thread or empty, not '${KESTRO_SANITIZE}'")
endif()

if(kestro_sanitize_flags)
  # Frame pointers keep the reports' stacks whole. -O1 and line tables only (-g1) in place of the
  # build type's -O2 -g: the sanitizers' reports need no more, and an instrumented file then
  # compiles about as fast as a plain one, where with -O2 -g it takes some 70 % longer.
  list(APPEND kestro_sanitize_flags -fno-omit-frame-pointer -O1 -g1)
  set(kestro_sanitized $<NOT:$<STREQUAL:$<TARGET_PROPERTY:NAME>,veskan-translator>>)
  add_compile_options("$<${kestro_sanitized}:${kestro_sanitize_flags}>")
  add_link_options("$<${kestro_sanitized}:${kestro_sanitize_flags}>")
endif()
