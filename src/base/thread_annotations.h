// Lock contracts written where the compiler can check them: Clang's
// -Wthread-safety reads these (the TSan build turns its findings into
// errors); other compilers see nothing.
#ifndef QUAYLOCK_BASE_THREAD_ANNOTATIONS_H_
#define QUAYLOCK_BASE_THREAD_ANNOTATIONS_H_

#if defined(__clang__)
#define QL_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QL_THREAD_ANNOTATION(x)
#endif

// A type whose objects are locks.
#define CAPABILITY(x) QL_THREAD_ANNOTATION(capability(x))
// A type whose objects hold a lock for their lifetime.
#define SCOPED_CAPABILITY QL_THREAD_ANNOTATION(scoped_lockable)
// A field read or written only with the lock held.
#define GUARDED_BY(x) QL_THREAD_ANNOTATION(guarded_by(x))
// A pointer whose target is read or written only with the lock held.
#define PT_GUARDED_BY(x) QL_THREAD_ANNOTATION(pt_guarded_by(x))
// A function called only with the locks held, and one called only without.
#define REQUIRES(...) QL_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) QL_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// A function that takes the locks, one that lets them go, and one that may
// take them (answering `ok` when it did).
#define ACQUIRE(...) QL_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) QL_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) QL_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// A function answering the lock that guards something.
#define RETURN_CAPABILITY(x) QL_THREAD_ANNOTATION(lock_returned(x))
// A function the analysis cannot follow (a lock handed to a library);
// say why where it is used.
#define NO_THREAD_SAFETY_ANALYSIS QL_THREAD_ANNOTATION(no_thread_safety_analysis)

#endif  // QUAYLOCK_BASE_THREAD_ANNOTATIONS_H_
