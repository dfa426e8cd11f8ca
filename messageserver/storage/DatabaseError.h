#pragma once

#include "remote/Error.h"

namespace msgserver {

// A failure that the database or its driver reported. Its text may name
// tables, constraints or the database server's address: it is for the
// administrator (the command's output, the server's log), while a peer hears
// only that the server could not use its database.
class DatabaseError : public remote::Error {
public:
    using remote::Error::Error;
};

} // namespace msgserver
