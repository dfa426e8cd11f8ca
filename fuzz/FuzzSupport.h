#pragma once

#include <QByteArray>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

// Helpers shared by the fuzz targets.
namespace FuzzSupport {

inline QByteArray bytesOf(const uint8_t* data, size_t size)
{
    return QByteArray(reinterpret_cast<const char*>(data), qsizetype(size));
}

// Ends the run when a property that must hold does not: libFuzzer keeps the
// input that broke it.
inline void require(bool holds, const char* what, const char* detail = "")
{
    if (holds)
        return;
    std::fprintf(stderr, "Property broken: %s %s\n", what, detail);
    std::abort();
}

} // namespace FuzzSupport
