// A planted crash that scripts/tsan.sh runs as a child whose parent ignores its status: the
// report ThreadSanitizer writes of it is an ERROR line ("==PID==ERROR: ThreadSanitizer: SEGV"),
// not a WARNING, and the run fails unless it is counted.
int main() {
  volatile int* nowhere = nullptr;
  return *nowhere;
}
