// Clang's thread-safety annotations: which lock guards which state, and which
// functions need it held. Clang's -Wthread-safety checks them; other
// compilers ignore them.
#pragma once

#if defined(__clang__)
// Under clang each macro below becomes the matching thread-safety attribute, which -Wthread-safety
// checks.
#define KESTRUM_THREAD_ANNOTATION(x) __attribute__((x))
#else
// On other compilers the annotations expand to nothing, so annotated code builds unchanged.
#define KESTRUM_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) KESTRUM_THREAD_ANNOTATION(capability(x))
// Marks a type such as MutexLock, whose constructor takes a capability and whose destructor gives
// it back.
#define SCOPED_CAPABILITY KESTRUM_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) KESTRUM_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) KESTRUM_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) KESTRUM_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) KESTRUM_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define EXCLUDES(...) KESTRUM_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// A function marked this way leaves the named capability held on return, or the object itself when
// no argument is given.
#define ACQUIRE(...) KESTRUM_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) KESTRUM_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) KESTRUM_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) KESTRUM_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) KESTRUM_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) KESTRUM_THREAD_ANNOTATION(assert_capability(x))
#define NO_THREAD_SAFETY_ANALYSIS KESTRUM_THREAD_ANNOTATION(no_thread_safety_analysis)
