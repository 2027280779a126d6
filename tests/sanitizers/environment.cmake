# Read by ctest in a sanitizer build (TEST_INCLUDE_FILES): the runtime options for
# every test and for every program a test starts, which inherit ctest's environment.
# Any report fails the test: UndefinedBehaviorSanitizer stops at its first one, the
# others end the process with a failing status.
set(ENV{ASAN_OPTIONS} "detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1")
set(ENV{UBSAN_OPTIONS} "halt_on_error=1:print_stacktrace=1")
set(ENV{TSAN_OPTIONS} "second_deadlock_stack=1")
