#pragma once

struct bio_st;
struct bio_method_st;

namespace remote {

// An OpenSSL BIO method for a transport of our own: bytes come from `read`
// and go to `write`, which find their transport in the BIO's data. Flushing
// succeeds at once (the transport sends what it is given); the BIO is ready
// when made. Null when OpenSSL cannot make one.
bio_method_st* newBioMethod(const char* name, int (*write)(bio_st*, const char*, int),
                            int (*read)(bio_st*, char*, int));

} // namespace remote
