// Clang's thread-safety annotations: what a mutex guards (GUARDED_BY), what
// a function needs held (REQUIRES) or must not hold (EXCLUDES), and what it
// takes or lets go (ACQUIRE, RELEASE). A clang build with -Wthread-safety
// checks them at compile time; other compilers see nothing. Use them with the
// capabilities of base/mutex.h: the standard library's mutexes carry none.
#pragma once

#if defined(__clang__)
#define KELVOR_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define KELVOR_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) KELVOR_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY KELVOR_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) KELVOR_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) KELVOR_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) KELVOR_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) KELVOR_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) KELVOR_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) KELVOR_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) KELVOR_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) KELVOR_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) KELVOR_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) KELVOR_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) KELVOR_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) KELVOR_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define TRY_ACQUIRE_SHARED(...) KELVOR_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))
#define EXCLUDES(...) KELVOR_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) KELVOR_THREAD_ANNOTATION(assert_capability(x))
#define ASSERT_SHARED_CAPABILITY(x) KELVOR_THREAD_ANNOTATION(assert_shared_capability(x))
#define RETURN_CAPABILITY(x) KELVOR_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS KELVOR_THREAD_ANNOTATION(no_thread_safety_analysis)
