// The server process allocates through jemalloc, linked in place of the C library's malloc. Jobs
// run on the RPC library's worker threads, several at a time, each taking tens to hundreds of
// megabytes that it frees at its end. The C library keeps a heap per thread that ran a job and
// gives almost none of it back, so after a burst of concurrent jobs the idle server kept hundreds
// of megabytes for good. jemalloc's background threads instead return pages left unused for
// about a second, whether or not jobs still run, and purge them outright rather than keep them
// for lazy reuse. MALLOC_CONF in the environment still overrides these settings.
#include <jemalloc/jemalloc.h>

const char* malloc_conf = "background_thread:true,dirty_decay_ms:1000,muzzy_decay_ms:0";
