# Sanitizer builds: -DKESTRO_SANITIZE=address builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer, -DKESTRO_SANITIZE=thread with ThreadSanitizer. Both stop at the
# first fault they find (-fno-sanitize-recover=all; the tests' ASAN_OPTIONS, UBSAN_OPTIONS and
# TSAN_OPTIONS say halt_on_error too), so a fault fails the test that met it. The launcher is left
# out: it is linked statically, which the sanitizers' runtimes cannot be, and it only starts the
# application, which is built with them.
set(KESTRO_SANITIZE "" CACHE STRING "Build with sanitizers: address (with undefined) or thread; empty for none")
set_property(CACHE KESTRO_SANITIZE PROPERTY STRINGS "" address thread)

if(KESTRO_SANITIZE STREQUAL "address")
  # Without UndefinedBehaviorSanitizer's check of dynamic types (vptr): the system's
  # JavaScriptCore is built without type information, and its calls to the inline functions of
  # the standard library that the application has copies of too (shared_ptr's release, for one)
  # are bound to the application's copies, the executable's symbols coming first. The check in
  # those copies then finds no type behind JavaScriptCore's own objects and ends the application
  # whenever the web view lets go of a JavaScript context: a fault of no program, which the
  # suppressions do not reach. (A program that only makes and releases a shared_ptr and a
  # JavaScriptCore context shows it.)
  set(kestro_sanitize_flags -fsanitize=address$<COMMA>undefined -fno-sanitize=vptr -fno-sanitize-recover=all)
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

# How the tests of a sanitizer build run, whoever runs them (`ctest --preset asan`, scripts/test,
# or ctest in the build folder): CTest reads these options into its environment before it starts
# a test, so every test's programs have them. The reports go to files in sanitizer-reports/ of the
# build folder, because many tests keep the application's stderr to themselves; CTest clears that
# folder before the run, and after it shows every report found there and fails the run for it,
# since a program whose exit status a test does not look at may have written one. (GCC 12's
# UndefinedBehaviorSanitizer writes to stderr whatever log_path says when AddressSanitizer is in
# the program too; its fault still ends the program with status 1, and a window test that loses
# its application shows the end of the application's output.)
if(kestro_sanitize_flags AND KESTRO_BUILD_TESTS)
  set(kestro_reports ${CMAKE_BINARY_DIR}/sanitizer-reports)
  set(kestro_suppressions ${PROJECT_SOURCE_DIR}/tests/sanitizers)
  if(KESTRO_SANITIZE STREQUAL "address")
    set(kestro_sanitizer_environment
      "ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:log_path=${kestro_reports}/asan:suppressions=${kestro_suppressions}/asan.supp"
      "LSAN_OPTIONS=suppressions=${kestro_suppressions}/lsan.supp:print_suppressions=0"
      "UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1:log_path=${kestro_reports}/ubsan:suppressions=${kestro_suppressions}/ubsan.supp")
  else()
    set(kestro_sanitizer_environment
      "TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:log_path=${kestro_reports}/tsan:suppressions=${kestro_suppressions}/tsan.supp")
  endif()
  set(kestro_options_script "")
  foreach(entry IN LISTS kestro_sanitizer_environment)
    string(REGEX MATCH "^[A-Z_]+" name "${entry}")
    string(LENGTH "${name}=" prefix)
    string(SUBSTRING "${entry}" ${prefix} -1 value)
    string(APPEND kestro_options_script "set(ENV{${name}} [==[${value}]==])\n")
  endforeach()
  file(WRITE ${CMAKE_BINARY_DIR}/sanitizer-options.cmake "${kestro_options_script}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${CMAKE_BINARY_DIR}/sanitizer-options.cmake)
  set(kestro_reports_script ${PROJECT_SOURCE_DIR}/tests/sanitizers/reports)
  file(WRITE ${CMAKE_BINARY_DIR}/CTestCustom.cmake
    "set(CTEST_CUSTOM_PRE_TEST [==[/bin/bash ${kestro_reports_script} clear ${kestro_reports}]==])\n"
    "set(CTEST_CUSTOM_POST_TEST [==[/bin/bash ${kestro_reports_script} check ${kestro_reports}]==])\n")
endif()
