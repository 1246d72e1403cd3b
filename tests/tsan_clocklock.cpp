// Linked into every program of a ThreadSanitizer build (the test programs and their peers).
//
// libstdc++ 12 locks std::timed_mutex and std::recursive_timed_mutex with a
// deadline through pthread_mutex_clocklock, which GCC 12's ThreadSanitizer does
// not intercept: it never sees those locks taken, reports their unlocks as
// "unlock of an unlocked mutex" and the data they guard as raced. This
// definition takes the place of glibc's and waits with pthread_mutex_timedlock,
// which it does intercept, so the checker sees every lock.
#if defined(__SANITIZE_THREAD__)
#include <pthread.h>
#include <time.h>

#include <cerrno>

namespace {
constexpr long long kNsPerSec = 1'000'000'000;
}  // namespace

extern "C" int pthread_mutex_clocklock(pthread_mutex_t* mutex, clockid_t clock, const struct timespec* abstime) {
  if (clock == CLOCK_REALTIME) return pthread_mutex_timedlock(mutex, abstime);
  if (clock != CLOCK_MONOTONIC || abstime->tv_nsec < 0 || abstime->tv_nsec >= kNsPerSec) return EINVAL;
  // The same time left, as a wall-clock deadline (a clock step during the wait moves it: tests only).
  timespec mono{};
  timespec real{};
  ::clock_gettime(CLOCK_MONOTONIC, &mono);
  ::clock_gettime(CLOCK_REALTIME, &real);
  long long left = (static_cast<long long>(abstime->tv_sec) - mono.tv_sec) * kNsPerSec + (abstime->tv_nsec - mono.tv_nsec);
  if (left < 0) left = 0;
  const long long nsec = real.tv_nsec + left % kNsPerSec;
  timespec at{};
  at.tv_sec = real.tv_sec + static_cast<time_t>(left / kNsPerSec + nsec / kNsPerSec);
  at.tv_nsec = static_cast<long>(nsec % kNsPerSec);
  return pthread_mutex_timedlock(mutex, &at);
}
#endif
