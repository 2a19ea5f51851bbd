// Clang's thread-safety attributes, named as in its documentation. Under -Wthread-safety clang
// checks, in each function, that a member marked GUARDED_BY(m) is touched only with `m` held and
// that a function marked REQUIRES(m) is called only with it held. Other compilers see nothing.
#pragma once

#if defined(__clang__)
#define ORVANTO_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define ORVANTO_THREAD_ATTRIBUTE(x)
#endif

#define CAPABILITY(x) ORVANTO_THREAD_ATTRIBUTE(capability(x))
#define SCOPED_CAPABILITY ORVANTO_THREAD_ATTRIBUTE(scoped_lockable)
#define GUARDED_BY(x) ORVANTO_THREAD_ATTRIBUTE(guarded_by(x))
#define PT_GUARDED_BY(x) ORVANTO_THREAD_ATTRIBUTE(pt_guarded_by(x))
#define REQUIRES(...) ORVANTO_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) ORVANTO_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define RELEASE(...) ORVANTO_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) ORVANTO_THREAD_ATTRIBUTE(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) ORVANTO_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
#define RETURN_CAPABILITY(x) ORVANTO_THREAD_ATTRIBUTE(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS ORVANTO_THREAD_ATTRIBUTE(no_thread_safety_analysis)
