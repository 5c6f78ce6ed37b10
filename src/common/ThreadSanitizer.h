// MDFEED_TSAN is defined in a ThreadSanitizer build (gcc and clang tell it differently), where
// code that races by design (a seqlock writer's plain stores) takes its atomic form.
#pragma once

#if defined(__SANITIZE_THREAD__)
#define MDFEED_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define MDFEED_TSAN 1
#endif
#endif
