// The pool tests ask for blocks the system must refuse; under the sanitizers such
// a request has to come back as a null pointer, as it does from glibc, instead
// of ending the run.
extern "C" __attribute__((visibility("default"))) const char* __asan_default_options() {
    return "allocator_may_return_null=1";
}

extern "C" __attribute__((visibility("default"))) const char* __tsan_default_options() {
    return "allocator_may_return_null=1";
}
