// Preloaded (LD_PRELOAD) into a program under test: its thread creation fails
// as under a pids limit, which root, the tests' usual user, is not held to by
// RLIMIT_NPROC. With PELMORA_THREADS_BEFORE_FAILURE=N in the environment, the
// first N calls of pthread_create that succeed are the last: every later one
// returns EAGAIN, as pthread_create does when the limit is reached. Without
// the variable, every call goes through.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdlib.h>

typedef int (*CreateFunction)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

// Threads created, and creations under way: a slot is taken before the call
// and given back if it fails, so that calls at once never pass N.
static int taken;

int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*start)(void*),
                   void* argument) {
  // The next definition: libc's, or the address sanitizer's interceptor.
  static CreateFunction next;
  if (next == NULL) {
    next = (CreateFunction)dlsym(RTLD_NEXT, "pthread_create");
  }
  const char* limit = getenv("PELMORA_THREADS_BEFORE_FAILURE");
  if (limit == NULL) {
    return next(thread, attributes, start, argument);
  }
  if (__atomic_add_fetch(&taken, 1, __ATOMIC_SEQ_CST) > atoi(limit)) {
    __atomic_sub_fetch(&taken, 1, __ATOMIC_SEQ_CST);
    return EAGAIN;
  }
  const int result = next(thread, attributes, start, argument);
  if (result != 0) {
    __atomic_sub_fetch(&taken, 1, __ATOMIC_SEQ_CST);
  }
  return result;
}
