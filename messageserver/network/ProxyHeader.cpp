/*
 * Reads a load balancer's PROXY header, text or binary, from the start of a connection's bytes and
 * reports NeedMore, Bad with a reason, or Complete with the header's length and the client's
 * address. parse picks the form by matching as much of either signature as has arrived, so a
 * header split across reads asks for more rather than failing. parseText finds the line end within
 * MaxTextLength and checks its fields; parseBinary reads the 16 fixed bytes, then the address
 * block. AddressRange::parse reuses the same strict address and port readers, and plainAddress
 * folds IPv4-mapped IPv6 addresses for both.
 */
#include "messageserver/network/ProxyHeader.h"

#include <QList>
#include <QtEndian>
#include <cctype>
#include <cstring>
#include <variant>

#include <arpa/inet.h>

namespace msgserver {

namespace {

constexpr char TextSignature[] = "PROXY ";
constexpr int TextSignatureLength = 6;
// The binary signature holds a NUL, so its length is kept apart instead of taken from strlen,
// which would stop after four bytes.
constexpr char BinarySignature[] = "\r\n\r\n\0\r\nQUIT\n";
constexpr int BinarySignatureLength = 12;
// Twelve signature bytes, then one byte each of version/command and family/transport, then the
// two-byte big-endian length of what follows.
constexpr int BinaryFixedLength = 16;

ProxyHeader needMore()
{
    return {};
}

ProxyHeader bad(const QString& why)
{
    ProxyHeader header;
    header.status = ProxyHeader::Status::Bad;
    header.error = why;
    return header;
}

// Without an address the source stays null, which tells the reader's listener that the
// connection's own address stands; a given address is folded by plainAddress first.
ProxyHeader complete(int length, const QHostAddress& source = QHostAddress(), quint16 port = 0)
{
    ProxyHeader header;
    header.status = ProxyHeader::Status::Complete;
    header.length = length;
    header.source = plainAddress(source);
    header.sourcePort = port;
    return header;
}

// Whether `bytes` is, as far as it goes, the start of `signature`.
bool startsLike(QByteArrayView bytes, const char* signature, int signatureLength)
{
    // Only the bytes that have arrived are compared, so "PRO" still counts as the text signature
    // and a split header waits for more instead of being refused.
    const qsizetype n = qMin<qsizetype>(bytes.size(), signatureLength);
    return std::memcmp(bytes.data(), signature, size_t(n)) == 0;
}

// An address in the family's text form; inet_pton takes no leading zeros in
// a dotted quad and no other shorthand.
std::optional<QHostAddress> addressFromText(const QByteArray& text, int family)
{
    // inet_pton reads a C string; the length bound rejects anything longer than an address's text
    // form before it is called.
    if (text.isEmpty() || text.size() >= INET6_ADDRSTRLEN)
        return std::nullopt;
    for (const char c : text) {
        if (!std::isxdigit(static_cast<unsigned char>(c)) && c != '.' && c != ':')
            return std::nullopt; // inet_pton would stop at a NUL and take what came before it
    }
    if (family == AF_INET) {
        in_addr address{};
        if (inet_pton(AF_INET, text.constData(), &address) != 1)
            return std::nullopt;
        return QHostAddress(qFromBigEndian<quint32>(&address.s_addr));
    }
    in6_addr address{};
    if (inet_pton(AF_INET6, text.constData(), &address) != 1)
        return std::nullopt;
    return QHostAddress(address.s6_addr);
}

// A port in decimal, 0 to 65535, without leading zeros.
std::optional<quint16> portFromText(const QByteArray& text)
{
    // Five digits at most keep the sum within int before the range check; "0" passes, "01" and ""
    // do not, and "65536" passes the loop but fails the check after it.
    if (text.isEmpty() || text.size() > 5 || (text.size() > 1 && text.front() == '0'))
        return std::nullopt;
    int value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + (c - '0');
    }
    if (value > 65535)
        return std::nullopt;
    return quint16(value);
}

// Where the text line's CR LF begins; -1 while it has not come, or an error.
std::variant<qsizetype, QString> textLineEnd(QByteArrayView bytes)
{
    const qsizetype limit = qMin<qsizetype>(bytes.size(), ProxyHeader::MaxTextLength);
    for (qsizetype i = 0; i < limit; ++i) {
        if (bytes[i] == '\n')
            return QStringLiteral("a line feed without a carriage return");
        if (bytes[i] != '\r')
            continue;
        // A carriage return at index 106 would need its line feed at 107, beyond the limit;
        // breaking leads to the length error below, since only 107 or more bytes can reach that
        // index.
        if (i + 1 >= ProxyHeader::MaxTextLength)
            break;
        if (i + 1 == bytes.size())
            return qsizetype(-1); // its line feed has not come yet
        if (bytes[i + 1] != '\n')
            return QStringLiteral("a carriage return without a line feed");
        return i;
    }
    if (bytes.size() >= ProxyHeader::MaxTextLength)
        return QStringLiteral("no line end within %1 bytes").arg(ProxyHeader::MaxTextLength);
    return qsizetype(-1);
}

// "PROXY TCP4|TCP6 source destination sport dport\r\n" or "PROXY UNKNOWN ...\r\n".
ProxyHeader parseText(QByteArrayView bytes)
{
    const std::variant<qsizetype, QString> found = textLineEnd(bytes);
    if (const QString* error = std::get_if<QString>(&found))
        return bad(*error);
    const qsizetype end = std::get<qsizetype>(found);
    if (end < 0)
        return needMore();
    // The length counts the CR LF: "PROXY UNKNOWN\r\n" has its CR at 13 and a length of 15.
    const int length = int(end + 2);
    // Fields are what lies between "PROXY " and the CR, split on single spaces; two spaces in a
    // row make an empty field, which no address or port reader accepts.
    const QList<QByteArray> fields =
        bytes.sliced(TextSignatureLength, end - TextSignatureLength).toByteArray().split(' ');
    if (fields.first() == "UNKNOWN")
        return complete(length);
    const int family = fields.first() == "TCP4" ? AF_INET : fields.first() == "TCP6" ? AF_INET6 : AF_UNSPEC;
    if (family == AF_UNSPEC)
        return bad(QStringLiteral("unknown protocol in the text header"));
    if (fields.size() != 5)
        return bad(QStringLiteral("the text header needs two addresses and two ports"));
    const std::optional<QHostAddress> source = addressFromText(fields[1], family);
    if (!source || !addressFromText(fields[2], family))
        return bad(QStringLiteral("an address of the text header is not one of its family"));
    const std::optional<quint16> sourcePort = portFromText(fields[3]);
    if (!sourcePort || !portFromText(fields[4]))
        return bad(QStringLiteral("a port of the text header is not a number from 0 to 65535"));
    return complete(length, *source, *sourcePort);
}

// Type-length-value extensions must fill the rest exactly.
bool extensionsFit(QByteArrayView extensions)
{
    // Each extension is a type byte, a big-endian two-byte value length, then the value; one
    // announcing 2 value bytes takes 5 in all, and a remainder too short for the next one fails.
    while (!extensions.isEmpty()) {
        if (extensions.size() < 3)
            return false;
        const qsizetype valueLength = qFromBigEndian<quint16>(extensions.data() + 1);
        if (extensions.size() < 3 + valueLength)
            return false;
        extensions = extensions.sliced(3 + valueLength);
    }
    return true;
}

// The 12-byte signature, version and command, family and transport, the
// length of what follows, then the addresses and ports, then extensions.
ProxyHeader parseBinary(QByteArrayView bytes)
{
    if (bytes.size() < BinaryFixedLength)
        return needMore();
    const auto versionAndCommand = quint8(bytes[12]);
    const auto familyAndTransport = quint8(bytes[13]);
    const int rest = qFromBigEndian<quint16>(bytes.data() + 14);
    const int length = BinaryFixedLength + rest;
    if (versionAndCommand >> 4 != 2)
        return bad(QStringLiteral("binary header of version %1, not 2").arg(versionAndCommand >> 4));
    const int command = versionAndCommand & 0x0f;
    if (command > 1)
        return bad(QStringLiteral("binary header with unknown command %1").arg(command));
    const int family = familyAndTransport >> 4;
    const int transport = familyAndTransport & 0x0f;
    // Only family values 0 to 3 and transport values 0 to 2 are taken; anything higher is refused
    // before the length is trusted.
    if (family > 3 || transport > 2)
        return bad(QStringLiteral("binary header with unknown family or transport 0x%1")
                       .arg(familyAndTransport, 2, 16, QLatin1Char('0')));
    // Checked before waiting for the whole header, so an oversized one is refused once its 16
    // fixed bytes are in, instead of asking for more.
    if (length > ProxyHeader::MaxLength)
        return bad(
            QStringLiteral("binary header of %1 bytes, over %2").arg(length).arg(ProxyHeader::MaxLength));
    if (bytes.size() < length)
        return needMore();
    const bool local = command == 0;
    const bool stream = transport == 1;
    // A LOCAL command, a non-stream transport, or a family other than 1 or 2 is consumed in full
    // but yields a null source.
    if (local || !stream || (family != 1 && family != 2))
        return complete(length); // the balancer's own, or nothing we could use
    const int addressLength = family == 1 ? 4 : 16;
    // Source and destination addresses, then source and destination ports: 12 bytes for IPv4
    // (family 1), 36 for IPv6 (family 2).
    const int blockLength = 2 * addressLength + 4;
    if (rest < blockLength)
        return bad(QStringLiteral("binary header too short for its addresses"));
    const char* block = bytes.data() + BinaryFixedLength;
    if (!extensionsFit(bytes.sliced(BinaryFixedLength + blockLength, rest - blockLength)))
        return bad(QStringLiteral("binary header whose extensions do not fit it"));
    const QHostAddress source = family == 1 ? QHostAddress(qFromBigEndian<quint32>(block))
                                            : QHostAddress(reinterpret_cast<const quint8*>(block));
    // The source port follows both addresses: at offset 8 of the block for IPv4, 32 for IPv6.
    return complete(length, source, qFromBigEndian<quint16>(block + 2 * addressLength));
}

} // namespace

// Text is tried before binary; each test compares only the bytes present, and the two signatures
// differ in their first byte, so at most one matches.
ProxyHeader ProxyHeader::parse(QByteArrayView bytes)
{
    if (bytes.isEmpty())
        return needMore();
    if (startsLike(bytes, TextSignature, TextSignatureLength)) {
        if (bytes.size() < TextSignatureLength)
            return needMore();
        return parseText(bytes);
    }
    if (startsLike(bytes, BinarySignature, BinarySignatureLength))
        return parseBinary(bytes);
    return bad(QStringLiteral("no PROXY header"));
}

bool AddressRange::contains(const QHostAddress& address) const
{
    return plainAddress(address).isInSubnet(network, prefix);
}

QString AddressRange::toString() const
{
    return QStringLiteral("%1/%2").arg(network.toString()).arg(prefix);
}

std::optional<AddressRange> AddressRange::parse(const QString& text)
{
    const qsizetype slash = text.indexOf(u'/');
    const QByteArray addressText = text.left(slash).toLatin1();
    const int family = addressText.contains(':') ? AF_INET6 : AF_INET;
    const std::optional<QHostAddress> address = addressFromText(addressText, family);
    if (!address)
        return std::nullopt;
    const int bits = family == AF_INET ? 32 : 128;
    int prefix = bits;
    if (slash >= 0) {
        const std::optional<quint16> number = portFromText(text.mid(slash + 1).toLatin1());
        if (!number || *number > bits)
            return std::nullopt;
        prefix = *number;
    }
    return AddressRange{*address, prefix};
}

// Only IPv6 addresses that toIPv4Address reports as convertible are changed; all others come back
// as given.
QHostAddress plainAddress(const QHostAddress& address)
{
    if (address.protocol() != QAbstractSocket::IPv6Protocol)
        return address;
    bool mapped = false;
    const quint32 ipv4 = address.toIPv4Address(&mapped);
    return mapped ? QHostAddress(ipv4) : address;
}

} // namespace msgserver
