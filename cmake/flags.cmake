# Warnings and sanitizers for every target of the project.
add_compile_options(-Wall -Wextra -Wshadow=local -Wnon-virtual-dtor)
if(ZARVO_WERROR)
  add_compile_options(-Werror)
endif()
if(ZARVO_SANITIZE)
  set(sanitizers ${ZARVO_SANITIZE})
  # GCC leaves a double converted to an int it cannot hold out of
  # "undefined"; it is undefined behaviour all the same.
  if(ZARVO_SANITIZE MATCHES "undefined")
    string(APPEND sanitizers ",float-cast-overflow")
  endif()
  add_compile_options(-fsanitize=${sanitizers} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${sanitizers})
endif()

# The audio code's arithmetic is exact single precision in a fixed order:
# never contract a*b+c into FMA and never use fast-math there.
function(zarvo_exact_float target)
  target_compile_options(${target} PRIVATE -ffp-contract=off -fno-fast-math)
endfunction()

# A GoogleTest executable registered with CTest under a label ("unit" runs
# against doubles only; "system" needs real services started by scripts/test)
# and a time limit for each of its tests: the label's (ZARVO_TEST_TIMEOUT_*,
# tests/CMakeLists.txt), or a longer one of its own:
#   zarvo_test(name label [TIMEOUT seconds] sources...)
function(zarvo_test name label)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "TIMEOUT" "")
  string(TOUPPER "${label}" upper)
  set(limit "${ZARVO_TEST_TIMEOUT_${upper}}")
  if(arg_TIMEOUT)
    set(limit "${arg_TIMEOUT}")
  endif()
  if(NOT limit)
    message(FATAL_ERROR "zarvo_test(${name}): no time limit for the label ${label}")
  endif()
  add_executable(${name} ${arg_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE GTest::gtest GTest::gtest_main GTest::gmock)
  # Tests never write into the user's own cache folder (setup clears the
  # upload spool there).
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS ${label} TIMEOUT ${limit}
                       ENVIRONMENT "XDG_CACHE_HOME=${CMAKE_CURRENT_BINARY_DIR}/${name}-cache")
endfunction()
