// libarchive turns every zip entry's DOS time into a time_t with mktime, which reads the time zone
// again each call and replaces its name, under a lock inside glibc. ThreadSanitizer cannot see that
// lock (glibc is not built with it), so restore workers reading headers at once are reported
// although the lock orders them.
extern "C" const char* __tsan_default_suppressions() { return "race:tzset_internal\n"; }
