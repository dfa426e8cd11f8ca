// The first bytes of a connection from a trusted load balancer: the PROXY
// header parser. Besides not crashing, it must decide a header from its own
// bytes alone, and ask for more on every part of one, since the server takes
// the bytes of an incomplete header off the socket.

#include "FuzzSupport.h"
#include "messageserver/network/ProxyHeader.h"

using msgserver::ProxyHeader;
using namespace FuzzSupport;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray bytes = bytesOf(data, size);
    const ProxyHeader header = ProxyHeader::parse(bytes);
    switch (header.status) {
    case ProxyHeader::Status::Bad:
        require(!header.error.isEmpty(), "a refusal says why");
        return 0;
    case ProxyHeader::Status::NeedMore:
        require(bytes.size() < ProxyHeader::MaxLength, "no header is waited for beyond the limit");
        break;
    case ProxyHeader::Status::Complete: {
        require(header.length > 0 && header.length <= bytes.size() && header.length <= ProxyHeader::MaxLength,
                "a header lies within the bytes and the limit");
        const ProxyHeader alone = ProxyHeader::parse(bytes.left(header.length));
        require(alone.status == ProxyHeader::Status::Complete && alone.length == header.length &&
                    alone.source == header.source && alone.sourcePort == header.sourcePort,
                "a header does not depend on the bytes after it");
        break;
    }
    }
    // Every part of a header, or of what may still become one, asks for more.
    const qsizetype whole = header.status == ProxyHeader::Status::Complete ? header.length : bytes.size();
    const qsizetype step = whole <= 256 ? 1 : whole / 64;
    for (qsizetype n = 0; n < whole; n += step)
        require(ProxyHeader::parse(bytes.left(n)).status == ProxyHeader::Status::NeedMore,
                "a part of a header asks for more");
    return 0;
}
