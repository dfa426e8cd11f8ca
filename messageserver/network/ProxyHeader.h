#pragma once

#include <QByteArrayView>
#include <QHostAddress>
#include <QString>
#include <optional>

namespace msgserver {

// The header that a TCP load balancer writes ahead of a client's own bytes to
// say whose connection it relays: HAProxy's PROXY protocol, as a text line
// (version 1) or a binary block (version 2).
struct ProxyHeader {
    enum class Status { NeedMore, Bad, Complete };

    static constexpr int MaxTextLength = 107;
    // Balancers send a few dozen bytes; the binary form's length field would
    // allow 64 KiB of extensions, more than any of them sends.
    static constexpr int MaxLength = 4096;

    Status status = Status::NeedMore;
    int length = 0; // the header's bytes, when Complete
    // The client's address, when Complete. Null when the balancer speaks for
    // itself (a health check: LOCAL, UNKNOWN, or a family we do not serve):
    // the connection's own address then stands.
    QHostAddress source;
    quint16 sourcePort = 0;
    QString error; // why it is Bad

    // Reads a header from the start of `bytes`. NeedMore promises that every
    // byte given belongs to the header, so that they may be taken off the
    // socket without taking any of the client's.
    static ProxyHeader parse(QByteArrayView bytes);
};

// An address, or a range of them in CIDR form (10.0.0.0/24, fd00::/8).
struct AddressRange {
    QHostAddress network;
    int prefix = 0;

    bool contains(const QHostAddress& address) const;
    QString toString() const;
    // Strict: dotted quads without leading zeros, prefixes within the family.
    static std::optional<AddressRange> parse(const QString& text);
};

// An IPv4 address seen through an IPv6 socket (::ffff:a.b.c.d) as the IPv4
// address it is, so that caps and logs count one client once.
QHostAddress plainAddress(const QHostAddress& address);

} // namespace msgserver
