// Which sanitizer the build runs under, for the few places whose figures
// (stack sizes, memory bounds) or whose means (a limit on the address space,
// an interposed allocator) a sanitizer's runtime changes. gcc says so with
// __SANITIZE_ADDRESS__ and __SANITIZE_THREAD__, clang with __has_feature.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define ORVEL_ASAN 1
#endif
#if defined(__SANITIZE_THREAD__)
#define ORVEL_TSAN 1
#endif
#if defined(__has_feature)
#if __has_feature(address_sanitizer) && !defined(ORVEL_ASAN)
#define ORVEL_ASAN 1
#endif
#if __has_feature(thread_sanitizer) && !defined(ORVEL_TSAN)
#define ORVEL_TSAN 1
#endif
#endif
