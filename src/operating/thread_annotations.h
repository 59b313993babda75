// Clang's thread-safety annotations (-Wthread-safety), as Abseil's
// absl/base/thread_annotations.h: they let the compiler check that data
// shared between threads is touched only under its lock. Empty for a
// compiler without the attributes (gcc), which then checks nothing.
#pragma once

#if defined(__clang__)
#define ORVEL_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define ORVEL_THREAD_ANNOTATION(x)
#endif

// A type whose objects are locks (the mutex wrapper).
#define ORVEL_CAPABILITY(name) ORVEL_THREAD_ANNOTATION(capability(name))
// A type whose objects hold a lock for their lifetime (a lock guard).
#define ORVEL_SCOPED_CAPABILITY ORVEL_THREAD_ANNOTATION(scoped_lockable)
// A member that may be read or written only with the lock held.
#define ORVEL_GUARDED_BY(lock) ORVEL_THREAD_ANNOTATION(guarded_by(lock))
// A pointer member whose pointee may be touched only with the lock held.
#define ORVEL_PT_GUARDED_BY(lock) ORVEL_THREAD_ANNOTATION(pt_guarded_by(lock))
// A function that the caller must call with the locks held.
#define ORVEL_REQUIRES(...) ORVEL_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// A function that the caller must call without the locks (it takes them).
#define ORVEL_EXCLUDES(...) ORVEL_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// A function that returns with the locks held, that it did not hold before.
#define ORVEL_ACQUIRE(...) ORVEL_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
// A function that returns with the locks released, that it held before.
#define ORVEL_RELEASE(...) ORVEL_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// A function that takes the locks when it returns `result`.
#define ORVEL_TRY_ACQUIRE(...) ORVEL_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// A function that returns a reference to the lock named.
#define ORVEL_RETURN_CAPABILITY(lock) ORVEL_THREAD_ANNOTATION(lock_returned(lock))
// A function whose body the analysis does not check; each use says why.
#define ORVEL_NO_THREAD_SAFETY_ANALYSIS ORVEL_THREAD_ANNOTATION(no_thread_safety_analysis)
