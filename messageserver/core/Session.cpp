/*
 * Turns a session's selections into a CBOR map and back. Each optional field is written only when
 * set, while administrator is always written. On reading, a key that is missing or has the wrong
 * type leaves its field unset.
 */
#include "messageserver/core/Session.h"

#include <QCborMap>
#include <QCborValue>

namespace msgserver {

QByteArray Selections::toCbor() const
{
    QCborMap map;
    if (messages)
        map.insert(QStringLiteral("messages"), *messages);
    if (unread)
        map.insert(QStringLiteral("unread"), *unread);
    if (document)
        map.insert(QStringLiteral("document"), *document);
    if (community)
        map.insert(QStringLiteral("community"), *community);
    map.insert(QStringLiteral("administrator"), administrator);
    return map.toCborValue().toCbor();
}

Selections Selections::fromCbor(const QByteArray& bytes)
{
    // Bytes that are not a CBOR map give an empty map, so every selection stays unset and
    // administrator is false.
    const QCborMap map = QCborValue::fromCbor(bytes).toMap();
    Selections s;
    if (map.value(QStringLiteral("messages")).isString())
        s.messages = map.value(QStringLiteral("messages")).toString();
    if (map.value(QStringLiteral("unread")).isString())
        s.unread = map.value(QStringLiteral("unread")).toString();
    if (map.value(QStringLiteral("document")).isInteger())
        s.document = int(map.value(QStringLiteral("document")).toInteger());
    if (map.value(QStringLiteral("community")).isInteger())
        s.community = int(map.value(QStringLiteral("community")).toInteger());
    // A missing or non-boolean value reads as false.
    s.administrator = map.value(QStringLiteral("administrator")).toBool(false);
    return s;
}

} // namespace msgserver
