// libpulse is not built for the thread sanitizer: it hands the mutexes it
// makes to its own thread through atomics the sanitizer cannot see, which
// reads as a race on the mutex's first lock.
extern "C" const char* __tsan_default_suppressions() {
  return "race:pa_mutex_lock\n";
}
