#pragma once
// Clang's thread-safety attributes as macros (clang++ -Wthread-safety checks them at compile time; other
// compilers see nothing). The `thread-safety` build preset compiles the whole program with them as errors.
//
// How the program uses them:
// - State a mutex guards is declared GUARDED_BY(that mutex) (PT_GUARDED_BY for what a pointer points to);
//   reading or writing it without the mutex held does not compile.
// - A function called with a lock held says REQUIRES(lock); one that takes the lock itself, and so must not
//   be called with it held, says EXCLUDES(lock).
// - A rule "X thread only" is a role (platform::ThreadRole, platform/mutex.h): the state says
//   GUARDED_BY(role), the functions of that thread say REQUIRES(role), and the thread's entry function
//   claims the role once with role.assert_held() (ASSERT_CAPABILITY: a claim the compiler trusts, checked
//   by nothing at run time).
// - NO_THREAD_SAFETY_ANALYSIS turns the check off for one function: only where the order of the threads,
//   not a lock, makes the access safe, with a comment saying so.
//
// The macros follow the set the Clang documentation ("Thread Safety Analysis", mutex.h) lists.

#if defined(__clang__)
#define THREAD_ANNOTATION_ATTRIBUTE__(x) __attribute__((x))
#else
#define THREAD_ANNOTATION_ATTRIBUTE__(x)
#endif

// A type whose objects are capabilities (a mutex, a role); the name appears in the compiler's messages.
#define CAPABILITY(x) THREAD_ANNOTATION_ATTRIBUTE__(capability(x))
// A type whose objects hold a capability from construction to destruction (a scoped lock).
#define SCOPED_CAPABILITY THREAD_ANNOTATION_ATTRIBUTE__(scoped_lockable)

// A field or variable read and written only with the capability held.
#define GUARDED_BY(x) THREAD_ANNOTATION_ATTRIBUTE__(guarded_by(x))
// A pointer whose target is read and written only with the capability held.
#define PT_GUARDED_BY(x) THREAD_ANNOTATION_ATTRIBUTE__(pt_guarded_by(x))

// Lock order: this mutex is taken before / after the ones named.
#define ACQUIRED_BEFORE(...) THREAD_ANNOTATION_ATTRIBUTE__(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) THREAD_ANNOTATION_ATTRIBUTE__(acquired_after(__VA_ARGS__))

// The caller holds the capabilities (exclusively / shared) and still holds them on return.
#define REQUIRES(...) THREAD_ANNOTATION_ATTRIBUTE__(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) THREAD_ANNOTATION_ATTRIBUTE__(requires_shared_capability(__VA_ARGS__))

// The function takes / gives up the capabilities (no argument in a capability's own methods: itself).
#define ACQUIRE(...) THREAD_ANNOTATION_ATTRIBUTE__(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) THREAD_ANNOTATION_ATTRIBUTE__(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) THREAD_ANNOTATION_ATTRIBUTE__(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) THREAD_ANNOTATION_ATTRIBUTE__(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) THREAD_ANNOTATION_ATTRIBUTE__(release_generic_capability(__VA_ARGS__))

// The function takes the capabilities when it returns the first argument (true or false).
#define TRY_ACQUIRE(...) THREAD_ANNOTATION_ATTRIBUTE__(try_acquire_capability(__VA_ARGS__))
#define TRY_ACQUIRE_SHARED(...) THREAD_ANNOTATION_ATTRIBUTE__(try_acquire_shared_capability(__VA_ARGS__))

// The caller must not hold the capabilities (the function takes them itself).
#define EXCLUDES(...) THREAD_ANNOTATION_ATTRIBUTE__(locks_excluded(__VA_ARGS__))

// After the call the analysis takes the capability as held (a run-time check, or a role's claim).
#define ASSERT_CAPABILITY(x) THREAD_ANNOTATION_ATTRIBUTE__(assert_capability(x))
#define ASSERT_SHARED_CAPABILITY(x) THREAD_ANNOTATION_ATTRIBUTE__(assert_shared_capability(x))

// The function returns a reference to the capability named.
#define RETURN_CAPABILITY(x) THREAD_ANNOTATION_ATTRIBUTE__(lock_returned(x))

// The function's body is not checked (its declaration's attributes still hold for its callers).
#define NO_THREAD_SAFETY_ANALYSIS THREAD_ANNOTATION_ATTRIBUTE__(no_thread_safety_analysis)
