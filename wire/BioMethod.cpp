/*
 * Builds OpenSSL BIO methods whose read and write go to caller-given functions; of the control
 * commands, only flush reports success.
 */
#include "wire/BioMethod.h"

#include <openssl/bio.h>

namespace remote {

namespace {

long control(BIO*, int command, long, void*)
{
    return command == BIO_CTRL_FLUSH ? 1 : 0;
}

int create(BIO* bio)
{
    BIO_set_init(bio, 1);
    return 1;
}

} // namespace

BIO_METHOD* newBioMethod(const char* name, int (*write)(BIO*, const char*, int),
                         int (*read)(BIO*, char*, int))
{
    // A fresh index joined with the source/sink flag gives each method a type of its own.
    BIO_METHOD* method = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, name);
    if (method) {
        BIO_meth_set_write(method, write);
        BIO_meth_set_read(method, read);
        BIO_meth_set_ctrl(method, control);
        BIO_meth_set_create(method, create);
    }
    return method;
}

} // namespace remote
