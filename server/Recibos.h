#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>

// The receipts of the access journal: for each entry the server answers the
// proof of its inclusion in the journal's log under a head signed with its
// key, and the client keeps the receipt, so that the member holds proof of
// what the server recorded (docs/server.md, "The journal's proof"; the
// receipt's bytes are in docs/protocol.md).
//
// The file holds one JSON object per line: when, the server, the mailbox,
// the reason and message sent, and the receipt. Lines are only ever
// appended, each with a single write; a line that a crash cut short stays on
// its own line and the next one starts afresh.

// Keeps a receipt that the server answered; false when it was none or could
// not be written. Never throws: a receipt lost must not undo an access
// recorded.
bool GuardarRecibo(const QString& fichero, const QByteArray& recibo, const QString& buzon, int motivo,
                   int mensaje, const QString& servidor);

// The receipt's bytes as the file keeps them; empty when they are not a
// receipt of the expected form.
QJsonObject LeerRecibo(const QByteArray& recibo);
