// Annotations for clang's thread-safety analysis (-Wthread-safety): which mutex guards a
// field, which a function needs held. Under other compilers they are empty; the clang build
// of scripts/test.sh checks them.
#pragma once

#if defined(__clang__)
#define TESTER_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TESTER_THREAD_ANNOTATION(x)
#endif

// A type that is a capability (a mutex).
#define TESTER_CAPABILITY(x) TESTER_THREAD_ANNOTATION(capability(x))
// A type whose objects hold a capability for their lifetime (a lock guard).
#define TESTER_SCOPED_CAPABILITY TESTER_THREAD_ANNOTATION(scoped_lockable)
// The field is read and written only with the mutex held.
#define TESTER_GUARDED_BY(x) TESTER_THREAD_ANNOTATION(guarded_by(x))
// What the pointer points to is used only with the mutex held.
#define TESTER_PT_GUARDED_BY(x) TESTER_THREAD_ANNOTATION(pt_guarded_by(x))
// The function is called with the mutex held, and leaves it held.
#define TESTER_REQUIRES(...) TESTER_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// The function is called without the mutex held (it takes it).
#define TESTER_EXCLUDES(...) TESTER_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// The function takes, or gives back, the mutex.
#define TESTER_ACQUIRE(...) TESTER_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define TESTER_RELEASE(...) TESTER_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TESTER_TRY_ACQUIRE(...) TESTER_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// Turns the analysis off inside one function whose locking it cannot follow.
#define TESTER_NO_THREAD_SAFETY_ANALYSIS TESTER_THREAD_ANNOTATION(no_thread_safety_analysis)
